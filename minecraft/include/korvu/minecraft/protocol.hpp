#pragma once
// The packets the relay reads and writes before a login is handed to the upstream
// server: handshake, status request/response, ping/pong, login start, login
// disconnect. Pure functions over RawPacket / EncodedPacket; no I/O, no logging.
//
// Decoders check the packet id, read the fields and accept a packet only when its
// body is consumed exactly. Every failure is a ProtocolError::Decode whose text is
// one of:
//   "packet ID mismatch: expected E, got G"
//   "missed N bytes while decoding packet P"
//   "failed to decode field `f` in `P`: <primitive error>"
// Encoders return the whole frame or Encode ("failed to encode field `f` in `P`: ...",
// "packet exceeds maximum length"), InvalidNextState or InvalidTextJson.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvu/minecraft/error.hpp"
#include "korvu/minecraft/frame.hpp"
#include "korvu/minecraft/wire.hpp"
#include "korvu/result.hpp"

namespace korvu::minecraft {

// The handshake's next state. Values outside 1..3 are refused by the decoder and by
// the encoder.
enum class NextState : std::int32_t { Status = 1, Login = 2, Transfer = 3 };

struct Handshake {
  static constexpr std::int32_t kId = 0x00;

  std::int32_t protocol_version = 0;
  std::string server_address;  // bytes as received; may carry a NUL-introduced suffix
  std::uint16_t server_port = 0;
  NextState next_state = NextState::Status;

  // The handshake re-sent upstream: server address = host followed by everything
  // from the first NUL of the old address (markers that clients append after a NUL
  // survive), port = port; protocol version and next state unchanged.
  Handshake with_address(std::string_view host, std::uint16_t port) const;

  friend bool operator==(const Handshake&, const Handshake&) = default;
};

struct LoginStart {
  static constexpr std::int32_t kId = 0x00;

  std::string username;
  std::optional<Uuid> player_uuid;

  friend bool operator==(const LoginStart&, const LoginStart&) = default;
};

// The UUID of a player whose Login Start carries none: the version-3 (MD5,
// name-based) UUID in the DNS namespace 6ba7b810-9dad-11d1-80b4-00c04fd430c8 of the
// name "OfflinePlayer:" + username, in hyphenated lower case. It differs from the
// UUID vanilla servers derive, whose hash input has no namespace bytes.
std::string offline_player_uuid(std::string_view username);

inline constexpr std::int32_t kStatusRequestId = 0x00;
inline constexpr std::int32_t kStatusResponseId = 0x00;
inline constexpr std::int32_t kPingRequestId = 0x01;
inline constexpr std::int32_t kPongResponseId = 0x01;
inline constexpr std::int32_t kLoginDisconnectId = 0x00;

// The status request sent upstream, appended to the encoded handshake.
inline constexpr std::array<std::uint8_t, 2> kStatusRequestFrame{0x01, 0x00};

// ---- Decoders -----------------------------------------------------------------

Result<Handshake, ProtocolError> decode_handshake(const RawPacket& packet);
Result<void, ProtocolError> decode_status_request(const RawPacket& packet);
// The ping payload (8 bytes, big-endian).
Result<std::int64_t, ProtocolError> decode_ping_request(const RawPacket& packet);
// The upstream's status JSON, unchanged and unchecked.
Result<std::string, ProtocolError> decode_status_response(const RawPacket& packet);

// Accepts every UUID form clients send: none, a boolean followed by 16 bytes when it
// is 1, or 16 bytes with no boolean. A strict parse (username, boolean 0/1, UUID if 1,
// nothing after) is tried first; when it fails, a lenient one: username of at most 64
// bytes ("incomplete VarInt decode", "VarInt is too large", "string too long",
// "unexpected end of input", "invalid utf8"), then a UUID if one can be found. The
// lenient stage never fails because of the UUID part.
Result<LoginStart, ProtocolError> decode_login_start(const RawPacket& packet);

// ---- Encoders -----------------------------------------------------------------

// InvalidNextState when next_state is not 1, 2 or 3 (nothing is written).
Result<EncodedPacket, ProtocolError> encode_handshake(const Handshake& handshake);
Result<EncodedPacket, ProtocolError> encode_status_response(std::string_view json);
Result<EncodedPacket, ProtocolError> encode_pong(std::int64_t payload);
// Username, a boolean, and the UUID when there is one (the strict form).
Result<EncodedPacket, ProtocolError> encode_login_start(const LoginStart& login_start);

// reason_json is parsed as a text component and written back canonically (content
// member first, then the style members that are set, "extra" last). Invalid JSON, or
// anything but whitespace after the value, fails with InvalidTextJson; an empty text
// is the empty text component {"text":""}.
Result<EncodedPacket, ProtocolError> encode_login_disconnect(std::string_view reason_json);

// The disconnect reason for a plain text: {"text":"<reason>"} with standard JSON
// escaping (short escapes, other control characters as \u00XX with lower-case hex,
// non-ASCII as UTF-8). Invalid UTF-8 in the reason is replaced with U+FFFD.
std::string kick_reason_json(std::string_view reason);

}  // namespace korvu::minecraft
