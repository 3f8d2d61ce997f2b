#pragma once
// ProtocolError: the one error type of the protocol layer (frame reader, packet
// codecs). A value, never thrown. Callers that add context convert it with
// to_error(), which keeps the I/O error code so that a reset or an unexpected
// EOF stays classifiable through the context chain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "korvu/result.hpp"

namespace korvu::minecraft {

class ProtocolError {
 public:
  // Variants, in this order; kind() follows the same order.
  struct Io {
    std::error_code code;
  };
  struct PacketTooLarge {
    std::size_t size;
    std::size_t max_size;
  };
  struct UnexpectedEof {};
  struct InvalidNextState {
    std::int32_t value;
  };
  struct Decode {
    std::string message;
  };
  struct Encode {
    std::string message;
  };
  struct InvalidTextJson {
    std::string message;
  };

  enum class Kind { Io, PacketTooLarge, UnexpectedEof, InvalidNextState, Decode, Encode, InvalidTextJson };

  static ProtocolError io(std::error_code code) { return ProtocolError(Io{code}); }
  static ProtocolError packet_too_large(std::size_t size, std::size_t max_size) {
    return ProtocolError(PacketTooLarge{size, max_size});
  }
  static ProtocolError unexpected_eof() { return ProtocolError(UnexpectedEof{}); }
  static ProtocolError invalid_next_state(std::int32_t value) { return ProtocolError(InvalidNextState{value}); }
  static ProtocolError decode(std::string message) { return ProtocolError(Decode{std::move(message)}); }
  static ProtocolError encode(std::string message) { return ProtocolError(Encode{std::move(message)}); }
  static ProtocolError invalid_text_json(std::string message) {
    return ProtocolError(InvalidTextJson{std::move(message)});
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }

  // The display text, e.g. "packet is too large: 4097 bytes > 4096 bytes" or
  // "failed to decode packet: packet ID mismatch: expected 0, got 5".
  std::string message() const;

  // The I/O error code: the socket's own code for Io, IoKind::UnexpectedEof for
  // UnexpectedEof, empty otherwise.
  std::error_code code() const;

  // The same failure as a context-chain Error (message() as its text, code() as its code).
  Error to_error() const { return Error(message(), code()); }

 private:
  using Variant = std::variant<Io, PacketTooLarge, UnexpectedEof, InvalidNextState, Decode, Encode, InvalidTextJson>;
  explicit ProtocolError(Variant v) : v_(std::move(v)) {}

  Variant v_;
};

}  // namespace korvu::minecraft
