// decode_login_start (strict, then lenient) on arbitrary bodies; whatever decodes
// must survive encode → split → decode unchanged.

#include <cstdint>

#include "fuzz_util.hpp"
#include "korvu/minecraft/protocol.hpp"

using namespace korvu::minecraft;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto login = decode_login_start(fuzz::raw_packet(0, data, size));
  if (!login.ok()) return 0;
  auto encoded = encode_login_start(*login);
  FUZZ_CHECK(encoded.ok());
  auto again = decode_login_start(fuzz::reread(*encoded));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *login);
  return 0;
}
