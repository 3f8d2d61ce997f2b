/*
 * Turns chat JSON into one canonical form: the text is parsed with a depth-limited ordered JSON
 * reader, Canonicalizer walks the parsed value into a fresh object, and that object is dumped
 * compactly. Because Json is ordered_json, the order in which Canonicalizer inserts members is the
 * order of the output, so content comes first, then the style members in the order of the key
 * lists, then "extra". Every Canonicalizer method returns false on the first problem with error_
 * set, and the callers return at once, so only the first error is reported. Reader exceptions, the
 * depth callback and allocation failure are all turned into InvalidTextJson results, so nothing
 * escapes.
 */
#include "text_component.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvu/minecraft/protocol.hpp"

namespace korvu::minecraft {
namespace {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused rather than walked recursively.
constexpr int kMaxDepth = 128;

// Used once per call; it holds only the message of the first failure.
class Canonicalizer {
 public:
  // False with error() set when the value is not a text component.
  bool component(const Json& in, Json& out, int depth) {
    // Depth grows by one for each array element, "with", "extra" and "separator" entry, so this
    // limits component nesting separately from the JSON nesting limit applied while parsing.
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    // A bare string such as "a" becomes {"text":"a"}.
    if (in.is_string()) {
      out = Json::object();
      out["text"] = in;
      return true;
    }
    if (in.is_array()) return array_component(in, out, depth);
    if (!in.is_object()) return fail("invalid type: expected a string, an array or an object");

    // Insertion order here is the output order, so content() has to run before any style member is
    // copied.
    out = Json::object();
    if (!content(in, out, depth)) return false;
    for (const char* key : {"color", "font"}) {
      if (!copy_typed(in, out, key, &Json::is_string, "a string")) return false;
    }
    for (const char* key : {"bold", "italic", "underlined", "strikethrough", "obfuscated"}) {
      if (!copy_typed(in, out, key, &Json::is_boolean, "a boolean")) return false;
    }
    if (!copy_typed(in, out, "insertion", &Json::is_string, "a string")) return false;
    for (const char* key : {"clickEvent", "hoverEvent"}) {
      if (!copy_typed(in, out, key, &Json::is_object, "an object")) return false;
    }
    // {"text":"a","extra":[]} comes out as {"text":"a"}, because an empty converted list is not
    // written.
    if (auto extra = in.find("extra"); extra != in.end()) {
      if (!extra->is_array()) return fail("invalid type for `extra`: expected an array");
      Json list = Json::array();
      if (!component_list(*extra, list, depth)) return false;
      if (!list.empty()) out["extra"] = std::move(list);
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Only the first content key found, in the order text, translate, keybind, score, selector, is
  // used; {"text":"a","translate":"b"} yields just {"text":"a"}. Unlike style members, a null
  // content value fails its type check.
  bool content(const Json& in, Json& out, int depth) {
    if (auto text = in.find("text"); text != in.end()) {
      if (!text->is_string()) return fail("invalid type for `text`: expected a string");
      out["text"] = *text;
      return true;
    }
    if (auto translate = in.find("translate"); translate != in.end()) {
      if (!translate->is_string()) return fail("invalid type for `translate`: expected a string");
      out["translate"] = *translate;
      if (auto with = in.find("with"); with != in.end()) {
        if (!with->is_array()) return fail("invalid type for `with`: expected an array");
        Json list = Json::array();
        if (!component_list(*with, list, depth)) return false;
        // "with" is written even when empty, unlike "extra".
        out["with"] = std::move(list);
      }
      return true;
    }
    if (auto keybind = in.find("keybind"); keybind != in.end()) {
      if (!keybind->is_string()) return fail("invalid type for `keybind`: expected a string");
      out["keybind"] = *keybind;
      return true;
    }
    if (auto score = in.find("score"); score != in.end()) {
      if (!score->is_object()) return fail("invalid type for `score`: expected an object");
      // The score object is copied as it is, without checking its members.
      out["score"] = *score;
      return true;
    }
    if (auto selector = in.find("selector"); selector != in.end()) {
      if (!selector->is_string()) return fail("invalid type for `selector`: expected a string");
      out["selector"] = *selector;
      if (auto separator = in.find("separator"); separator != in.end()) {
        Json converted;
        if (!component(*separator, converted, depth + 1)) return false;
        out["separator"] = std::move(converted);
      }
      return true;
    }
    return fail("text component has no content (text, translate, keybind, score or selector)");
  }

  // The type test is passed as a pointer to a Json member predicate. A missing or null member
  // counts as unset and is skipped without error.
  bool copy_typed(const Json& in, Json& out, const char* key, bool (Json::*is_type)() const noexcept,
                  const char* expected) {
    auto member = in.find(key);
    if (member == in.end() || member->is_null()) return true;
    if (!((*member).*is_type)()) return fail(std::string("invalid type for `") + key + "`: expected " + expected);
    out[key] = *member;
    return true;
  }

  // Stops at the first element that fails; out may then hold a partial list, which the caller
  // discards.
  bool component_list(const Json& in, Json& out, int depth) {
    for (const Json& element : in) {
      Json converted;
      if (!component(element, converted, depth + 1)) return false;
      out.push_back(std::move(converted));
    }
    return true;
  }

  // The first element becomes the base object and the others are appended to its "extra". Example:
  // ["a",{"text":"b"}] gives {"text":"a","extra":[{"text":"b"}]}; [{"text":"a","extra":["x"]},"b"]
  // gives extra [{"text":"x"},{"text":"b"}], after the existing entries.
  bool array_component(const Json& in, Json& out, int depth) {
    if (in.empty()) return fail("invalid length 0: expected a non-empty array of text components");
    if (!component(in.front(), out, depth + 1)) return false;
    Json rest = Json::array();
    for (std::size_t i = 1; i < in.size(); ++i) {
      Json converted;
      if (!component(in[i], converted, depth + 1)) return false;
      rest.push_back(std::move(converted));
    }
    // A one-element array is the same as its element.
    if (rest.empty()) return true;
    auto extra = out.find("extra");
    if (extra == out.end()) {
      out["extra"] = std::move(rest);
    } else {
      for (Json& element : rest) extra->push_back(std::move(element));
    }
    return true;
  }

  std::string error_;
};

// Thrown from the parse callback to abort parsing. It is caught on its own, apart from nlohmann
// exceptions.
struct DepthExceeded {};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string reader_message(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const std::size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

Result<std::string, ProtocolError> canonical_text_component_json(std::string_view json) {
  // Handled before parsing, because an empty document is a JSON parse error.
  if (json.empty()) return std::string(R"({"text":""})");
  try {
    // Rejects invalid UTF-8 and anything but whitespace after the value.
    // Deep nesting is refused while parsing, so that nothing below (copies, dump)
    // recurses further than kMaxDepth.
    const auto limit_depth = [](int depth, Json::parse_event_t, Json&) {
      // Returning true keeps every value, so the callback only limits depth.
      if (depth > kMaxDepth) throw DepthExceeded{};
      return true;
    };
    const Json parsed = Json::parse(json, limit_depth);
    Canonicalizer canonicalizer;
    Json component;
    if (!canonicalizer.component(parsed, component, 0)) {
      return ProtocolError::invalid_text_json(canonicalizer.error());
    }
    return component.dump();
  } catch (const nlohmann::json::exception& error) {
    return ProtocolError::invalid_text_json(reader_message(error));
  } catch (const DepthExceeded&) {
    return ProtocolError::invalid_text_json("recursion limit exceeded");
  } catch (const std::bad_alloc&) {
    return ProtocolError::invalid_text_json("out of memory");
  }
}

// Builds {"text": reason} directly; the reason is never parsed or canonicalized.
std::string kick_reason_json(std::string_view reason) {
  Json object = Json::object();
  object["text"] = std::string(reason);
  // A reason with invalid UTF-8 cannot be written as JSON as it is; it is written
  // with U+FFFD in place of the bad bytes rather than failing the disconnect.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvu::minecraft
