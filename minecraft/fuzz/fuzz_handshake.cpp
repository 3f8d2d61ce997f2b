// decode_handshake on arbitrary bodies; a decoded handshake must survive
// encode → split → decode unchanged, and so must its rewrite.

#include <cstdint>

#include "fuzz_util.hpp"
#include "korvu/minecraft/protocol.hpp"

using namespace korvu::minecraft;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The body is wrapped as packet id 0, so only the body bytes come from the input; a body that
  // fails to decode ends the run with no check.
  auto handshake = decode_handshake(fuzz::raw_packet(0, data, size));
  if (!handshake.ok()) return 0;

  auto encoded = encode_handshake(*handshake);
  FUZZ_CHECK(encoded.ok());
  auto again = decode_handshake(fuzz::reread(*encoded));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *handshake);

  const Handshake rewritten = handshake->with_address("10.0.0.5", 25566);
  auto rewritten_again = decode_handshake(fuzz::reread(*encode_handshake(rewritten)));
  FUZZ_CHECK(rewritten_again.ok());
  FUZZ_CHECK(*rewritten_again == rewritten);
  const auto nul = handshake->server_address.find('\0');
  FUZZ_CHECK(rewritten.server_address ==
             "10.0.0.5" + (nul == std::string::npos ? std::string() : handshake->server_address.substr(nul)));
  return 0;
}
