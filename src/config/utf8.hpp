#pragma once
// UTF-8 validation for configuration text (the file as read, strings as written).

#include <cstddef>
#include <optional>
#include <string_view>

namespace vardel_korvu::config {

// Byte offset of the first byte that does not start a valid UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF count as invalid), or nullopt when
// the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) noexcept;

}  // namespace vardel_korvu::config
