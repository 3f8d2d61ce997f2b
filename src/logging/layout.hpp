#pragma once
// Line layouts of the logging pipeline: the console layouts "compact", "pretty" and
// "json", and the JSON-lines layout of the log file. Pure functions of an event and
// the time it was observed; each returns one complete output unit ending in "\n"
// (the pretty layout's unit spans several lines), so a writer can emit it whole.
//
// The text layouts always carry ANSI colour sequences (256-colour and 24-bit forms);
// control characters inside field values are escaped so that a value (a player name,
// say) can neither break a line nor inject terminal sequences.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvu/log.hpp"

namespace vardel_korvu::logging {

using TimePoint = std::chrono::system_clock::time_point;

// A float field's text in the text layouts: the fewest digits that read back as the
// same value, with ".0" on a whole value ("16.0", "0.0", "2.5"); below 1e-4 and from
// 1e16 on in scientific form without a plus sign or leading zeros ("8e-5", "1.5e16").
// Also "NaN", "inf" and "-inf". (The JSON layouts write floats as JSON numbers.)
std::string float_text(double value);

// RFC 3339 in UTC with microseconds: "2023-11-14T22:13:20.123456Z".
std::string rfc3339_utc(TimePoint time);

// The call-site location of the compact layout: the file path with "\" turned into
// "/", shortened to begin at its "src/" component, ":" and the line, fitted to 18
// columns (cut to its last 17 characters behind "…", or padded with blanks on the
// left).
std::string compact_location(std::string_view file, std::uint32_t line);

// One compact line; `time_pattern` is a strftime pattern applied to local time.
std::string render_compact(const korvu::log::Event& event, TimePoint time,
                           std::string_view time_pattern);
// One multi-line block, followed by a blank line.
std::string render_pretty(const korvu::log::Event& event, TimePoint time);
// {"timestamp", "level", "message", fields...}: one JSON object on one line.
std::string render_json(const korvu::log::Event& event, TimePoint time);
// {"timestamp", "level", "message", fields..., "target", "filename", "line_number",
//  "span", "spans"}: one JSON object on one line ("span" and "spans" only inside a span).
std::string render_file_line(const korvu::log::Event& event, TimePoint time);

}  // namespace vardel_korvu::logging
