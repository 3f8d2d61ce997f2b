/*
 * Exercises the Minecraft packet codecs for the handshake, status, login start and login
 * disconnect packets, plus the offline player UUID. Tests build packet bodies by hand and wrap
 * them as RawPacket values, then check the decoded fields or the exact error messages. Encoders
 * are checked in two ways. Some are compared byte for byte. Others go through a round trip: the
 * encoded frame is fed to a FrameSplitter to recover a RawPacket, which is decoded again and
 * compared with the input. Most tests are tables of cases whose names appear in failure output.
 */
#include "korvu/minecraft/protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvu::minecraft {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using namespace std::string_literals;

// Builds a packet with the wire size computed by canonical_wire_size from the ID and body length,
// so a decoder sees matching metadata without a real frame.
RawPacket raw(std::int32_t id, const ByteVec& body) {
  return RawPacket{id, Bytes::copy_from(body), canonical_wire_size(id, body.size())};
}

ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Encodes text with the production string writer, a VarInt length followed by the bytes, which the
// hand-built cases below rely on. A failed write is recorded as a test failure.
ByteVec string_field(std::string_view text) {
  ByteVec out;
  EXPECT_TRUE(write_string(text, out).ok());
  return out;
}

// Splits an encoded frame back into a RawPacket, as the reader would.
RawPacket reread(const EncodedPacket& frame) {
  FrameSplitter frames;
  frames.append(frame);
  // SIZE_MAX lifts the frame size limit so only framing is tested. Exactly one complete frame must
  // come out with no bytes left over, which shows the encoder's length prefix matches its body.
  auto packet = frames.next_frame(SIZE_MAX);
  EXPECT_TRUE(packet.ok() && packet->has_value());
  EXPECT_TRUE(frames.pending().empty());
  // A default RawPacket is returned on failure so the caller can carry on; the EXPECTs above have
  // already recorded the problem.
  return packet.ok() && packet->has_value() ? std::move(**packet) : RawPacket{};
}

ByteVec handshake_body(std::string_view address, std::uint16_t port, ByteVec next_state) {
  // 0xFD 0x05 is the VarInt for 765: 0x7D gives 125, plus 5 shifted left by 7 gives 640.
  ByteVec out{0xFD, 0x05};  // protocol version 765
  ByteVec addr = string_field(address);
  out.insert(out.end(), addr.begin(), addr.end());
  // The port is a fixed two-byte big-endian value, unlike the VarInt fields around it; 25565
  // becomes 0x63 0xDD.
  write_u16(port, out);
  out.insert(out.end(), next_state.begin(), next_state.end());
  return out;
}

TEST(Handshake, DecodesAndRoundTrips) {
  // The address has a NUL-separated suffix that must survive decoding. The s literal suffix keeps
  // the std::string from being cut at the first NUL.
  auto decoded = decode_handshake(raw(0, handshake_body("mc.example.com\0FML\0"s, 25565, {0x02})));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->protocol_version, 765);
  EXPECT_EQ(decoded->server_address, "mc.example.com\0FML\0"s);
  EXPECT_EQ(decoded->server_port, 25565);
  EXPECT_EQ(decoded->next_state, NextState::Login);

  // Re-encoding the decoded value must give a frame that decodes back to an equal Handshake; a
  // packet this small is expected to be stored inline.
  auto encoded = encode_handshake(*decoded);
  ASSERT_TRUE(encoded.ok());
  EXPECT_TRUE(encoded->is_inline());
  auto again = decode_handshake(reread(*encoded));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *decoded);
}

TEST(Handshake, DecodeFailures) {
  struct Case {
    const char* name;
    RawPacket packet;
    std::string message;  // empty: accepted
  };
  const std::string prefix = "failed to decode packet: ";
  // Messages show how errors nest: the packet-level prefix, then the field and packet names, then
  // the low-level cause. Next state 3 (Transfer) is accepted while 0 and 4 are refused. In the
  // negative length case, FF FF FF FF 0F after the version byte is the VarInt -1. In the short
  // address case, 9 bytes are announced but only 2 follow.
  const Case cases[] = {
      {"transfer accepted", raw(0, handshake_body("h", 1, {0x03})), ""},
      {"next state 4",
       raw(0, handshake_body("h", 1, {0x04})),
       prefix + "failed to decode field `next_state` in `Handshake`: unexpected enum discriminant 4 for `NextState`"},
      {"next state 0",
       raw(0, handshake_body("h", 1, {0x00})),
       prefix + "failed to decode field `next_state` in `Handshake`: unexpected enum discriminant 0 for `NextState`"},
      {"next state missing",
       raw(0, handshake_body("h", 1, {})),
       prefix +
           "failed to decode field `next_state` in `Handshake`: failed to decode enum discriminant in `NextState`: "
           "unexpected end of input"},
      {"trailing byte", raw(0, handshake_body("h", 1, {0x01, 0x00})),
       prefix + "missed 1 bytes while decoding packet Handshake"},
      {"wrong id", raw(1, handshake_body("h", 1, {0x01})), prefix + "packet ID mismatch: expected 0, got 1"},
      {"short address",
       raw(0, {0xFD, 0x05, 0x09, 'l', 'o'}),
       prefix + "failed to decode field `server_address` in `Handshake`: not enough data remaining to decode string"},
      {"negative address length",
       raw(0, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       prefix +
           "failed to decode field `server_address` in `Handshake`: attempt to decode struct with negative length"},
      {"one port byte",
       raw(0, {0x01, 0x01, 'h', 0x63}),
       prefix + "failed to decode field `server_port` in `Handshake`: unexpected end of input"},
      {"bad version",
       raw(0, {0x80, 0x80, 0x80, 0x80, 0x80}),
       prefix + "failed to decode field `protocol_version` in `Handshake`: VarInt is too large"},
      {"address not UTF-8",
       raw(0, handshake_body("\xC0\xAF", 1, {0x01})),
       prefix + "failed to decode field `server_address` in `Handshake`: string is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_handshake(c.packet);
    if (c.message.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.name;
      continue;
    }
    // error() is read only after the failure is asserted, so a case that unexpectedly decodes
    // stops the loop here.
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind(), ProtocolError::Kind::Decode) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name;
  }
}

TEST(Handshake, WithAddressKeepsTheNulSuffix) {
  struct Case {
    std::string address;
    std::string rewritten;
  };
  // with_address replaces only the text before the first NUL and keeps everything from that NUL
  // on, so a suffix like \0FML\0 survives. With no NUL the whole address is replaced, and an
  // address that starts with NUL gets the new host put in front of it.
  const Case cases[] = {
      {"mc.example.com\0FML\0"s, "10.0.0.5\0FML\0"s},
      {"mc.example.com", "10.0.0.5"},
      {"\0only-suffix"s, "10.0.0.5\0only-suffix"s},
      {"a\0b\0c"s, "10.0.0.5\0b\0c"s},
      {"", "10.0.0.5"},
  };
  for (const Case& c : cases) {
    // Version, next state and the new port must come through unchanged while only the host part of
    // the address is rewritten.
    const Handshake original{765, c.address, 25565, NextState::Transfer};
    const Handshake rewritten = original.with_address("10.0.0.5", 25566);
    EXPECT_EQ(rewritten.server_address, c.rewritten);
    EXPECT_EQ(rewritten.server_port, 25566);
    EXPECT_EQ(rewritten.protocol_version, 765);
    EXPECT_EQ(rewritten.next_state, NextState::Transfer);
  }
}

TEST(Handshake, EncodeWritesExactBytesAndRefusesBadNextState) {
  auto encoded = encode_handshake(Handshake{763, "localhost", 25565, NextState::Status});
  ASSERT_TRUE(encoded.ok());
  // 0x10 is the length of the 16 bytes that follow and 0x00 is the packet ID. Then come 0xFB 0x05
  // for the VarInt 763, 0x09 with nine letters for localhost, 0x63 0xDD for port 25565, and 0x01
  // for Status.
  const ByteVec expected{0x10, 0x00, 0xFB, 0x05, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x63, 0xDD, 0x01};
  EXPECT_EQ(ByteVec(encoded->begin(), encoded->end()), expected);

  // Out-of-range values are forced in with static_cast. The encoder must refuse each one with
  // InvalidNextState details carrying the raw value, including a negative one.
  for (std::int32_t bad : {0, 4, -1}) {
    auto refused = encode_handshake(Handshake{763, "h", 1, static_cast<NextState>(bad)});
    ASSERT_FALSE(refused.ok());
    const auto* details = refused.error().get_if<ProtocolError::InvalidNextState>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->value, bad);
    EXPECT_EQ(refused.error().message(), "invalid next state: " + std::to_string(bad));
  }
}

TEST(StatusExchange, RequestPingAndResponse) {
  // Status request is ID 0 with an empty body; one extra byte or a different ID makes it a decode
  // error.
  EXPECT_TRUE(decode_status_request(raw(0, {})).ok());
  EXPECT_EQ(decode_status_request(raw(0, {0x00})).error().message(),
            "failed to decode packet: missed 1 bytes while decoding packet StatusRequest");
  EXPECT_EQ(decode_status_request(raw(1, {})).error().message(),
            "failed to decode packet: packet ID mismatch: expected 0, got 1");

  // The ping payload is eight bytes read big-endian as a signed 64-bit value, so a set top bit
  // yields a negative number instead of an error.
  auto ping = decode_ping_request(raw(1, {0x80, 0, 0, 0, 0, 0, 0, 0x2A}));
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(*ping, static_cast<std::int64_t>(0x800000000000002AULL));
  // Exactly eight payload bytes are needed: seven fail inside the field, and nine leave one byte
  // unread.
  EXPECT_EQ(decode_ping_request(raw(1, ByteVec(7, 0))).error().message(),
            "failed to decode packet: failed to decode field `payload` in `PingRequest`: unexpected end of input");
  EXPECT_EQ(decode_ping_request(raw(1, ByteVec(9, 0))).error().message(),
            "failed to decode packet: missed 1 bytes while decoding packet PingRequest");
  EXPECT_EQ(decode_ping_request(raw(0, ByteVec(8, 0))).error().message(),
            "failed to decode packet: packet ID mismatch: expected 1, got 0");

  auto pong = encode_pong(*ping);
  ASSERT_TRUE(pong.ok());
  // Length 0x09 covers the ID 0x01 plus the eight payload bytes, which are written back in the
  // same order.
  EXPECT_EQ(ByteVec(pong->begin(), pong->end()), (ByteVec{0x09, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0x2A}));

  // The status JSON is carried as text, unchecked.
  const std::string not_json = "{\"description\": broken";
  // Unlike encode_login_disconnect, the status encoder does not parse its text, so malformed JSON
  // passes both ways unchanged.
  auto response = encode_status_response(not_json);
  ASSERT_TRUE(response.ok());
  auto text = decode_status_response(reread(*response));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, not_json);
  // A string followed by one stray byte is refused, the same trailing-byte rule the other decoders
  // apply.
  EXPECT_EQ(decode_status_response(raw(0, concat({string_field("{}"), {0x00}}))).error().message(),
            "failed to decode packet: missed 1 bytes while decoding packet StatusResponse");
}

// decode_login_start accepts several layouts after the username and never fails on what follows
// it; the table pins down which 16 bytes, if any, become player_uuid.
TEST(LoginStart, AcceptsEveryUuidForm) {
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  const ByteVec uuid_bytes(uuid.bytes.begin(), uuid.bytes.end());
  Uuid uuid_from_one;  // a UUID whose first byte looks like a boolean
  uuid_from_one.bytes = uuid.bytes;
  uuid_from_one.bytes[0] = 0x01;
  const ByteVec uuid_one_bytes(uuid_from_one.bytes.begin(), uuid_from_one.bytes.end());
  const ByteVec name = string_field("Alice");

  // Takes the first 16 bytes of b, to state which raw slice the decoder is expected to pick.
  auto uuid_of = [](ByteVec b) {
    Uuid u;
    std::copy_n(b.begin(), 16, u.bytes.begin());
    return u;
  };

  struct Case {
    const char* name;
    ByteVec body;
    std::optional<Uuid> uuid;
  };
  // Exactly 16 bytes after the name are always a raw UUID, even when the first is 0x01. With 17
  // bytes, a leading 0x01 is read as a boolean followed by the UUID and a leading 0x00 as no UUID.
  // Seventeen bytes with any other leading byte, or 18 bytes, yield the 16 bytes right after the
  // name. Fewer than 16 bytes give no UUID.
  const Case cases[] = {
      {"boolean 1 and UUID", concat({name, {0x01}, uuid_bytes}), uuid},
      {"boolean 0", concat({name, {0x00}}), std::nullopt},
      {"UUID without boolean", concat({name, uuid_bytes}), uuid},
      {"UUID without boolean starting with 01", concat({name, uuid_one_bytes}), uuid_from_one},
      {"username only", name, std::nullopt},
      {"boolean 0 then 16 bytes", concat({name, {0x00}, uuid_bytes}), std::nullopt},
      {"byte 02 then 16 bytes: raw UUID from the 02", concat({name, {0x02}, uuid_bytes}),
       uuid_of(concat({{0x02}, uuid_bytes}))},
      {"boolean 1, UUID and a trailing byte: raw 16 bytes after the name",
       concat({name, {0x01}, uuid_bytes, {0x00}}), uuid_of(concat({{0x01}, uuid_bytes}))},
      {"boolean 1 and a short UUID", concat({name, {0x01}, ByteVec(uuid_bytes.begin(), uuid_bytes.begin() + 8)}),
       std::nullopt},
      {"boolean 5 alone", concat({name, {0x05}}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = decode_login_start(raw(0, c.body));
    // Every layout must decode; the message is printed only to explain an unexpected failure.
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->username, "Alice") << c.name;
    EXPECT_EQ(decoded->player_uuid, c.uuid) << c.name;
  }
}

TEST(LoginStart, UsernameLimitsAndLenientErrors) {
  const std::string name64(64, 'n');
  const std::string name65(65, 'n');
  struct Case {
    const char* name;
    RawPacket packet;
    std::string error;  // empty: accepted
  };
  const std::string prefix = "failed to decode packet: ";
  // Unlike Handshake, these errors carry no field context. A 65-byte name passes when a boolean
  // byte follows it but fails alone, so the 64-byte limit applies only on the bare-name path. A
  // length of FF FF FF FF 0F (the VarInt -1) is reported as too long. Five bytes that all have the
  // continuation bit set overflow the VarInt.
  const Case cases[] = {
      {"64-byte name alone", raw(0, string_field(name64)), ""},
      {"65-byte name with boolean (strict has no length limit)", raw(0, concat({string_field(name65), {0x00}})), ""},
      {"65-byte name alone", raw(0, string_field(name65)), prefix + "string too long"},
      {"empty body", raw(0, {}), prefix + "incomplete VarInt decode"},
      {"unfinished length", raw(0, {0x80}), prefix + "incomplete VarInt decode"},
      {"length too large", raw(0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), prefix + "VarInt is too large"},
      {"negative length", raw(0, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), prefix + "string too long"},
      {"short name", raw(0, {0x05, 'a', 'b'}), prefix + "unexpected end of input"},
      {"name not UTF-8", raw(0, {0x02, 0xC3, 0x28}), prefix + "invalid utf8"},
      {"wrong id", raw(1, concat({string_field("Alice"), {0x00}})), prefix + "packet ID mismatch: expected 0, got 1"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_login_start(c.packet);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
      continue;
    }
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
  }
}

// Both states of the optional UUID must survive encoding and decoding, so the encoder's layout is
// one that the lenient decoder maps back exactly.
TEST(LoginStart, EncodeRoundTrips) {
  Uuid uuid;
  uuid.bytes.fill(0x42);
  for (const LoginStart& login : {LoginStart{"Alice", uuid}, LoginStart{"Bob", std::nullopt}}) {
    auto encoded = encode_login_start(login);
    ASSERT_TRUE(encoded.ok());
    auto decoded = decode_login_start(reread(*encoded));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, login);
  }
}

// The reason string carried by a Login Disconnect frame.
std::string disconnect_reason(const EncodedPacket& frame) {
  RawPacket packet = reread(frame);
  EXPECT_EQ(packet.id, kLoginDisconnectId);
  // Checks the ID itself, then reads the body with the status decoder, since the Login Disconnect
  // body is also a single string.
  auto reason = decode_status_response(packet);  // same layout: one String
  EXPECT_TRUE(reason.ok());
  return reason.ok() ? *reason : std::string();
}

TEST(KickReason, EscapesLikeStandardJson) {
  struct Case {
    std::string reason;
    std::string json;
  };
  const Case cases[] = {
      {"You are banned", R"({"text":"You are banned"})"},
      {"say \"hi\"\nnow", R"({"text":"say \"hi\"\nnow"})"},
      {"back\\slash\ttab\r\b\f", R"({"text":"back\\slash\ttab\r\b\f"})"},
      {"\x01\x1f\x7f"s, "{\"text\":\"\\u0001\\u001f\x7f\"}"},
      {"nul\0"s, R"({"text":"nul\u0000"})"},
      {"caf\xC3\xA9 \xE2\x9C\x93 /", "{\"text\":\"caf\xC3\xA9 \xE2\x9C\x93 /\"}"},
      {"bad \xFF byte", "{\"text\":\"bad \xEF\xBF\xBD byte\"}"},
      {"", R"({"text":""})"},
  };
  for (const Case& c : cases) {
    const std::string json = kick_reason_json(c.reason);
    EXPECT_EQ(json, c.json);
    auto frame = encode_login_disconnect(json);
    ASSERT_TRUE(frame.ok()) << json << ": " << frame.error().message();
    // The JSON from kick_reason_json is already in canonical form, so encode_login_disconnect must
    // send it back unchanged.
    EXPECT_EQ(disconnect_reason(*frame), c.json) << "the round trip leaves a plain reason unchanged";
  }
}

TEST(LoginDisconnect, WritesTextComponentsCanonically) {
  struct Case {
    std::string input;
    std::string reason;
  };
  // The input is parsed and rewritten. Surrounding whitespace is dropped, and an empty input or a
  // bare string becomes a text component. Unknown keys and an empty extra array vanish, and known
  // keys come out in a fixed order with text first and extra last. An array turns into its first
  // element, with the remaining elements as extra. Plain strings inside extra or with become text
  // components.
  const Case cases[] = {
      {"", R"({"text":""})"},
      {" {\"text\":\"a\"} \n\t\r", R"({"text":"a"})"},
      {R"("plain")", R"({"text":"plain"})"},
      {R"({"extra":[{"text":"b"}],"bold":true,"unknown":1,"color":"red","text":"a","italic":false})",
       R"({"text":"a","color":"red","bold":true,"italic":false,"extra":[{"text":"b"}]})"},
      {R"({"text":"a","extra":[]})", R"({"text":"a"})"},
      {R"(["a",{"text":"b","underlined":true},"c"])",
       R"({"text":"a","extra":[{"text":"b","underlined":true},{"text":"c"}]})"},
      {R"({"translate":"multiplayer.disconnect.kicked","with":["x"]})",
       R"({"translate":"multiplayer.disconnect.kicked","with":[{"text":"x"}]})"},
      {R"({"hoverEvent":{"action":"show_text","contents":"h"},"insertion":"i","text":"t","font":"f"})",
       R"({"text":"t","font":"f","insertion":"i","hoverEvent":{"action":"show_text","contents":"h"}})"},
  };
  for (const Case& c : cases) {
    auto frame = encode_login_disconnect(c.input);
    ASSERT_TRUE(frame.ok()) << c.input << ": " << frame.error().message();
    EXPECT_EQ(disconnect_reason(*frame), c.reason) << c.input;
  }
}

TEST(LoginDisconnect, RefusesInvalidJsonAsInvalidTextJson) {
  struct Case {
    std::string input;
    std::string fragment;  // part of the message
  };
  // Whitespace-only input is refused, although a fully empty input is accepted above. Content
  // after a complete value is refused, and 100000 nested brackets are stopped by a recursion
  // limit. The fragments match only part of the parser's wording.
  const Case cases[] = {
      {"{", "line 1, column 2"},
      {R"({"text":"a"} x)", "expected end of input"},
      {R"({"text":"a"}{})", "expected end of input"},
      {"not json", "parse error"},
      {" ", "parse error"},
      {"\"bad \xFF\"", "parse error"},
      {"5", "invalid type"},
      {R"({"bold":true})", "no content"},
      {R"({"text":5})", "`text`"},
      {R"({"text":"a","bold":"yes"})", "`bold`"},
      {std::string(100000, '['), "recursion limit exceeded"},
      {"[]", "invalid length 0"},
  };
  for (const Case& c : cases) {
    auto frame = encode_login_disconnect(c.input);
    ASSERT_FALSE(frame.ok()) << c.input;
    EXPECT_EQ(frame.error().kind(), ProtocolError::Kind::InvalidTextJson) << c.input;
    EXPECT_NE(frame.error().message().find(c.fragment), std::string::npos) << frame.error().message();
    // rfind starting at position 0 can only match at the very start, so this checks that the
    // message begins with the prefix.
    EXPECT_EQ(frame.error().message().rfind("invalid text json: ", 0), 0u) << frame.error().message();
  }
}

TEST(OfflinePlayerUuid, IsTheNamespacedVersion3Uuid) {
  EXPECT_EQ(offline_player_uuid("Notch"), "dbada1bb-c3b6-3839-a50d-543d675f92fa");
  const std::string other = offline_player_uuid("jeb_");
  EXPECT_NE(other, offline_player_uuid("Notch"));
  // In the 8-4-4-4-12 text form, index 14 is the first digit of the third group.
  EXPECT_EQ(other[14], '3');  // version nibble
  // Index 19 is the first digit of the fourth group, whose top two bits 10 allow only 8, 9, a or b
  // there.
  EXPECT_NE(std::string("89ab").find(other[19]), std::string::npos);  // variant 10
}

}  // namespace
}  // namespace korvu::minecraft
