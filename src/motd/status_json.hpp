#pragma once
// The status JSON as the relay sends it: the protocol number rewritten, the favicon
// set, copied or removed, written back compactly. Also the plain text of a status
// JSON's description, for legacy clients. Pure functions over text (the JSON library
// stays inside status_json.cpp); safe from any thread.
//
// JSON nested more than kMaxJsonDepth levels deep is treated as unparsable: status
// texts come from upstream servers, and such a text is sent on unchanged rather than
// walked recursively.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvu/config.hpp"

namespace vardel_korvu::motd {

inline constexpr std::size_t kMaxJsonDepth = 127;

// The final status JSON:
// - `json` that does not parse (only blanks may follow the value) is returned unchanged;
// - a root object's "version"."protocol" (when "version" is an object) becomes -1 for
//   NegativeOne, else `client_protocol`;
// - favicon: Json keeps the root's own; Path sets it to `favicon_data_uri` when given;
//   Passthrough copies the "favicon" member of `upstream_json` (any JSON type) when
//   that parses as an object holding one; Remove deletes it;
// - written back without whitespace, object members in sorted key order. If it cannot
//   be written (invalid UTF-8 in a string), `json` is returned unchanged.
std::string patch_status_json(std::string_view json, korvu::config::StatusProtocol protocol,
                              std::int32_t client_protocol, korvu::config::FaviconMode favicon_mode,
                              std::optional<std::string_view> favicon_data_uri,
                              std::optional<std::string_view> upstream_json);

// The text a legacy client shows: when `json` parses as an object with a
// "description", that text component flattened to plain text (strings as they are,
// arrays element by element, objects as their "text" string then their "extra";
// formatting codes stay); otherwise the whole of `json`.
std::string legacy_reply_text(std::string_view json);

}  // namespace vardel_korvu::motd
