#pragma once
// Text components (chat JSON) as the login disconnect writes them. Private to the
// protocol library: nlohmann/json stays out of public headers.

#include <string>
#include <string_view>

#include "korvu/minecraft/error.hpp"
#include "korvu/result.hpp"

namespace korvu::minecraft {

// Parses JSON text as a text component and writes it back in canonical form: an
// object whose first member is the content ("text", "translate" with "with",
// "keybind", "score" or "selector" with "separator"), then the style members that are
// set, in the order color, font, bold, italic, underlined, strikethrough, obfuscated,
// insertion, clickEvent, hoverEvent, and "extra" when not empty. A JSON string is a
// plain text component; an array is its first element with the rest appended to its
// "extra". Members this writer does not know are dropped. Empty input is the empty
// text component. Failures: InvalidTextJson with the JSON reader's text (line and
// column included) or a shape error. Never throws.
Result<std::string, ProtocolError> canonical_text_component_json(std::string_view json);

}  // namespace korvu::minecraft
