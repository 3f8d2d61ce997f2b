// The join hooks against a scripted API service: what is asked, what comes back,
// and the log lines of each decision.

#include "proxy/hooks.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "korvu/metrics/metrics.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using korvu::connection::JoinAllowed;
using korvu::connection::JoinCheck;
using korvu::connection::JoinDenied;
using korvu::connection::JoinOutcome;
using vardel_korvu::api::Allow;
using vardel_korvu::api::Deny;
using vardel_korvu::api::JoinDecision;
using vardel_korvu::api::JoinRequest;

// Stands in for the control service: open records each request and returns a fixed answer, while
// traffic and closed do nothing and succeed.
class ScriptedApi : public vardel_korvu::api::ApiService {
 public:
  explicit ScriptedApi(Result<JoinDecision> answer) : answer_(std::move(answer)) {}

  // Each request is stored by value, so a test can inspect what check_join sent after the
  // coroutine has finished.
  asio::awaitable<Result<JoinDecision>> open(JoinRequest request) override {
    requests.push_back(std::move(request));
    // The stored answer is copied out, so a second call would get the same answer.
    co_return answer_;
  }
  asio::awaitable<Result<std::vector<std::string>>> traffic(std::string, std::uint64_t, std::uint64_t) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<Result<void>> closed(std::string, std::uint64_t, std::uint64_t) override {
    co_return Result<void>();
  }
  bool is_mock() const noexcept override { return false; }

  std::vector<JoinRequest> requests;

 private:
  Result<JoinDecision> answer_;
};

// Moves the coroutine's result into an optional owned by the caller; out must outlive the
// io_context run, which holds in check below.
asio::awaitable<void> store(asio::awaitable<Result<JoinOutcome>> op, std::optional<Result<JoinOutcome>>& out) {
  out.emplace(co_await std::move(op));
}

class HooksTest : public ::testing::Test {
 protected:
  // Runs check_join against an API that answers `answer`.
  Result<JoinOutcome> check(Result<JoinDecision> answer, JoinCheck input = sample()) {
    // A fresh API object on each call replaces the previous one, so api_->requests holds only this
    // check's request.
    api_ = std::make_shared<ScriptedApi>(std::move(answer));
    // The context is local, but check_join only borrows it, and ioc.run() below drives the
    // coroutine to completion before the context goes away.
    const vardel_korvu::proxy::JoinHookContext context{"node-a", *api_};
    std::optional<Result<JoinOutcome>> out;
    asio::io_context ioc;
    asio::co_spawn(ioc, store(vardel_korvu::proxy::check_join(span_, std::move(input), context), out),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    ioc.run();
    // out stays empty only if the coroutine never finished; the fallback error keeps the return
    // value well-formed in that case.
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : Result<JoinOutcome>(Error("did not complete"));
  }

  static JoinCheck sample() {
    JoinCheck c;
    c.player_name = "Steve";
    c.player_uuid = "5627dd98-e6be-3c21-b8a8-e92344183641";
    c.peer_addr = tcp::endpoint(asio::ip::make_address("203.0.113.7"), 50123);
    // The explicit length of 22 keeps the NUL separators, so the test can check that they reach
    // the request unchanged.
    c.client_host = std::string("play.example.com\0FML3\0", 22);
    c.protocol_version = 765;
    c.login_start_bytes = 25;
    c.online_count = 4;
    return c;
  }

  // Collects the log lines emitted during check, for the find and with_message lookups in the
  // tests.
  korvu::testing::LogCapture logs_;
  korvu::log::Span span_ = korvu::log::Span::create("connection", {{"connection_id", {}}});
  std::shared_ptr<ScriptedApi> api_;
};

TEST_F(HooksTest, AllowedJoinAsksWithEveryFieldAndParsesBothAddresses) {
  // An IPv4 target with a named rewrite host and a connection id, so every member of JoinAllowed
  // is filled.
  Result<JoinOutcome> outcome = check(JoinDecision(Allow{"10.0.0.5:25566", "mc.internal:25577", "KRVU-9"}));
  ASSERT_TRUE(outcome.ok()) << outcome.error().full();
  const auto* allowed = std::get_if<JoinAllowed>(&*outcome);
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(allowed->target_addr.host(), "10.0.0.5");
  EXPECT_EQ(allowed->target_addr.port(), 25566);
  ASSERT_TRUE(allowed->rewrite_addr.has_value());
  EXPECT_EQ(allowed->rewrite_addr->host(), "mc.internal");
  EXPECT_EQ(allowed->rewrite_addr->port(), 25577);
  EXPECT_EQ(allowed->connection_id, "KRVU-9");

  // One check makes exactly one open call.
  ASSERT_EQ(api_->requests.size(), 1u);
  const JoinRequest& sent = api_->requests[0];
  EXPECT_EQ(sent.player_name, "Steve");
  EXPECT_EQ(sent.player_uuid, "5627dd98-e6be-3c21-b8a8-e92344183641");
  EXPECT_EQ(sent.client_addr, "203.0.113.7:50123");
  EXPECT_EQ(sent.client_host, std::string("play.example.com\0FML3\0", 22));  // exactly as received
  EXPECT_EQ(sent.entry_node_key, "node-a");
  EXPECT_EQ(sent.korvu_online, 4);
  EXPECT_EQ(sent.protocol_version, 765);

  auto hello = logs_.find("[CONNECT/LOGIN] parsed login hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->target, "vardel_korvu::proxy::hooks");
  EXPECT_EQ(hello->level, korvu::log::Level::Trace);
  EXPECT_EQ(hello->field("player_name"), "Steve");
  EXPECT_EQ(hello->field("login_start_bytes"), "25");
  auto allowed_line = logs_.find("[CONNECT/LOGIN] API allowed player join");
  ASSERT_TRUE(allowed_line.has_value());
  EXPECT_EQ(allowed_line->level, korvu::log::Level::Info);
  EXPECT_EQ(allowed_line->field("target_addr"), "10.0.0.5:25566");
  EXPECT_EQ(allowed_line->field("rewrite_addr"), "mc.internal:25577");
}

TEST_F(HooksTest, PeerAddressTextForEachFamilyAndWithoutPeer) {
  struct Case {
    const char* name;
    std::optional<tcp::endpoint> peer;
    std::optional<std::string> client_addr;
  };
  // The IPv6 peer is written in brackets, so the colon before the port is unambiguous.
  const Case cases[] = {
      {"IPv4", tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5555), "127.0.0.1:5555"},
      {"IPv6", tcp::endpoint(asio::ip::make_address("2001:db8::1"), 5555), "[2001:db8::1]:5555"},
      {"no peer", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinCheck input = sample();
    input.peer_addr = c.peer;
    Result<JoinOutcome> outcome = check(JoinDecision(Allow{"127.0.0.1:25565", std::nullopt, std::nullopt}), input);
    ASSERT_TRUE(outcome.ok()) << outcome.error().full();
    // A missing peer still leads to an open call, and client_addr stays unset.
    ASSERT_EQ(api_->requests.size(), 1u);  // the check still happens without a peer
    EXPECT_EQ(api_->requests[0].client_addr, c.client_addr);
  }
}

TEST_F(HooksTest, AllowWithoutRewriteOrConnectionId) {
  Result<JoinOutcome> outcome = check(JoinDecision(Allow{"[::1]:25565", std::nullopt, std::nullopt}));
  ASSERT_TRUE(outcome.ok()) << outcome.error().full();
  const auto& allowed = std::get<JoinAllowed>(*outcome);
  EXPECT_EQ(allowed.target_addr.host(), "::1");
  EXPECT_EQ(allowed.target_addr.text(), "[::1]:25565");
  EXPECT_FALSE(allowed.rewrite_addr.has_value());
  EXPECT_FALSE(allowed.connection_id.has_value());
  // With no rewrite, the log field is absent rather than an empty string.
  EXPECT_EQ(logs_.find("[CONNECT/LOGIN] API allowed player join")->field("rewrite_addr"), std::nullopt);
}

TEST_F(HooksTest, DenialCarriesTheKickReasonUnchanged) {
  // The empty reason shows that an empty kick reason is passed on as is, not replaced.
  for (const std::string reason : {"server is full", ""}) {
    SCOPED_TRACE(reason);
    // Cleared for each case, so the one-line count covers only this case's check.
    logs_.clear();
    Result<JoinOutcome> outcome = check(JoinDecision(Deny{reason}));
    ASSERT_TRUE(outcome.ok()) << outcome.error().full();
    ASSERT_TRUE(std::holds_alternative<JoinDenied>(*outcome));
    EXPECT_EQ(std::get<JoinDenied>(*outcome).kick_reason, reason);
    auto denied = logs_.with_message("[CONNECT/LOGIN] API denied player join");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].level, korvu::log::Level::Info);
    EXPECT_EQ(denied[0].field("kick_reason"), reason);
    EXPECT_FALSE(logs_.find("[CONNECT/LOGIN] API allowed player join"));
  }
}

TEST_F(HooksTest, ApiErrorIsReturnedUnchangedWithoutADecisionLine) {
  // An Error converts into Result<JoinDecision>, so the scripted API fails instead of deciding.
  Result<JoinOutcome> outcome = check(Error("join API returned 500 Internal Server Error"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().full(), "join API returned 500 Internal Server Error");
  EXPECT_FALSE(logs_.find("[CONNECT/LOGIN] API allowed player join"));
  EXPECT_FALSE(logs_.find("[CONNECT/LOGIN] API denied player join"));
}

TEST_F(HooksTest, UnparsableAddressesFailWithTheirContext) {
  struct Case {
    const char* name;
    Allow allow;
    std::string full;
  };
  // Each case fails at a different parser call, and the expected text shows the context prefix
  // wrapped around the parser's own message; port 70000 is above the 16-bit maximum of 65535.
  const Case cases[] = {
      {"target without port", Allow{"mc.example.com", std::nullopt, "KRVU-1"},
       "parse login target address: invalid runtime address format: mc.example.com (expected host:port or "
       "[ipv6]:port)"},
      {"rewrite port out of range", Allow{"127.0.0.1:25565", "mc.internal:70000", "KRVU-1"},
       "parse login rewrite address: invalid runtime address port: mc.internal:70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    Result<JoinOutcome> outcome = check(JoinDecision(c.allow));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().full(), c.full);
    // The decision was logged before the address was looked at.
    EXPECT_TRUE(logs_.find("[CONNECT/LOGIN] API allowed player join"));
  }
}

// Covers every return path of check_join, including both address failures, which count as control
// API errors rather than denials.
TEST_F(HooksTest, EachDecisionCountsOneLoginByResult) {
  using korvu::metrics::LoginResult;
  struct Case {
    const char* name;
    Result<JoinDecision> answer;
    LoginResult counted;
  };
  const Case cases[] = {
      {"allowed", JoinDecision(Allow{"127.0.0.1:25565", std::nullopt, "KRVU-1"}), LoginResult::Admitted},
      {"denied", JoinDecision(Deny{"full"}), LoginResult::Denied},
      {"control API failed", Error("join api request failed: timed out"), LoginResult::ControlApiError},
      {"unusable target", JoinDecision(Allow{"no-port", std::nullopt, std::nullopt}), LoginResult::ControlApiError},
      {"unusable rewrite", JoinDecision(Allow{"127.0.0.1:1", "x:99999", std::nullopt}), LoginResult::ControlApiError},
  };
  // The metrics are process-wide, so each case compares counters before and after its check
  // instead of reading absolute values.
  auto& logins = korvu::metrics::metrics().logins;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t before[korvu::metrics::kLoginResults];
    for (std::size_t i = 0; i < korvu::metrics::kLoginResults; ++i) before[i] = logins.cells()[i].value();
    (void)check(c.answer);
    for (std::size_t i = 0; i < korvu::metrics::kLoginResults; ++i) {
      // Exactly the expected cell rises by one and every other cell stays the same, so no path
      // counts twice or counts under the wrong result.
      const bool counted = i == static_cast<std::size_t>(c.counted);
      EXPECT_EQ(logins.cells()[i].value() - before[i], counted ? 1u : 0u) << i;
    }
  }
}

TEST(EntryNodeKey, DefaultsWhenUnset) {
  // A default-constructed config leaves entry_node_key unset.
  korvu::config::ApiConfig config;
  EXPECT_EQ(vardel_korvu::proxy::entry_node_key_of(config), "default");
  config.entry_node_key = "eu-1";
  EXPECT_EQ(vardel_korvu::proxy::entry_node_key_of(config), "eu-1");
}

}  // namespace
