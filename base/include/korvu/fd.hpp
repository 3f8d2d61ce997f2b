#pragma once
// Descriptor helpers: the few system-call sequences that every layer needs on a raw
// descriptor, written once. Each is a plain synchronous call on a descriptor the
// caller owns; they share no state and may run on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvu/result.hpp"
#include "korvu/unique_fd.hpp"

namespace korvu::fd {

// The operating system's text for `err` ("Connection refused").
std::string error_text(int err);

// The error of a failed system call where the displayed text must be the operating
// system's own: error_text(err) is the message, `call` the origin (shown only by
// Error::full()), and the errno stays the error code.
Error os_error(int err, std::string_view call);

// Switches O_NONBLOCK on or off ("fcntl set O_NONBLOCK: <reason>", "fcntl clear
// O_NONBLOCK: <reason>"). The flag belongs to the open file description, so it
// covers every duplicate of the descriptor too.
Result<void> set_nonblocking(int fd, bool on = true);

// The lowest number a duplicate may get: never one of the three standard streams,
// even when the process was started with one of them closed (a later write to
// "standard error" must not land in a socket).
inline constexpr int kLowestDuplicate = 3;

// A close-on-exec duplicate numbered kLowestDuplicate or above
// ("fcntl F_DUPFD_CLOEXEC: <reason>").
Result<UniqueFd> duplicate(int fd);

// Writes all of `data` with write(2), going on after short writes and EINTR. A
// descriptor that would block (a standard output shared in non-blocking mode with
// another process) is waited for. Fails with os_error(errno, "write"), or "failed to
// write whole buffer" when the kernel accepts nothing.
Result<void> write_all(int fd, std::span<const std::uint8_t> data);
Result<void> write_all(int fd, std::string_view data);

// write_all for a socket, with send(2) and MSG_NOSIGNAL: a peer that went away is
// EPIPE, never a signal. Fails with os_error(errno, "send").
Result<void> send_all(int fd, std::span<const std::uint8_t> data);

}  // namespace korvu::fd
