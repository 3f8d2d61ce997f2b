/*
 * Decodes and encodes the handshake, status, ping and login packets. Each decoder checks the
 * packet ID first and reads fields in wire order. A failed field becomes a message naming the
 * field and packet, and leftover bytes are rejected. Login Start alone tries a strict layout and
 * then a lenient one. Encoders fill the body through encode_packet with a callback that stops on a
 * string the writer refuses.
 */
#include "korvu/minecraft/protocol.hpp"

#include <string>
#include <utility>
#include <vector>

#include "text_component.hpp"

namespace korvu::minecraft {
namespace {

using Out = std::vector<std::uint8_t>;

// Yields for example "failed to decode field `server_port` in `Handshake`: " followed by the
// cause.
std::string field_message(std::string_view verb, std::string_view field, std::string_view packet,
                          std::string_view cause) {
  std::string message = "failed to ";
  message += verb;
  message += " field `";
  message += field;
  message += "` in `";
  message += packet;
  message += "`: ";
  message += cause;
  return message;
}

ProtocolError field_error(std::string_view field, std::string_view packet, const CodecError& cause) {
  return ProtocolError::decode(field_message("decode", field, packet, cause.message));
}

ProtocolError encode_field_error(std::string_view field, std::string_view packet, const CodecError& cause) {
  return ProtocolError::encode(field_message("encode", field, packet, cause.message));
}

Result<void, ProtocolError> expect_id(const RawPacket& packet, std::int32_t expected) {
  if (packet.id == expected) return {};
  return ProtocolError::decode("packet ID mismatch: expected " + std::to_string(expected) + ", got " +
                               std::to_string(packet.id));
}

Result<void, ProtocolError> expect_consumed(ByteSpan rest, std::string_view packet) {
  if (rest.empty()) return {};
  return ProtocolError::decode("missed " + std::to_string(rest.size()) + " bytes while decoding packet " +
                               std::string(packet));
}

// Only discriminants 1, 2 and 3 pass; zero, negative or larger values fail with the value quoted
// in the message.
CodecResult<NextState> read_next_state(ByteSpan& input) {
  CodecResult<std::int32_t> value = read_varint(input);
  if (!value.ok()) return CodecError{"failed to decode enum discriminant in `NextState`: " + value.error().message};
  if (*value < 1 || *value > 3) {
    return CodecError{"unexpected enum discriminant " + std::to_string(*value) + " for `NextState`"};
  }
  return static_cast<NextState>(*value);
}

// The strict Login Start layout; any failure sends the caller to the lenient stage.
std::optional<LoginStart> decode_login_start_strict(ByteSpan body) {
  // Layout: username string, bool flag, then 16 UUID bytes only when the flag is true; a short
  // field or any trailing byte returns nullopt rather than an error.
  CodecResult<std::string_view> username = read_string(body);
  if (!username.ok()) return std::nullopt;
  CodecResult<bool> has_uuid = read_bool(body);
  if (!has_uuid.ok()) return std::nullopt;
  std::optional<Uuid> uuid;
  if (*has_uuid) {
    CodecResult<Uuid> read = read_uuid(body);
    if (!read.ok()) return std::nullopt;
    uuid = *read;
  }
  if (!body.empty()) return std::nullopt;
  return LoginStart{std::string(*username), uuid};
}

// The caller must guarantee at least 16 bytes; none are checked here.
Uuid uuid_at(ByteSpan bytes) {
  Uuid uuid;
  std::copy_n(bytes.begin(), 16, uuid.bytes.begin());
  return uuid;
}

// The lenient Login Start layout: a short username and whatever UUID form follows.
Result<LoginStart, ProtocolError> decode_login_start_lenient(ByteSpan body) {
  // The name is read by hand and capped at 64 bytes rather than going through read_string.
  constexpr std::size_t kMaxUsernameBytes = 64;
  const VarIntPrefix length = peek_varint(body);
  if (length.status == VarIntPrefix::Status::Incomplete) return ProtocolError::decode("incomplete VarInt decode");
  if (length.status == VarIntPrefix::Status::TooLarge) return ProtocolError::decode(std::string(kVarIntTooLarge));
  // Read as unsigned, a negative length becomes huge and fails the 64-byte cap.
  const auto name_length = static_cast<std::uint32_t>(length.value);
  if (name_length > kMaxUsernameBytes) return ProtocolError::decode("string too long");
  body = body.subspan(length.length);
  if (body.size() < name_length) return ProtocolError::decode(std::string(kUnexpectedEnd));
  const ByteSpan name = body.first(name_length);
  if (!is_valid_utf8(name)) return ProtocolError::decode("invalid utf8");
  body = body.subspan(name_length);

  LoginStart login{std::string(reinterpret_cast<const char*>(name.data()), name.size()), std::nullopt};
  const std::size_t rest = body.size();
  // With 16 or more bytes left, the first 16 are read as a raw UUID. The exception is a 17-byte
  // rest starting with 0 or 1, read as flag plus UUID. So 20 bytes gives the first 16 raw, 17
  // bytes starting 0x01 gives bytes 1 to 16, and 17 bytes starting 0x00 gives no UUID. Anything
  // under 16 bytes also gives no UUID.
  if (rest >= 16 && !(rest == 17 && body[0] <= 1)) {
    login.player_uuid = uuid_at(body);  // 16 raw bytes; anything after them is ignored
  } else if (rest != 0 && body[0] != 0 && rest - 1 >= 16) {
    login.player_uuid = uuid_at(body.subspan(1));
  }
  return login;
}

}  // namespace

// Replaces host and port but keeps everything from the first NUL of the old address onward, so
// "a\0data" rewritten to host "h" becomes "h\0data".
Handshake Handshake::with_address(std::string_view host, std::uint16_t port) const {
  Handshake rewritten = *this;
  rewritten.server_address.assign(host);
  if (const std::size_t nul = server_address.find('\0'); nul != std::string::npos) {
    rewritten.server_address.append(server_address, nul);
  }
  rewritten.server_port = port;
  return rewritten;
}

Result<Handshake, ProtocolError> decode_handshake(const RawPacket& packet) {
  constexpr std::string_view kName = "Handshake";
  // Fields are read in wire order: VarInt protocol version, string address, u16 port, then the
  // next-state VarInt, and any failure names the field it stopped at.
  if (auto id = expect_id(packet, Handshake::kId); !id.ok()) return std::move(id).error();
  ByteSpan body = packet.body;
  CodecResult<std::int32_t> version = read_varint(body);
  if (!version.ok()) return field_error("protocol_version", kName, version.error());
  CodecResult<std::string_view> address = read_string(body);
  if (!address.ok()) return field_error("server_address", kName, address.error());
  CodecResult<std::uint16_t> port = read_u16(body);
  if (!port.ok()) return field_error("server_port", kName, port.error());
  CodecResult<NextState> next_state = read_next_state(body);
  if (!next_state.ok()) return field_error("next_state", kName, next_state.error());
  if (auto done = expect_consumed(body, kName); !done.ok()) return std::move(done).error();
  return Handshake{*version, std::string(*address), *port, *next_state};
}

Result<void, ProtocolError> decode_status_request(const RawPacket& packet) {
  // The status request has no fields, so any byte in its body fails.
  if (auto id = expect_id(packet, kStatusRequestId); !id.ok()) return id;
  return expect_consumed(packet.body, "StatusRequest");
}

Result<std::int64_t, ProtocolError> decode_ping_request(const RawPacket& packet) {
  constexpr std::string_view kName = "PingRequest";
  if (auto id = expect_id(packet, kPingRequestId); !id.ok()) return std::move(id).error();
  ByteSpan body = packet.body;
  CodecResult<std::int64_t> payload = read_i64(body);
  if (!payload.ok()) return field_error("payload", kName, payload.error());
  if (auto done = expect_consumed(body, kName); !done.ok()) return std::move(done).error();
  return *payload;
}

Result<std::string, ProtocolError> decode_status_response(const RawPacket& packet) {
  constexpr std::string_view kName = "StatusResponse";
  if (auto id = expect_id(packet, kStatusResponseId); !id.ok()) return std::move(id).error();
  ByteSpan body = packet.body;
  CodecResult<std::string_view> json = read_string(body);
  if (!json.ok()) return field_error("json", kName, json.error());
  if (auto done = expect_consumed(body, kName); !done.ok()) return std::move(done).error();
  return std::string(*json);
}

Result<LoginStart, ProtocolError> decode_login_start(const RawPacket& packet) {
  if (auto id = expect_id(packet, LoginStart::kId); !id.ok()) return std::move(id).error();
  // A body that fits the strict layout wins; only when it fails does the lenient decoder run, and
  // its error is the one the caller sees.
  if (std::optional<LoginStart> strict = decode_login_start_strict(packet.body)) return std::move(*strict);
  return decode_login_start_lenient(packet.body);
}

Result<EncodedPacket, ProtocolError> encode_handshake(const Handshake& handshake) {
  // The enum is checked before encoding, so a value cast outside 1 to 3 fails with
  // InvalidNextState instead of reaching the wire.
  const auto next_state = static_cast<std::int32_t>(handshake.next_state);
  if (next_state < 1 || next_state > 3) return ProtocolError::invalid_next_state(next_state);
  return encode_packet(Handshake::kId, [&](Out& out) -> Result<void, ProtocolError> {
    write_varint(handshake.protocol_version, out);
    if (auto written = write_string(handshake.server_address, out); !written.ok()) {
      return encode_field_error("server_address", "Handshake", written.error());
    }
    write_u16(handshake.server_port, out);
    write_varint(next_state, out);
    return {};
  });
}

Result<EncodedPacket, ProtocolError> encode_status_response(std::string_view json) {
  return encode_packet(kStatusResponseId, [&](Out& out) -> Result<void, ProtocolError> {
    if (auto written = write_string(json, out); !written.ok()) {
      return encode_field_error("json", "StatusResponse", written.error());
    }
    return {};
  });
}

Result<EncodedPacket, ProtocolError> encode_pong(std::int64_t payload) {
  // The ping payload is echoed unchanged as the pong body.
  return encode_packet(kPongResponseId, [&](Out& out) -> Result<void, ProtocolError> {
    write_i64(payload, out);
    return {};
  });
}

Result<EncodedPacket, ProtocolError> encode_login_start(const LoginStart& login_start) {
  return encode_packet(LoginStart::kId, [&](Out& out) -> Result<void, ProtocolError> {
    if (auto written = write_string(login_start.username, out); !written.ok()) {
      return encode_field_error("username", "LoginStart", written.error());
    }
    // A one-byte presence flag, then the UUID only when set, which is the layout the strict
    // decoder reads back.
    out.push_back(login_start.player_uuid ? 1 : 0);
    if (login_start.player_uuid) write_uuid(*login_start.player_uuid, out);
    return {};
  });
}

Result<EncodedPacket, ProtocolError> encode_login_disconnect(std::string_view reason_json) {
  // The reason JSON is first rewritten into canonical form, and a failure there is returned before
  // any packet bytes are built.
  Result<std::string, ProtocolError> reason = canonical_text_component_json(reason_json);
  if (!reason.ok()) return std::move(reason).error();
  return encode_packet(kLoginDisconnectId, [&](Out& out) -> Result<void, ProtocolError> {
    if (auto written = write_string(*reason, out); !written.ok()) {
      return encode_field_error("reason", "LoginDisconnect", written.error());
    }
    return {};
  });
}

}  // namespace korvu::minecraft
