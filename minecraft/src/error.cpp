/*
 * Turns a ProtocolError's variant into a readable message and, where the failure came from the
 * connection, a std::error_code. message() picks its wording from the held alternative at compile
 * time. code() returns the socket error for Io and the UnexpectedEof code for an early close. It
 * returns an empty code for every decode, encode, size or JSON failure.
 */
#include "korvu/minecraft/error.hpp"

#include <type_traits>

namespace korvu::minecraft {

std::string ProtocolError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          return v.code.message();
        } else if constexpr (std::is_same_v<V, PacketTooLarge>) {
          return "packet is too large: " + std::to_string(v.size) + " bytes > " + std::to_string(v.max_size) +
                 " bytes";
        } else if constexpr (std::is_same_v<V, UnexpectedEof>) {
          return "connection closed before a full packet arrived";
        } else if constexpr (std::is_same_v<V, InvalidNextState>) {
          return "invalid next state: " + std::to_string(v.value);
        } else if constexpr (std::is_same_v<V, Decode>) {
          return "failed to decode packet: " + v.message;
        } else if constexpr (std::is_same_v<V, Encode>) {
          return "failed to encode packet: " + v.message;
        } else {
          // Any alternative not handled by an earlier branch stops compilation here, so each new
          // variant needs its own branch.
          static_assert(std::is_same_v<V, InvalidTextJson>);
          return "invalid text json: " + v.message;
        }
      },
      v_);
}

std::error_code ProtocolError::code() const {
  if (const auto* io = std::get_if<Io>(&v_)) return io->code;
  if (std::holds_alternative<UnexpectedEof>(v_)) return make_error_code(IoKind::UnexpectedEof);
  return {};
}

}  // namespace korvu::minecraft
