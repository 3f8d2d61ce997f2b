// parse_runtime_address on arbitrary bytes (invalid UTF-8 included): no crash, and an
// accepted address is "<host>:<port digits>" or "[<host>]:<port digits>" of its text.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "korvu/minecraft/runtime_address.hpp"

using namespace korvu::minecraft;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes are viewed as text without any conversion, so invalid UTF-8 reaches the parser
  // exactly as given.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto address = parse_runtime_address(input);
  if (!address.ok()) {
    const std::string& message = address.error().message();
    FUZZ_CHECK(message.starts_with("invalid runtime address format: ") ||
               message.starts_with("invalid runtime address port: "));
    return 0;
  }
  FUZZ_CHECK(address->text() == input);
  // rfind takes the last colon, so "[::1]:25565" splits into the port text "25565" and the part
  // before it, "[::1]".
  const std::size_t colon = input.rfind(':');
  FUZZ_CHECK(colon != std::string_view::npos);
  // std::stoul throws unless the port text starts with digits, so an accepted address with a
  // non-numeric port would crash the run here.
  FUZZ_CHECK(std::stoul(std::string(input.substr(colon + 1))) == address->port());
  const std::string_view before = input.substr(0, colon);
  // The size above 2 leaves "[]" unbracketed, so its host is expected to be the text "[]" itself.
  const bool bracketed = before.size() > 2 && before.front() == '[' && before.back() == ']';
  FUZZ_CHECK(address->host() == (bracketed ? before.substr(1, before.size() - 2) : before));
  return 0;
}
