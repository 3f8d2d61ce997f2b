/*
 * Rewrites status JSON and extracts legacy description text with nlohmann::json. Both entry points
 * parse through parse_json, which first rejects text with a byte-order mark or with brackets
 * nested past kMaxJsonDepth, so the recursive parser, flatten and dump never meet deep nesting.
 * Any text that fails the screen or the parse is returned unchanged. patch_status_json edits only
 * a root object before writing it back; legacy_reply_text flattens the root's "description".
 */
#include "motd/status_json.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

namespace vardel_korvu::motd {
namespace {

using korvu::config::FaviconMode;
using korvu::config::StatusProtocol;
using nlohmann::json;

// Whether arrays and objects in `text` nest deeper than kMaxJsonDepth, counting only
// brackets outside strings. Malformed text is left to the parser.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // With kMaxJsonDepth 127, the 128th unclosed bracket returns true and 127 do not.
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        // A stray closer is not counted below zero; the parser rejects such text later.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

// The parsed value, or nullopt for text that is not one JSON value (blanks around it
// allowed) or nests too deep. The parser would skip a leading byte-order mark; JSON
// has none, so such a text counts as unparsable.
std::optional<json> parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || nests_too_deep(text)) return std::nullopt;
  // With exceptions off and no callback, malformed text yields a discarded value instead of a
  // throw.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Numbers, booleans and null add nothing; recursion is bounded because parse_json screened the
// depth.
void flatten(const json& component, std::string& out) {
  if (component.is_string()) {
    out += component.get_ref<const std::string&>();
  } else if (component.is_array()) {
    for (const json& element : component) flatten(element, out);
  } else if (component.is_object()) {
    if (auto text = component.find("text"); text != component.end() && text->is_string()) {
      out += text->get_ref<const std::string&>();
    }
    if (auto extra = component.find("extra"); extra != component.end()) flatten(*extra, out);
  }
}

}  // namespace

std::string patch_status_json(std::string_view text, StatusProtocol protocol, std::int32_t client_protocol,
                              FaviconMode favicon_mode, std::optional<std::string_view> favicon_data_uri,
                              std::optional<std::string_view> upstream_json) {
  std::optional<json> root = parse_json(text);
  if (!root) return std::string(text);

  if (root->is_object()) {
    if (auto version = root->find("version"); version != root->end() && version->is_object()) {
      (*version)["protocol"] = protocol == StatusProtocol::NegativeOne ? -1 : client_protocol;
    }
    switch (favicon_mode) {
      case FaviconMode::Json: break;
      case FaviconMode::Path:
        // Without a data URI, the root's own favicon stays.
        if (favicon_data_uri) (*root)["favicon"] = std::string(*favicon_data_uri);
        break;
      case FaviconMode::Passthrough:
        if (upstream_json) {
          std::optional<json> upstream = parse_json(*upstream_json);
          if (upstream && upstream->is_object()) {
            if (auto favicon = upstream->find("favicon"); favicon != upstream->end()) {
              (*root)["favicon"] = std::move(*favicon);
            }
          }
        }
        break;
      // Erasing an absent key is a no-op.
      case FaviconMode::Remove: root->erase("favicon"); break;
    }
  }

  // dump throws on a string with invalid UTF-8; the original text is sent instead.
  try {
    return root->dump();
  } catch (const std::exception&) {
    return std::string(text);
  }
}

std::string legacy_reply_text(std::string_view text) {
  std::optional<json> root = parse_json(text);
  if (root && root->is_object()) {
    if (auto description = root->find("description"); description != root->end()) {
      std::string out;
      flatten(*description, out);
      return out;
    }
  }
  return std::string(text);
}

}  // namespace vardel_korvu::motd
