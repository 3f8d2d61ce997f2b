#pragma once
// Error values with a context chain, and Result<T>, the expected-like return type
// used on every fallible path. No exceptions cross the connection path: failures
// travel as values and each layer adds a short fixed context text.
//
// Display: full() joins the frames outermost first with ": "; message() is the
// outermost frame only (what log fields and the "error: " exit line show). An error
// may also name its origin (the system call that failed): full() shows it before the
// innermost frame, message() never does.
// The innermost std::error_code stays inspectable through every added context, so
// a caller can tell a connection reset or an unexpected EOF deep in the chain.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvu {

// Kinds of I/O failure that callers classify on (a clean disconnect versus a failure).
enum class IoKind {
  None,              // not an I/O error
  ConnectionReset,   // ECONNRESET
  BrokenPipe,        // EPIPE
  UnexpectedEof,     // the peer closed before the expected bytes arrived
  ConnectionAborted, // ECONNABORTED
  TimedOut,          // ETIMEDOUT or an elapsed deadline
  Other,
};

// The error_category of errors that carry no errno but still an I/O kind
// (an unexpected EOF, an elapsed deadline).
const std::error_category& io_category() noexcept;
std::error_code make_error_code(IoKind kind) noexcept;

// Maps an error_code from the kernel, Asio or io_category() onto an IoKind.
IoKind io_kind_of(const std::error_code& code) noexcept;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : frames_{std::move(message)}, code_(code) {}

  // "what: strerror(err)" with the errno kept as the code, Redis-style.
  static Error from_errno(std::string_view what, int err);
  // The system error's own text as the innermost message.
  static Error from_code(std::error_code code);
  static Error from_code(std::string_view what, std::error_code code);

  // Names the call the innermost cause came from ("connect", "setsockopt
  // TCP_NODELAY"). For debugging: only full() shows it.
  Error& with_origin(std::string call) & {
    origin_ = std::move(call);
    return *this;
  }
  Error&& with_origin(std::string call) && {
    origin_ = std::move(call);
    return std::move(*this);
  }
  const std::string& origin() const noexcept { return origin_; }

  // Adds an outer context frame.
  Error& context(std::string outer) & {
    frames_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    frames_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The outermost message, without causes.
  const std::string& message() const noexcept {
    static const std::string kEmpty;
    return frames_.empty() ? kEmpty : frames_.back();
  }
  // The innermost message.
  const std::string& root_message() const noexcept {
    static const std::string kEmpty;
    return frames_.empty() ? kEmpty : frames_.front();
  }
  // Every frame, outermost first, joined by ": ", with the origin before the
  // innermost one.
  std::string full() const;
  // Frames, innermost first.
  const std::vector<std::string>& frames() const noexcept { return frames_; }

  const std::error_code& code() const noexcept { return code_; }
  IoKind io_kind() const noexcept { return io_kind_of(code_); }

 private:
  std::vector<std::string> frames_;  // innermost first
  std::string origin_;
  std::error_code code_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, E>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

  // Adds an outer context frame to the error, if any (E = Error only).
  Result&& context(std::string outer) && {
    if (!ok()) std::get_if<1>(&v_)->context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

  Result&& context(std::string outer) && {
    if (error_) error_->context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::optional<E> error_;
};

}  // namespace korvu

namespace std {
template <>
struct is_error_code_enum<korvu::IoKind> : true_type {};
}  // namespace std
