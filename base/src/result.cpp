/*
 * Holds the io_category singleton, the rules that map error codes onto IoKind, and Error's
 * out-of-line builders and full(). An IoKind stored with make_error_code comes back unchanged from
 * io_kind_of. Kernel errnos in the system or generic category are mapped by value, and every other
 * code becomes IoKind::Other.
 */
#include "korvu/result.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace korvu {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvu.io"; }
  std::string message(int value) const override {
    switch (static_cast<IoKind>(value)) {
      case IoKind::UnexpectedEof: return "unexpected end of file";
      case IoKind::TimedOut: return "timed out";
      case IoKind::ConnectionReset: return "connection reset by peer";
      case IoKind::BrokenPipe: return "broken pipe";
      case IoKind::ConnectionAborted: return "connection aborted";
      // IoKind::None, IoKind::Other and any value outside the enum share this text.
      default: return "i/o error";
    }
  }
};

}  // namespace

const std::error_category& io_category() noexcept {
  // A function-local static gives one category object, so the category comparison in io_kind_of
  // matches every code made by make_error_code.
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoKind kind) noexcept {
  return {static_cast<int>(kind), io_category()};
}

IoKind io_kind_of(const std::error_code& code) noexcept {
  // An empty code (value 0) is no error, whatever its category.
  if (!code) return IoKind::None;
  if (code.category() == io_category()) return static_cast<IoKind>(code.value());
  // Asio reports end of stream in its "misc" category as value 2 (eof).
  if (std::string_view(code.category().name()) == "asio.misc" && code.value() == 2) {
    return IoKind::UnexpectedEof;
  }
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    switch (code.value()) {
      case ECONNRESET: return IoKind::ConnectionReset;
      case EPIPE: return IoKind::BrokenPipe;
      case ECONNABORTED: return IoKind::ConnectionAborted;
      case ETIMEDOUT: return IoKind::TimedOut;
      // Only these four errnos get a named kind; ECONNREFUSED, for one, is Other.
      default: return IoKind::Other;
    }
  }
  return IoKind::Other;
}

Error Error::from_errno(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return Error(std::move(message), std::error_code(err, std::system_category()));
}

Error Error::from_code(std::error_code code) { return Error(code.message(), code); }

Error Error::from_code(std::string_view what, std::error_code code) {
  std::string message(what);
  message += ": ";
  message += code.message();
  return Error(std::move(message), code);
}

std::string Error::full() const {
  std::string out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    // The origin goes before the last frame visited, which is the innermost one. Frames
    // {"Connection refused", "connect upstream"} with origin "connect" give "connect upstream:
    // connect: Connection refused". With no frames the loop never runs, and the origin is not
    // shown.
    if (!origin_.empty() && std::next(it) == frames_.rend()) {
      out += origin_;
      out += ": ";
    }
    out += *it;
  }
  return out;
}

}  // namespace korvu
