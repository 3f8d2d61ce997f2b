/*
 * Implements the descriptor helpers over fcntl, write, send and poll. os_error takes its message
 * from std::system_category() and keeps the call only as the origin. set_nonblocking and duplicate
 * go through Error::from_errno, so their message starts with the call name. write_all and send_all
 * share one loop, put_all, which differs only in calling send(2) with MSG_NOSIGNAL or write(2). No
 * state is kept between calls.
 */
#include "korvu/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvu::fd {

std::string error_text(int err) { return std::system_category().message(err); }

Error os_error(int err, std::string_view call) {
  return Error(error_text(err), std::error_code(err, std::system_category())).with_origin(std::string(call));
}

Result<void> set_nonblocking(int fd, bool on) {
  const char* what = on ? "fcntl set O_NONBLOCK" : "fcntl clear O_NONBLOCK";
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::from_errno(what, errno);
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The flag is written only when it would change, so a descriptor already in the wanted mode
  // costs a single fcntl.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return Error::from_errno(what, errno);
  return {};
}

Result<UniqueFd> duplicate(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number at or above kLowestDuplicate and sets
  // close-on-exec in the same call.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestDuplicate);
  if (dup < 0) return Error::from_errno("fcntl F_DUPFD_CLOEXEC", errno);
  return UniqueFd(dup);
}

namespace {

Result<void> put_all(int fd, std::span<const std::uint8_t> data, bool socket) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint8_t* from = data.data() + done;
    const std::size_t left = data.size() - done;
    // Each pass resumes where the kernel stopped: with 10 bytes and a first call taking 4, the
    // next call starts at offset 4 with 6 left.
    const ssize_t n = socket ? ::send(fd, from, left, MSG_NOSIGNAL) : ::write(fd, from, left);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Zero bytes accepted for a non-empty request would repeat forever, so it ends the loop as
    // IoKind::Other.
    if (n == 0) return Error("failed to write whole buffer", make_error_code(IoKind::Other));
    const int err = errno;
    // EAGAIN waits up to a second for POLLOUT and EINTR goes straight to the retry; neither
    // changes `done`.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd pfd{fd, POLLOUT, 0};
      (void)::poll(&pfd, 1, 1000);  // a time-out only leads to the retried call
    } else if (err != EINTR) {
      return os_error(err, socket ? "send" : "write");
    }
  }
  return {};
}

}  // namespace

Result<void> write_all(int fd, std::span<const std::uint8_t> data) { return put_all(fd, data, false); }

Result<void> send_all(int fd, std::span<const std::uint8_t> data) { return put_all(fd, data, true); }

Result<void> write_all(int fd, std::string_view data) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace korvu::fd
