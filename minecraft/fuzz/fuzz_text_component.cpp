// Login Disconnect building: arbitrary JSON text must give a frame or InvalidTextJson,
// never a throw; the canonical form is a fixpoint; a plain reason goes through
// kick_reason_json unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "korvu/minecraft/protocol.hpp"

using namespace korvu::minecraft;

namespace {

std::string reason_of(const EncodedPacket& frame) {
  auto reason = decode_status_response(fuzz::reread(frame));  // same layout: one String
  FUZZ_CHECK(reason.ok());
  return *reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto frame = encode_login_disconnect(input);
  if (frame.ok()) {
    const std::string canonical = reason_of(*frame);
    auto again = encode_login_disconnect(canonical);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(reason_of(*again) == canonical);
  } else {
    FUZZ_CHECK(frame.error().kind() == ProtocolError::Kind::InvalidTextJson);
  }

  const std::string kick = kick_reason_json(input);
  auto kick_frame = encode_login_disconnect(kick);
  FUZZ_CHECK(kick_frame.ok());
  FUZZ_CHECK(reason_of(*kick_frame) == kick);
  return 0;
}
