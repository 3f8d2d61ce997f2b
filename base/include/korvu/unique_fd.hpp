#pragma once
// UniqueFd: the single owner of one file descriptor. Move-only; closes the
// descriptor when destroyed or reset. Handing the descriptor to another owner (an
// Asio socket, a pump) goes through `std::move(fd).release()`, so a release is
// visible at the call site. Not thread-safe: one owner, one thread at a time.

#include <unistd.h>

#include <utility>

namespace korvu {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership: the caller now owns the returned descriptor (-1 if empty).
  [[nodiscard]] int release() && noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor, if any, and takes ownership of `fd`.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    // close() is not retried on EINTR: on Linux the descriptor is released anyway.
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace korvu
