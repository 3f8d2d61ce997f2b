/*
 * Tests the descriptor helpers against real pipes and Unix stream sockets. It covers the text and
 * code os_error keeps, duplicate's number and close-on-exec flag, and set_nonblocking as seen
 * through a duplicate. It also covers complete delivery through a non-blocking writer and EPIPE
 * from a closed socket peer. socket_pair and pipe_pair return both ends in UniqueFd, so each test
 * closes them when it returns.
 */
#include "korvu/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvu {
namespace {

struct Pair {
  UniqueFd a;
  UniqueFd b;
};

Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pair pipe_pair() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(OsError, ShowsTheSystemTextAndKeepsTheCallForTheFullChain) {
  Error error = fd::os_error(ECONNREFUSED, "connect");
  EXPECT_EQ(error.message(), "Connection refused");
  EXPECT_EQ(error.full(), "connect: Connection refused");
  EXPECT_EQ(error.code().value(), ECONNREFUSED);

  // Context frames go before the call; the displayed message is the outermost frame.
  error.context("failed to connect to upstream a:1");
  EXPECT_EQ(error.message(), "failed to connect to upstream a:1");
  EXPECT_EQ(error.full(), "failed to connect to upstream a:1: connect: Connection refused");
  EXPECT_EQ(error.root_message(), "Connection refused");
}

TEST(Duplicate, IsCloseOnExecAndNeverAStandardStream) {
  Pair p = pipe_pair();
  // With standard input closed, number 0 is free: a plain dup would take it.
  const int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  ::close(STDIN_FILENO);
  Result<UniqueFd> dup = fd::duplicate(p.a.get());
  if (saved_stdin >= 0) {
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
  }
  ASSERT_TRUE(dup.ok()) << dup.error().full();
  EXPECT_GE(dup->get(), fd::kLowestDuplicate);
  // F_GETFD reads the descriptor's own flags, where FD_CLOEXEC lives, unlike the O_ flags that
  // F_GETFL returns.
  EXPECT_NE(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC, 0);

  // -1 makes fcntl fail with EBADF, and from_errno puts the call name before the system text.
  Result<UniqueFd> bad = fd::duplicate(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "fcntl F_DUPFD_CLOEXEC: " + fd::error_text(EBADF));
}

TEST(SetNonblocking, SwitchesTheFlagBothWaysAndCoversDuplicates) {
  Pair p = pipe_pair();
  Result<UniqueFd> dup = fd::duplicate(p.a.get());
  ASSERT_TRUE(dup.ok());
  ASSERT_TRUE(fd::set_nonblocking(p.a.get()).ok());
  // The flag was set through p.a but is read through the duplicate, which shares the open file
  // description.
  EXPECT_NE(::fcntl(dup->get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(fd::set_nonblocking(p.a.get(), false).ok());
  EXPECT_EQ(::fcntl(dup->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fd::set_nonblocking(-1).error().message(), "fcntl set O_NONBLOCK: " + fd::error_text(EBADF));
}

// More than a pipe holds at once, into a non-blocking write end: the helper waits for
// room instead of failing with EAGAIN, and every byte arrives in order.
TEST(WriteAll, DeliversEverythingThroughShortWritesAndFullBuffers) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Pair p = socket ? socket_pair() : pipe_pair();
    ASSERT_TRUE(fd::set_nonblocking(p.b.get()).ok());
    // One MiB is more than a pipe or socket buffers by default, so the non-blocking writer must
    // hit EAGAIN and wait. Byte i holds i*7 modulo 256, so a lost or reordered byte makes the
    // final comparison fail.
    std::vector<std::uint8_t> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
      std::uint8_t buffer[8192];
      for (;;) {
        const ssize_t n = ::read(p.a.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        received.insert(received.end(), buffer, buffer + n);
      }
    });
    Result<void> written = socket ? fd::send_all(p.b.get(), data) : fd::write_all(p.b.get(), data);
    // Closing the write end gives the reader its end of stream. The result is checked only after
    // the join, so a failed write never leaves the reader thread running.
    p.b.reset();
    reader.join();
    ASSERT_TRUE(written.ok()) << written.error().full();
    EXPECT_EQ(received, data);
  }
}

TEST(SendAll, APeerThatWentAwayIsBrokenPipeNotASignal) {
  Pair p = socket_pair();
  // Closing one end makes send on the other fail with EPIPE; MSG_NOSIGNAL keeps SIGPIPE from
  // ending the test process.
  p.a.reset();
  Result<void> sent = fd::send_all(p.b.get(), std::vector<std::uint8_t>(16, 1));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().io_kind(), IoKind::BrokenPipe);
  EXPECT_EQ(sent.error().message(), fd::error_text(EPIPE));
  EXPECT_EQ(sent.error().full(), "send: " + fd::error_text(EPIPE));
}

}  // namespace
}  // namespace korvu
