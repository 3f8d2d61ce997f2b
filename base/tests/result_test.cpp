/*
 * Tests how Error displays its frames and keeps its code. full() joins outermost first, message()
 * is the outermost frame only, and root_message() is the innermost. The IoKind survives any number
 * of context frames, whether it came from an errno, io_category or generic_category code. The last
 * test checks that Result's context changes only a failed Result, both with a value type and with
 * void.
 */
#include "korvu/result.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace korvu {
namespace {

TEST(Error, FullJoinsOutermostFirstAndMessageIsOutermost) {
  Error error = Error::from_errno("connect", ECONNREFUSED);
  error.context("connect upstream").context("proxy to upstream");

  // from_errno's "connect: <text>" is the innermost frame, so it ends full() and is all of
  // root_message().
  EXPECT_EQ(error.full(), "proxy to upstream: connect upstream: connect: " + std::string(std::strerror(ECONNREFUSED)));
  EXPECT_EQ(error.message(), "proxy to upstream");
  EXPECT_EQ(error.root_message(), "connect: " + std::string(std::strerror(ECONNREFUSED)));
}

TEST(Error, SingleFrameIsBothMessageAndFull) {
  const Error error("early eof");
  EXPECT_EQ(error.full(), "early eof");
  EXPECT_EQ(error.message(), "early eof");
  // An Error built without a code holds an empty error_code, which io_kind_of maps to None.
  EXPECT_EQ(error.io_kind(), IoKind::None);
}

TEST(Error, IoKindSurvivesContextFrames) {
  struct Case {
    Error error;
    IoKind kind;
  };
  Case cases[] = {
      {Error::from_errno("recv", ECONNRESET), IoKind::ConnectionReset},
      {Error::from_errno("send", EPIPE), IoKind::BrokenPipe},
      {Error("early eof", make_error_code(IoKind::UnexpectedEof)), IoKind::UnexpectedEof},
      {Error::from_code(std::error_code(ECONNRESET, std::generic_category())), IoKind::ConnectionReset},
  };
  for (Case& c : cases) {
    c.error.context("read login start packet").context("relay").context("handle connection");
    EXPECT_EQ(c.error.io_kind(), c.kind) << c.error.full();
    EXPECT_EQ(c.error.message(), "handle connection");
  }
}

TEST(Error, ResultContextWrapsOnlyFailures) {
  Result<int> ok = 5;
  Result<int> failed = Error::from_errno("read", ECONNRESET);
  // Context on a successful Result leaves the value untouched: 5 stays 5.
  Result<int> ok_after = std::move(ok).context("outer");
  Result<int> failed_after = std::move(failed).context("outer");

  ASSERT_TRUE(ok_after.ok());
  EXPECT_EQ(*ok_after, 5);
  ASSERT_FALSE(failed_after.ok());
  EXPECT_EQ(failed_after.error().message(), "outer");
  EXPECT_EQ(failed_after.error().io_kind(), IoKind::ConnectionReset);

  Result<void> void_failed = Error("inner");
  Result<void> void_after = std::move(void_failed).context("outer");
  EXPECT_EQ(void_after.error().full(), "outer: inner");
}

}  // namespace
}  // namespace korvu
