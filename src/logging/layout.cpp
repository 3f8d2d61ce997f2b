/*
 * Turns one log event into a ready-to-write unit in four layouts: coloured compact and pretty text
 * for the console, and JSON objects for the console and the log file. The text layouts append ANSI
 * colour sequences around each piece, and field values pass through append_value so control
 * characters are escaped. The JSON layouts start from json_head on an ordered nlohmann object, so
 * keys keep their insertion order. Spans are reached from the event's innermost span through its
 * parents; span_chain reverses that walk to outermost first for the compact and file layouts,
 * while the pretty layout walks innermost first.
 */
#include "logging/layout.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vardel_korvu::logging {
namespace {

using korvu::log::Event;
using korvu::log::FieldValue;
using korvu::log::Level;
using korvu::log::Span;
using Json = nlohmann::ordered_json;

// Decoration glyphs of the compact layout (private-use code points of the patched
// programming fonts, plus three standard characters).
constexpr std::string_view kBadgeLeft = "\uE0B6";
constexpr std::string_view kBadgeRight = "\uE0B4";
constexpr std::string_view kBlockOpen = "\u300C";
constexpr std::string_view kBlockClose = "\u300D";
constexpr std::string_view kTimeLevelSeparator = "\u2507";
constexpr std::string_view kArrow = "\uF061";
constexpr std::string_view kSpanOpen = "\uEBAC";
constexpr std::string_view kSpanSeparator = "\uF101";
constexpr std::string_view kEllipsis = "\u2026";
// Width, in code points, to which compact_location pads or cuts the location.
constexpr std::size_t kLocationColumns = 18;

// Palette.
constexpr std::string_view kReset = "\x1b[0m";
// 256-colour foreground forms; kFieldName also turns on italics and kSpanName also turns on bold.
constexpr std::string_view kFrame = "\x1b[38;5;244m";
constexpr std::string_view kTime = "\x1b[38;5;250m";
constexpr std::string_view kLocation = "\x1b[38;5;246m";
constexpr std::string_view kArrowColour = "\x1b[38;5;240m";
constexpr std::string_view kFieldName = "\x1b[3;38;5;110m";
constexpr std::string_view kPunctuation = "\x1b[38;5;244m";
constexpr std::string_view kSpanGlyph = "\x1b[38;5;176m";
constexpr std::string_view kSpanName = "\x1b[1;38;5;176m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

struct Rgb {
  int r, g, b;
};

// A Level value outside the five cases falls through to the neutral colour after the switch.
Rgb level_rgb(Level level) {
  switch (level) {
    case Level::Error: return {243, 139, 168};
    case Level::Warn: return {249, 226, 175};
    case Level::Info: return {166, 227, 161};
    case Level::Debug: return {137, 180, 250};
    case Level::Trace: return {203, 166, 247};
  }
  return {205, 214, 244};
}

// A level outside the five cases shows as 'T', the same letter as Trace.
char level_letter(Level level) {
  switch (level) {
    case Level::Error: return 'E';
    case Level::Warn: return 'W';
    case Level::Info: return 'I';
    case Level::Debug: return 'D';
    case Level::Trace: return 'T';
  }
  return 'T';
}

// Emits a 24-bit foreground sequence, with "1;" inserted for bold; for example {166,227,161} gives
// ESC[38;2;166;227;161m.
void append_fg(std::string& out, Rgb c, bool bold = false) {
  fmt::format_to(std::back_inserter(out), "\x1b[{}38;2;{};{};{}m", bold ? "1;" : "", c.r, c.g, c.b);
}

// Text with every C0 control character and DEL made visible.
void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x20 up pass through unchanged, so UTF-8 multi-byte sequences survive; ESC
    // becomes the text \x1b, so a value cannot start a terminal sequence.
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

// Empty writes nothing; the layouts skip Empty event fields before writing the name, so no bare
// "name=" appears for them.
void append_value(std::string& out, FieldValue v) {
  switch (v.kind()) {
    case FieldValue::Kind::Empty: break;
    case FieldValue::Kind::Str: append_escaped(out, v.str()); break;
    case FieldValue::Kind::I64: fmt::format_to(std::back_inserter(out), "{}", v.i64()); break;
    case FieldValue::Kind::U64: fmt::format_to(std::back_inserter(out), "{}", v.u64()); break;
    case FieldValue::Kind::F64: out += float_text(v.f64()); break;
    case FieldValue::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
  }
}

// name=value, with the name and "=" coloured.
void append_field(std::string& out, std::string_view name, FieldValue v) {
  out += kFieldName;
  out += name;
  out += kReset;
  out += kPunctuation;
  out += '=';
  out += kReset;
  append_value(out, v);
}

// Enclosing spans, outermost first.
std::vector<const Span*> span_chain(const Span* innermost) {
  std::vector<const Span*> chain;
  // The walk stops at a null parent or at a span that tests false; the copy built from reverse
  // iterators then puts the outermost span first.
  for (const Span* s = innermost; s != nullptr && *s; s = s->parent()) chain.push_back(s);
  return {chain.rbegin(), chain.rend()};
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), which is one per code point in
  // valid UTF-8; for example "ü:1" is 4 bytes and 3 code points.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The suffix of `s` holding its last `count` code points.
std::string_view utf8_tail(std::string_view s, std::size_t count) {
  std::size_t pos = s.size();
  // Walks back from the end and counts a code point at each lead byte, so the cut never splits a
  // sequence; asking for more code points than exist returns the whole of s.
  while (pos > 0 && count > 0) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xc0) != 0x80) --count;
  }
  return s.substr(pos);
}

std::string local_time_text(TimePoint time, std::string_view pattern) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::array<char, 128> buf{};
  // strftime needs a NUL-terminated pattern, which a string_view does not guarantee.
  const std::string pattern_z(pattern);
  // strftime returns 0 when the result does not fit in 128 bytes, so an overlong pattern yields an
  // empty time text.
  const std::size_t n = std::strftime(buf.data(), buf.size(), pattern_z.c_str(), &tm);
  return std::string(buf.data(), n);
}

Json json_value(FieldValue v) {
  switch (v.kind()) {
    // Empty maps to JSON null, and U64 stays unsigned, so values above the int64 range keep their
    // exact value.
    case FieldValue::Kind::Empty: return nullptr;
    case FieldValue::Kind::Str: return std::string(v.str());
    case FieldValue::Kind::I64: return v.i64();
    case FieldValue::Kind::U64: return v.u64();
    case FieldValue::Kind::F64: return v.f64();
    case FieldValue::Kind::Bool: return v.boolean();
  }
  return nullptr;
}

// "timestamp", "level", "message" and the event's fields.
Json json_head(const Event& event, TimePoint time) {
  Json j = Json::object();
  j["timestamp"] = rfc3339_utc(time);
  j["level"] = std::string(korvu::log::level_name(event.callsite.level()));
  j["message"] = std::string(event.message());
  for (const auto& f : event.fields) {
    // Fields follow the three fixed keys in event order; assigning to an existing key of an
    // ordered_json replaces its value where it already stands, so a repeated name keeps the first
    // position and the last value.
    if (f.value.kind() != FieldValue::Kind::Empty) j[std::string(f.name)] = json_value(f.value);
  }
  return j;
}

Json json_span(const Span& span) {
  Json j = Json::object();
  // Span fields are added first and "name" last, so the name always ends the object and overwrites
  // any field called name.
  span.for_each_field([&](const korvu::log::OwnedField& f) { j[f.name] = json_value(f.view()); });
  j["name"] = std::string(span.name());
  return j;
}

std::string dump_line(const Json& j) {
  // Indent -1 gives compact output on one line; the replace handler turns invalid UTF-8 in strings
  // into U+FFFD instead of throwing.
  std::string out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
  return out;
}

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is handled here so that signbit keeps "-0.0" apart from "0.0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Without a precision, to_chars writes the fewest digits that read back as `value`.
  std::array<char, 400> buf{};
  const double magnitude = std::fabs(value);
  // Fixed form is used for 1e-4 <= |value| < 1e16: to_chars writes 16.0 as "16", which then gets
  // ".0", while 2.5 stays "2.5".
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    std::string out(buf.data(), end);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // In scientific form, for example 8e-05, the mantissa and 'e' are kept ("8e"), a '-' is copied,
  // the sign character is dropped and leading zeros are stripped, giving "8e-5"; 1e+16 becomes
  // "1e16".
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = text.find('e');
  std::string out(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') out += '-';
  exponent.remove_prefix(1);  // the sign
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

std::string rfc3339_utc(TimePoint time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch leaves a negative fraction;
  // borrowing one second gives floor behaviour, so -1 µs becomes secs -1 and frac 999999, that is
  // 1969-12-31T23:59:59.999999Z.
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const auto t = static_cast<std::time_t>(secs);
  struct tm tm {};
  // gmtime_r breaks the seconds down in UTC whatever the local zone is.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string compact_location(std::string_view file, std::uint32_t line) {
  std::string path(file);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A path that already starts with src/ is kept; otherwise everything up to the first /src/ is
  // dropped, so korvu/src/inbound/mod.cpp becomes src/inbound/mod.cpp, and a path without /src/ is
  // kept whole.
  if (path.rfind("src/", 0) != 0) {
    const std::size_t at = path.find("/src/");
    if (at != std::string::npos) path.erase(0, at + 1);
  }
  std::string text = fmt::format("{}:{}", path, line);
  const std::size_t length = utf8_length(text);
  // Lengths are counted in code points, not bytes or display columns: "src/inbound/mod.cpp:42" has
  // 22, so it becomes "…nbound/mod.cpp:42", while "src/main.cpp:120" has 16 and gets two leading
  // blanks.
  if (length > kLocationColumns) {
    std::string cut(kEllipsis);
    cut += utf8_tail(text, kLocationColumns - 1);
    return cut;
  }
  return std::string(kLocationColumns - length, ' ') + text;
}

std::string render_compact(const Event& event, TimePoint time, std::string_view time_pattern) {
  const Level level = event.callsite.level();
  const Rgb colour = level_rgb(level);
  std::string out;
  out.reserve(256);

  out += kFrame;
  out += kBlockOpen;
  out += kReset;
  out += kTime;
  out += local_time_text(time, time_pattern);
  out += kReset;
  out += kFrame;
  out += ' ';
  out += kTimeLevelSeparator;
  out += ' ';
  out += kReset;

  // The badge: rounded caps in the level colour around the letter on that colour.
  append_fg(out, colour);
  out += kBadgeLeft;
  out += kReset;
  fmt::format_to(std::back_inserter(out), "\x1b[1;38;2;30;30;46;48;2;{};{};{}m", colour.r,
                 colour.g, colour.b);
  out += level_letter(level);
  out += kReset;
  append_fg(out, colour);
  out += kBadgeRight;
  out += kReset;

  out += kFrame;
  out += kBlockClose;
  out += kReset;
  out += kLocation;
  out += compact_location(event.callsite.file(), event.callsite.line());
  out += kReset;
  out += ' ';
  out += kArrowColour;
  out += kArrow;
  out += kReset;
  out += ' ';

  out += event.message();
  // Empty fields are skipped entirely, name included.
  for (const auto& f : event.fields) {
    if (f.value.kind() == FieldValue::Kind::Empty) continue;
    out += ' ';
    append_field(out, f.name, f.value);
  }

  const auto spans = span_chain(event.span);
  // Spans follow outermost first: a span glyph, then the names joined by the separator glyph, each
  // with its fields in braces only when it has any.
  if (!spans.empty()) {
    out += ' ';
    out += kSpanGlyph;
    out += kSpanOpen;
    out += kReset;
    out += ' ';
    bool first_span = true;
    for (const Span* span : spans) {
      if (!first_span) {
        out += ' ';
        out += kSpanGlyph;
        out += kSpanSeparator;
        out += kReset;
        out += ' ';
      }
      first_span = false;
      out += kSpanName;
      out += span->name();
      out += kReset;
      // first_field also records whether no field has been seen, which decides both the opening
      // brace and whether a closing one is needed.
      bool first_field = true;
      span->for_each_field([&](const korvu::log::OwnedField& f) {
        if (first_field) {
          out += kPunctuation;
          out += '{';
          out += kReset;
        } else {
          out += ' ';
        }
        first_field = false;
        append_field(out, f.name, f.view());
      });
      if (!first_field) {
        out += kPunctuation;
        out += '}';
        out += kReset;
      }
    }
  }
  out += '\n';
  return out;
}

std::string render_pretty(const Event& event, TimePoint time) {
  const Level level = event.callsite.level();
  std::string out;
  out.reserve(256);
  out += "  ";
  out += kDim;
  out += rfc3339_utc(time);
  out += kReset;
  out += ' ';
  append_fg(out, level_rgb(level), true);
  // The level name is right-aligned in five columns, so WARN becomes " WARN" and lines of every
  // level line up.
  fmt::format_to(std::back_inserter(out), "{:>5}", korvu::log::level_name(level));
  out += kReset;
  out += ' ';
  append_fg(out, level_rgb(level));
  out += event.callsite.target();
  out += kReset;
  out += kDim;
  out += ':';
  out += kReset;
  out += ' ';
  append_fg(out, level_rgb(level));
  out += event.message();
  out += kReset;
  // Fields follow the message as ", name: value", and Empty ones are skipped as in the compact
  // layout.
  for (const auto& f : event.fields) {
    if (f.value.kind() == FieldValue::Kind::Empty) continue;
    out += kDim;
    out += ", ";
    out += kReset;
    out += kFieldName;
    out += f.name;
    out += kReset;
    out += kDim;
    out += ": ";
    out += kReset;
    append_value(out, f.value);
  }
  out += '\n';

  out += "    ";
  out += kDim;
  out += "at";
  out += kReset;
  fmt::format_to(std::back_inserter(out), " {}:{}\n", event.callsite.file(), event.callsite.line());

  // Spans innermost first, each on its own line.
  for (const Span* span = event.span; span != nullptr && *span; span = span->parent()) {
    out += "    ";
    out += kDim;
    out += "in";
    out += kReset;
    out += ' ';
    out += kBold;
    out += span->name();
    out += kReset;
    bool first = true;
    // The first span field is introduced with " with " and later ones with ", ".
    span->for_each_field([&](const korvu::log::OwnedField& f) {
      out += kDim;
      out += first ? " with " : ", ";
      out += kReset;
      first = false;
      out += kFieldName;
      out += f.name;
      out += kReset;
      out += kDim;
      out += ": ";
      out += kReset;
      append_value(out, f.view());
    });
    out += '\n';
  }
  // The extra newline leaves a blank line after each block.
  out += '\n';
  return out;
}

std::string render_json(const Event& event, TimePoint time) {
  // Only the head is written: no target, location or spans.
  return dump_line(json_head(event, time));
}

std::string render_file_line(const Event& event, TimePoint time) {
  Json j = json_head(event, time);
  j["target"] = std::string(event.callsite.target());
  j["filename"] = std::string(event.callsite.file());
  j["line_number"] = event.callsite.line();
  const auto spans = span_chain(event.span);
  if (!spans.empty()) {
    // spans.back() is the innermost span because span_chain returns outermost first; "spans" lists
    // the whole chain in that outer-to-inner order, and both keys are left out outside a span.
    j["span"] = json_span(*spans.back());
    Json list = Json::array();
    for (const Span* span : spans) list.push_back(json_span(*span));
    j["spans"] = std::move(list);
  }
  return dump_line(j);
}

}  // namespace vardel_korvu::logging
