/*
 * Exercises both variants of the control-service client: the Http variant against a loopback
 * FakeControlApi that records every request it receives, and the mock variant from configuration
 * alone. Each test builds a service with build_api_service, sets the fake's reply or a per-path
 * handler, drives the call to completion on a fresh io_context through run(), then checks both the
 * mapped result and the exact request line, headers and body the server saw. Held replies keep
 * calls in flight until release_held, which lets tests check concurrency, cancellation,
 * destruction and connection reuse through the server's request and connection counts.
 * ProxyEnvironment keeps proxy variables from redirecting loopback traffic.
 */
#include "proxy/api/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/api/client.hpp"
#include "support/fake_control_api.hpp"

namespace vardel_korvu::api {
namespace {

using korvu::testing::FakeControlApi;
using Reply = FakeControlApi::Reply;

// Eight proxy variable names in both cases; ProxyEnvironment saves, clears and later restores each
// one.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for the test (calls must stay on loopback) and restores
// them afterwards.
class ProxyEnvironment {
 public:
  // getenv returns non-null for a variable set to an empty string, so such a variable is saved and
  // restored too, not dropped.
  ProxyEnvironment() {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  // Unsetting every name first removes variables that set() added but that were absent at
  // construction; only the saved ones are then put back, overwriting.
  ~ProxyEnvironment() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Lasts for the rest of the fixture's life; the destructor clears it again.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // Holds only the variables that were set at construction, keyed by name.
  std::map<std::string, std::string> saved_;
};

// Moves the call's result into an optional the caller owns; `out` stays empty when the coroutine
// never finishes, which run() and the concurrency tests check. `out` must outlive the coroutine.
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Completion handler for co_spawn: an exception escaping a spawned coroutine is rethrown out of
// run_for on the running thread, so it fails the test rather than vanishing.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Runs one call to completion on a fresh context; every wait is bounded.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, store(std::move(task), out), rethrow);
  // The 20 s bound caps the whole call; a call still pending then leaves `out` empty.
  ioc.run_for(std::chrono::seconds(20));
  // Turns a hang into a test failure instead of returning an empty value.
  if (!out) throw std::runtime_error("call did not complete");
  return std::move(*out);
}

korvu::config::ApiConfig http_config(std::string base_url) {
  korvu::config::ApiConfig config;
  config.mode = korvu::config::ApiMode::Http;
  config.base_url = std::move(base_url);
  // 10 s stays below run()'s 20 s bound, so a call that times out on its own still completes
  // inside run().
  config.timeout_ms = 10000;
  return config;
}

JoinRequest sample_request() {
  JoinRequest request;
  // The space and '&' here, the ':' in the address and the non-ASCII é in the node key exercise
  // the query encoding checked in OpenSendsTheExactRequest: '+', %26, %3A and %C3%A9.
  request.player_name = "Steve Jobs&co";
  request.player_uuid = "dbada1bb-c3b6-3839-a50d-543d675f92fa";
  request.client_addr = "127.0.0.1:50000";
  request.client_host = "play.example.net";
  request.entry_node_key = "node é";
  request.korvu_online = 3;
  request.protocol_version = 765;
  return request;
}

class HttpApi : public ::testing::Test {
 protected:
  // Records a failed build as a non-fatal test failure with the error's full text and returns
  // null.
  std::unique_ptr<ApiService> build(korvu::config::ApiConfig config) {
    auto service = build_api_service(config);
    if (!service) {
      ADD_FAILURE() << service.error().full();
      return nullptr;
    }
    return std::move(service).value();
  }
  // The base is the server root, so endpoints land at /v2/open, /v2/traffic and /v2/closed.
  std::unique_ptr<ApiService> build() { return build(http_config(server_.url("/"))); }

  // Declared before server_, so the proxy variables are cleared before the fake server starts and
  // restored only after it has been destroyed.
  ProxyEnvironment environment_;
  FakeControlApi server_;
};

TEST_F(HttpApi, OpenSendsTheExactRequest) {
  auto config = http_config(server_.url("/api/"));
  config.bearer_token = "s3cret";
  auto service = build(config);
  // An answer carrying all three Allow fields, so each one's mapping is checked.
  server_.set_reply(Reply::of(200, R"({"data":{"host_addr":"mc.example:25565","rewrite_host_addr":"r.example:1","connect_id":"c-1"}})"));

  auto decision = run(service->open(sample_request()));
  ASSERT_TRUE(decision) << decision.error().full();
  EXPECT_EQ(std::get<Allow>(*decision), (Allow{"mc.example:25565", "r.example:1", "c-1"}));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  // Parameters follow JoinRequest's member order; a space becomes '+', and reserved and non-ASCII
  // bytes are percent-encoded as UTF-8.
  EXPECT_EQ(r.request_line,
            "GET /api/v2/open?player_name=Steve+Jobs%26co&player_uuid=dbada1bb-c3b6-3839-a50d-543d675f92fa"
            "&client_addr=127.0.0.1%3A50000&client_host=play.example.net&entry_node_key=node+%C3%A9"
            "&korvu_online=3&protocol_version=765 HTTP/1.1");
  EXPECT_EQ(r.header("accept"), "*/*");
  EXPECT_EQ(r.header_count("accept"), 1u);
  EXPECT_EQ(r.header("authorization"), "Bearer s3cret");
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(server_.port()));
  // None of these headers is sent, not even the ones an HTTP library commonly adds by default.
  for (const char* absent : {"accept-encoding", "user-agent", "content-type", "expect", "te", "upgrade"}) {
    EXPECT_FALSE(r.header(absent)) << absent;
  }
  // Three headers in all: accept, authorization and host, nothing else.
  EXPECT_EQ(r.headers.size(), 3u);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpApi, OpenWithoutOptionalFieldsStillSendsSevenParameters) {
  auto service = build();
  server_.set_reply(Reply::of(200, R"({"data":{"host_addr":"h:1"}})"));
  JoinRequest request;
  request.client_host = "h";
  request.entry_node_key = "default";
  auto decision = run(service->open(request));
  ASSERT_TRUE(decision) << decision.error().full();
  EXPECT_EQ(std::get<Allow>(*decision), (Allow{"h:1", std::nullopt, std::nullopt}));
  // Absent optionals still appear as `name=` with an empty value, and zero integers as `0`.
  EXPECT_EQ(server_.requests().at(0).query,
            "player_name=&player_uuid=&client_addr=&client_host=h&entry_node_key=default&korvu_online=0"
            "&protocol_version=0");
  // Without a bearer token the authorization header is left out entirely rather than sent empty.
  EXPECT_FALSE(server_.requests().at(0).header("authorization"));
}

TEST_F(HttpApi, TrafficPostsOneCompactMember) {
  auto config = http_config(server_.url("/"));
  config.bearer_token = "t";
  auto service = build(config);
  server_.set_reply(Reply::of(200, R"({"data":{"connections_to_end":["b","a","b"]}})"));

  // The call returns the ids exactly as listed, so the repeated "b" appears twice.
  auto ended = run(service->traffic("KRVU-1", 10, 20));
  ASSERT_TRUE(ended) << ended.error().full();
  EXPECT_EQ(*ended, (std::vector<std::string>{"b", "a", "b"}));

  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.request_line, "POST /v2/traffic HTTP/1.1");
  // One JSON object keyed by the connection id, compact with no whitespace.
  EXPECT_EQ(r.body, R"({"KRVU-1":{"send_bytes":10,"recv_bytes":20}})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header_count("content-type"), 1u);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("accept"), "*/*");
  EXPECT_EQ(r.header("authorization"), "Bearer t");
  // No `expect` header means the body goes out with the headers, without waiting for a
  // 100-continue.
  EXPECT_FALSE(r.header("expect"));
  EXPECT_FALSE(r.header("accept-encoding"));
  EXPECT_FALSE(r.header("user-agent"));
}

TEST_F(HttpApi, ClosedSendsThreeParametersAndIgnoresTheBody) {
  auto service = build();
  // A body that cannot be parsed as JSON, so success here shows the body is never read.
  server_.set_reply(Reply::of(200, "not json at all"));
  // The id's space becomes '+', and the largest uint64, 18446744073709551615, shows the full range
  // is printed in decimal.
  auto closed = run(service->closed("KRVU 9", 1, 18446744073709551615u));
  ASSERT_TRUE(closed) << closed.error().full();
  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.request_line, "GET /v2/closed?cid=KRVU+9&send=1&recv=18446744073709551615 HTTP/1.1");
  EXPECT_EQ(r.header("accept"), "*/*");
  EXPECT_TRUE(r.body.empty());

  // A 204 with no body and a 302 with no location both count as success for closed.
  server_.set_reply(Reply::of(204, ""));
  EXPECT_TRUE(run(service->closed("a", 0, 0)));
  server_.set_reply(Reply::of(302));  // a redirect without a location is the final answer
  EXPECT_TRUE(run(service->closed("a", 0, 0)));
}

struct OpenCase {
  int status;
  const char* body;
  std::optional<JoinDecision> decision;
  const char* error;  // the exact full text, or with a trailing '*' a prefix followed by a part
};

// gtest prints a parameter with this overload in failure output instead of dumping its raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.status << " " << c.body; }

class OpenStatus : public HttpApi, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenStatus, MapsStatusAndBody) {
  const OpenCase& c = GetParam();
  auto service = build();
  auto reply = Reply::of(c.status, c.body);
  // Uses the phrase from the standard table; the server's own reason phrase never reaches the
  // error.
  reply.reason = "Whatever";  // the error uses the standard phrase, not the server's
  server_.set_reply(reply);
  auto decision = run(service->open(sample_request()));
  if (c.decision) {
    ASSERT_TRUE(decision) << decision.error().full();
    EXPECT_EQ(*decision, *c.decision);
    return;
  }
  ASSERT_FALSE(decision);
  std::string expected = c.error;
  auto star = expected.find('*');
  if (star == std::string::npos) {
    // full() equal to message() means the error carries no nested cause.
    EXPECT_EQ(decision.error().full(), expected);
    EXPECT_EQ(decision.error().message(), expected);
  } else {
    // rfind(text, 0) == 0 is a starts-with test; the part after '*' must appear somewhere in the
    // message.
    EXPECT_EQ(decision.error().message().rfind(expected.substr(0, star), 0), 0u) << decision.error().full();
    EXPECT_NE(decision.error().message().find(expected.substr(star + 1)), std::string::npos)
        << decision.error().full();
  }
  // One request per call, whatever the outcome: nothing is retried.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A null connect_id maps to an absent one. 401, 403 and 503 become Deny, and other statuses get
// the standard phrase, with 299 getting "<unknown status code>". Repeated keys are rejected. A 503
// with an empty body ends in '*' with an empty part, and find("") always matches, so any decode
// cause passes.
INSTANTIATE_TEST_SUITE_P(
    Statuses, OpenStatus,
    ::testing::Values(
        OpenCase{200, R"({"data":{"host_addr":"h:1","connect_id":null}})", JoinDecision(Allow{"h:1", {}, {}}), ""},
        OpenCase{401, R"({"data":{"kick_reason":"banned"}})", JoinDecision(Deny{"banned"}), ""},
        OpenCase{403, R"({"data":{"kick_reason":""}})", JoinDecision(Deny{""}), ""},
        OpenCase{503, R"({"data":{"kick_reason":"full"}})", JoinDecision(Deny{"full"}), ""},
        OpenCase{204, "", std::nullopt, "join API returned 204 No Content"},
        OpenCase{404, R"({"data":{"kick_reason":"x"}})", std::nullopt, "join API returned 404 Not Found"},
        OpenCase{500, "", std::nullopt, "join API returned 500 Internal Server Error"},
        OpenCase{299, "", std::nullopt, "join API returned 299 <unknown status code>"},
        OpenCase{200, R"({"host_addr":"h:1"})", std::nullopt, "join api request failed: *missing field `data`"},
        OpenCase{200, R"({"data":{"host_addr":"a","host_addr":"b"}})", std::nullopt,
                 "join api request failed: *duplicate field `host_addr`"},
        OpenCase{403, R"({"data":{}})", std::nullopt, "join api request failed: *missing field `kick_reason`"},
        OpenCase{503, "", std::nullopt, "join api request failed: *"}));

struct FollowUpCase {
  const char* call;  // "traffic" or "closed"
  int status;
  const char* body;
  const char* error_part;  // nullptr: success
};

void PrintTo(const FollowUpCase& c, std::ostream* os) { *os << c.call << " " << c.status << " " << c.body; }

class FollowUpStatus : public HttpApi, public ::testing::WithParamInterface<FollowUpCase> {};

// Traffic and closed share their error shape: a fixed prefix followed by a cause that contains the
// status or decode problem.
TEST_P(FollowUpStatus, FailsOnErrorStatusesAndBadBodies) {
  const FollowUpCase& c = GetParam();
  auto service = build();
  server_.set_reply(Reply::of(c.status, c.body));
  std::optional<korvu::Error> error;
  std::string prefix;
  if (std::string(c.call) == "traffic") {
    prefix = "traffic api request failed: ";
    auto r = run(service->traffic("c", 1, 2));
    if (!r) error = r.error();
    // Every successful traffic case here returns an empty list of connections to end.
    if (r) {
      EXPECT_TRUE(r->empty());
    }
  } else {
    prefix = "closed api request failed: ";
    auto r = run(service->closed("c", 1, 2));
    if (!r) error = r.error();
  }
  if (c.error_part == nullptr) {
    // gtest evaluates the streamed text only when the check fails, and that happens only when
    // `error` holds a value.
    EXPECT_FALSE(error) << error->full();
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message().rfind(prefix, 0), 0u) << error->full();
  EXPECT_NE(error->message().find(c.error_part), std::string::npos) << error->full();
}

// A 201 succeeds like a 200. A 500 fails even with a valid body, because the status is judged
// before the body. A 599 gets "<unknown status code>", and closed with a 200 and an empty body
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FollowUpStatus,
    ::testing::Values(FollowUpCase{"traffic", 200, R"({"data":{"connections_to_end":[]}})", nullptr},
                      FollowUpCase{"traffic", 201, R"({"data":{"connections_to_end":[]}})", nullptr},
                      FollowUpCase{"traffic", 200, R"({"data":{}})", "missing field `connections_to_end`"},
                      FollowUpCase{"traffic", 500, R"({"data":{"connections_to_end":[]}})",
                                   "500 Internal Server Error"},
                      FollowUpCase{"traffic", 404, "", "404 Not Found"},
                      FollowUpCase{"closed", 404, "", "404 Not Found"},
                      FollowUpCase{"closed", 599, "", "599 <unknown status code>"},
                      FollowUpCase{"closed", 200, "", nullptr}));

// A JSON text of exactly `size` bytes: `prefix`, a padding string, `suffix`.
std::string padded_json(std::string_view prefix, std::string_view suffix, std::size_t size) {
  // The padding length is size minus the opening text and `"pad":"`, minus one for the closing
  // quote, minus the suffix, so `size` must exceed those fixed parts. With prefix "{", suffix "}"
  // and size 12: 8 bytes so far, 12-8-1-1 = 2 x's, giving {"pad":"xx"} of exactly 12 bytes.
  std::string text(prefix);
  text += "\"pad\":\"";
  text.append(size - text.size() - 1 - suffix.size(), 'x');
  text += "\"";
  text += suffix;
  return text;
}

TEST_F(HttpApi, AnswersAreReadUpToTheBodyLimitAndFailBeyondIt) {
  auto service = build();
  // A body of exactly kMaxResponseBody bytes must decode, and one byte more must fail. The error
  // text names 1048576 as the limit.
  for (std::size_t size : {kMaxResponseBody, kMaxResponseBody + 1}) {
    SCOPED_TRACE(size);
    const bool fits = size == kMaxResponseBody;
    // The padding member sits inside the top-level object beside "data", so only the byte size
    // changes and the decoded fields stay the same.
    server_.set_reply(Reply::of(200, padded_json(R"({"data":{"host_addr":"h:1"},)", "}", size)));
    auto decision = run(service->open(sample_request()));
    if (fits) {
      ASSERT_TRUE(decision) << decision.error().full();
      EXPECT_EQ(*decision, JoinDecision(Allow{"h:1", {}, {}}));
    } else {
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error().message(), "join api request failed: response body larger than 1048576 bytes");
    }
    server_.set_reply(Reply::of(200, padded_json(R"({"data":{"connections_to_end":["a"]},)", "}", size)));
    auto ends = run(service->traffic("c", 1, 2));
    if (fits) {
      ASSERT_TRUE(ends) << ends.error().full();
      EXPECT_EQ(*ends, std::vector<std::string>{"a"});
    } else {
      ASSERT_FALSE(ends);
      EXPECT_EQ(ends.error().message(), "traffic api request failed: response body larger than 1048576 bytes");
    }
    // The closed answer's body is never kept, so its size does not matter.
    server_.set_reply(Reply::of(200, std::string(size, 'x')));
    auto closed = run(service->closed("c", 1, 2));
    EXPECT_TRUE(closed) << closed.error().full();
  }
}

TEST_F(HttpApi, ServerThatNeverAnswersTimesOutWithoutRetry) {
  // A held reply never answers, so only the call's own time-out can end it.
  server_.set_reply(Reply::held());
  // 0 ms is a time-out that has already passed, not "no time-out": a call never hangs.
  for (std::uint64_t timeout_ms : {200u, 0u}) {
    auto config = http_config(server_.url("/"));
    config.timeout_ms = timeout_ms;
    auto service = build(config);
    // The server's request list keeps growing across iterations, so each iteration counts only its
    // own requests.
    std::size_t before = server_.requests().size();
    auto decision = run(service->open(sample_request()));
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().message().rfind("join api request failed: ", 0), 0u) << decision.error().full();
    // The time-out is reported as an I/O kind, not only in the message text.
    EXPECT_EQ(decision.error().io_kind(), korvu::IoKind::TimedOut) << decision.error().full();
    // At most one request: with 0 ms the call may fail before anything is sent.
    EXPECT_LE(server_.requests().size() - before, 1u);  // one attempt, no retry
  }
}

struct BaseCase {
  const char* base_path;
  const char* open_path;
};

void PrintTo(const BaseCase& c, std::ostream* os) { *os << "base path \"" << c.base_path << "\""; }

class BaseUrl : public HttpApi, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(BaseUrl, ResolvesEndpointsAsRelativeReferences) {
  auto service = build(http_config(server_.url(GetParam().base_path)));
  server_.set_reply(Reply::of(200, R"({"data":{"host_addr":"h:1"}})"));
  ASSERT_TRUE(run(service->open(sample_request())));
  EXPECT_EQ(server_.requests().at(0).path, GetParam().open_path);
}

// Endpoints resolve like "v2/open" relative to the base. Without a trailing slash the last segment
// ("/api") is replaced, and the query and fragment are dropped. A space is percent-encoded,
// backslashes act as slashes, and dot segments collapse ("/ün/./x/../" becomes "/ün/"), with ü
// encoded as %C3%BC.
INSTANTIATE_TEST_SUITE_P(Paths, BaseUrl,
                         ::testing::Values(BaseCase{"/api/", "/api/v2/open"}, BaseCase{"/api", "/v2/open"},
                                           BaseCase{"", "/v2/open"}, BaseCase{"/a/b/?q=1#frag", "/a/b/v2/open"},
                                           BaseCase{"/my api/", "/my%20api/v2/open"},
                                           BaseCase{"\\api\\", "/api/v2/open"},
                                           BaseCase{"/\u00fcn/./x/../", "/%C3%BCn/v2/open"}));

TEST_F(HttpApi, ReusesOneConnectionForSequentialCalls) {
  auto service = build();
  // Answers by path so all three endpoints succeed on one server.
  server_.set_handler([](const FakeControlApi::Request& r) {
    if (r.path == "/v2/open") return Reply::of(200, R"({"data":{"host_addr":"h:1"}})");
    if (r.path == "/v2/traffic") return Reply::of(200, R"({"data":{"connections_to_end":[]}})");
    return Reply::of(200, "");
  });
  ASSERT_TRUE(run(service->open(sample_request())));
  ASSERT_TRUE(run(service->traffic("c", 1, 1)));
  ASSERT_TRUE(run(service->closed("c", 1, 1)));
  ASSERT_TRUE(run(service->open(sample_request())));
  EXPECT_EQ(server_.requests().size(), 4u);
  // Four sequential calls over three endpoints used a single accepted connection, so each call
  // returned it to the pool for the next one.
  EXPECT_EQ(server_.connections_accepted(), 1u);
}

TEST_F(HttpApi, ConcurrentCallsAreInFlightTogetherAndKeepTheirConnections) {
  auto service = build();
  server_.set_reply(Reply::held());
  constexpr std::size_t kCalls = 8;
  // The second round finds the first round's connections idle in the pool.
  for (std::size_t round = 1; round <= 2; ++round) {
    boost::asio::io_context ioc;
    std::vector<std::optional<korvu::Result<JoinDecision>>> results(kCalls);
    for (auto& result : results) {
      // Each call runs on its own strand of one context, so all eight are started before any
      // answer comes back.
      boost::asio::co_spawn(boost::asio::make_strand(ioc), store(service->open(sample_request()), result), rethrow);
    }
    std::thread runner([&ioc] { ioc.run_for(std::chrono::seconds(20)); });
    // Every request reaches the server while none has been answered.
    bool all_arrived = server_.wait_for_requests(round * kCalls + (round - 1));
    // Answers every held request at once with the same reply.
    server_.release_held(Reply::of(200, R"({"data":{"host_addr":"h:1"}})"));
    runner.join();
    // Asserted only after join, so the runner thread is always joined even when this fails.
    ASSERT_TRUE(all_arrived);
    for (auto& result : results) {
      ASSERT_TRUE(result);
      EXPECT_TRUE(*result) << result->error().full();
    }
    // A quiet spell with one call at a time keeps the idle connections too.
    server_.set_reply(Reply::of(200, R"({"data":{"host_addr":"h:1"}})"));
    // A lone call between rounds; afterwards the reply is held again for round 2.
    ASSERT_TRUE(run(service->open(sample_request())));
    server_.set_reply(Reply::held());
  }
  // Eight connections across both rounds and both lone calls: the pool kept and reused every one.
  EXPECT_EQ(server_.connections_accepted(), kCalls);
}

TEST_F(HttpApi, CancelledCallDropsItsRequest) {
  // The call's own time-out lies beyond every wait here: only cancellation ends it.
  auto config = http_config(server_.url("/"));
  // 600 s sits far beyond the 20 s deadline timer and run_for bound, so only cancellation can end
  // the call.
  config.timeout_ms = 600000;
  auto service = build(config);
  server_.set_reply(Reply::held());
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context ioc;
  boost::asio::steady_timer deadline(ioc, std::chrono::seconds(20));
  auto raced = [&]() -> boost::asio::awaitable<std::size_t> {
    // The || operator waits for the first of the two to finish and cancels the other; the result's
    // index says which one won.
    auto first = co_await (service->open(sample_request()) ||
                           deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return first.index();
  };
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(ioc, store(raced(), winner), rethrow);
  std::thread runner([&ioc] { ioc.run_for(std::chrono::seconds(20)); });
  // The deadline passes once the request is in flight.
  bool arrived = server_.wait_for_requests(1);
  // Cancelling the timer on the context's own thread completes its wait with an error code, which
  // as_tuple delivers as a value, so the timer branch wins and the open call is cancelled.
  boost::asio::post(ioc, [&deadline] { deadline.cancel(); });
  runner.join();
  ASSERT_TRUE(arrived);
  // Index 1 is the timer: the cancelled open produced no result.
  ASSERT_EQ(winner, 1u);
  // The server sees the cancelled request's connection closed instead of kept for reuse.
  EXPECT_TRUE(server_.wait_for_closed_connections(1));

  // The service still works after a cancelled call, now on a new connection.
  server_.set_reply(Reply::of(200, R"({"data":{"host_addr":"h:1"}})"));
  EXPECT_TRUE(run(service->open(sample_request())));
}

TEST_F(HttpApi, ContextDestroyedWithACallInFlight) {
  auto service = build();
  server_.set_reply(Reply::held());
  {
    std::optional<korvu::Result<JoinDecision>> result;
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, store(service->open(sample_request()), result), rethrow);
    std::thread runner([&ioc] { ioc.run_for(std::chrono::seconds(20)); });
    bool arrived = server_.wait_for_requests(1);
    // Stopping makes run_for return with the call's coroutine still suspended; the coroutine is
    // destroyed with `ioc` at the end of the block.
    ioc.stop();
    runner.join();
    ASSERT_TRUE(arrived);
    // The coroutine waiting on the call is destroyed with the context, never resumed.
  }
  // Answers the held request after its awaiting coroutine is gone, then destroys the service.
  server_.release_held(Reply::of(200, R"({"data":{"host_addr":"h:1"}})"));
  service.reset();  // joins the client thread
}

TEST(HttpClientLifetime, DestructionFailsCallsStillInFlight) {
  ProxyEnvironment environment;
  FakeControlApi server;
  server.set_reply(Reply::held());
  // A client with one fixed header line and a 20 s time-out, used directly without the service.
  auto client = HttpClient::create({{"accept: */*"}, std::chrono::seconds(20)});
  ASSERT_TRUE(client) << client.error().full();
  HttpRequest request;
  request.url = server.url("/x");
  boost::asio::io_context ioc;
  std::optional<korvu::Result<HttpResponse>> result;
  boost::asio::co_spawn(ioc, store((*client)->perform(request), result), rethrow);
  std::thread runner([&ioc] { ioc.run_for(std::chrono::seconds(20)); });
  bool arrived = server.wait_for_requests(1);
  // Destroys the client while the request is still held by the server.
  client->reset();
  runner.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The in-flight call still completes, on the caller's context, with a shutdown error instead of
  // never resuming.
  EXPECT_EQ(result->error().message(), "HTTP client shut down");
}

TEST_F(HttpApi, FollowsRedirectsUpToTen) {
  auto service = build();
  server_.set_handler([](const FakeControlApi::Request& r) {
    // A relative location carrying its own query.
    if (r.path == "/v2/open") return Reply::of(302, "", {{"location", "/moved/v2/open?x=1"}});
    return Reply::of(200, R"({"data":{"host_addr":"moved:1"}})");
  });
  auto moved = run(service->open(sample_request()));
  ASSERT_TRUE(moved) << moved.error().full();
  EXPECT_EQ(std::get<Allow>(*moved).host_addr, "moved:1");
  // The redirected request uses the location exactly as given, including its query; the original
  // query is not carried over.
  EXPECT_EQ(server_.requests().at(1).target, "/moved/v2/open?x=1");

  // A location that leads back to a redirect on every hop.
  server_.set_reply(Reply::of(302, "", {{"location", "/loop"}}));
  std::size_t before = server_.requests().size();
  auto looped = run(service->open(sample_request()));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message().rfind("join api request failed: ", 0), 0u) << looped.error().full();
  // Eleven requests: the first plus ten followed redirects, after which the call fails.
  EXPECT_EQ(server_.requests().size() - before, 11u);
}

TEST_F(HttpApi, UpperCaseHttpProxyIsHonouredAndNoProxyBypassesIt) {
  // The control host's .invalid name cannot resolve, so success shows the request went through the
  // proxy set here, which is the fake server.
  environment_.set("HTTP_PROXY", server_.url(""));
  auto service = build(http_config("http://control.invalid/api/"));
  server_.set_reply(Reply::of(200, R"({"data":{"host_addr":"h:1"}})"));
  auto proxied = run(service->open(sample_request()));
  ASSERT_TRUE(proxied) << proxied.error().full();
  // Through a proxy the request line carries the absolute URL instead of a path.
  EXPECT_EQ(server_.requests().at(0).target.rfind("http://control.invalid/api/v2/open?player_name=", 0), 0u)
      << server_.requests().at(0).target;

  // A dead proxy that NO_PROXY keeps the loopback service away from.
  FakeControlApi direct;
  direct.set_reply(Reply::of(200, R"({"data":{"host_addr":"h:2"}})"));
  environment_.set("HTTP_PROXY", "http://127.0.0.1:1");
  environment_.set("NO_PROXY", "127.0.0.1");
  auto bypassing = build(http_config(direct.url("/")));
  auto decision = run(bypassing->open(sample_request()));
  ASSERT_TRUE(decision) << decision.error().full();
  EXPECT_EQ(direct.requests().at(0).target.rfind("/v2/open?", 0), 0u);
}

TEST_F(HttpApi, HttpsUsesTheCertificateBundleFromSslCertFile) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("SSL_CERT_FILE", "/nonexistent/korvu-test-ca.pem", 1);
  // The variable is restored right after the build, yet the error below still names this path, so
  // the bundle location is taken at build time.
  auto service = build(http_config("https://127.0.0.1:" + std::to_string(server_.port()) + "/"));
  if (previous) {
    ::setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  auto decision = run(service->open(sample_request()));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().message().rfind("join api request failed: ", 0), 0u);
  EXPECT_NE(decision.error().message().find("/nonexistent/korvu-test-ca.pem"), std::string::npos)
      << decision.error().full();
}

// Cases are checked in the listed order. A bad token fails even without a base URL, so the token
// is checked first. Newline, 0x7f and 0x01 are rejected; a missing, non-URL or relative base URL
// fails after the token check.
TEST(ApiBuild, FailsWithTheFirstProblemInOrder) {
  struct Case {
    std::optional<std::string> base_url;
    std::optional<std::string> bearer_token;
    const char* error_prefix;
  };
  const Case cases[] = {
      {std::nullopt, "bad\ntoken", "invalid api.bearer_token header: "},
      {"http://h/", std::string("x\x7f"), "invalid api.bearer_token header: "},
      {"http://h/", std::string("\x01"), "invalid api.bearer_token header: "},
      {std::nullopt, "ok", "http api requires api.base_url"},
      {"not a url", std::nullopt, "invalid api.base_url: "},
      {"/relative/", std::nullopt, "invalid api.base_url: "},
  };
  for (const Case& c : cases) {
    korvu::config::ApiConfig config;
    config.mode = korvu::config::ApiMode::Http;
    config.base_url = c.base_url;
    config.bearer_token = c.bearer_token;
    auto built = build_api_service(config);
    ASSERT_FALSE(built) << c.error_prefix;
    EXPECT_EQ(built.error().message().rfind(c.error_prefix, 0), 0u) << built.error().full();
  }
  korvu::config::ApiConfig fine = http_config("https://control.example/api/");
  // An empty token, a tab and bytes 0x80 and 0xff are all accepted in the token.
  for (const char* token : {"", "tab\tand \x80\xff high bytes"}) {
    fine.bearer_token = token;
    auto built = build_api_service(fine);
    ASSERT_TRUE(built) << built.error().full();
    EXPECT_FALSE((*built)->is_mock());
  }
}

TEST(MockApi, NumbersAllowedJoinsInOrder) {
  korvu::config::ApiConfig config;
  config.mock_connection_id_prefix = "P";
  config.mock_target_addr = "10.0.0.1:25565";
  config.mock_rewrite_addr = "lobby:25565";
  // The mode is left at its default, and is_mock() confirms that the default builds the mock
  // variant.
  auto service = *build_api_service(config);
  EXPECT_TRUE(service->is_mock());
  for (int n = 1; n <= 3; ++n) {
    auto decision = run(service->open(JoinRequest{}));
    ASSERT_TRUE(decision);
    // Ids count 1, 2, 3 in allocation order, each joined to the configured prefix by '-'.
    EXPECT_EQ(std::get<Allow>(*decision), (Allow{"10.0.0.1:25565", "lobby:25565", "P-" + std::to_string(n)}));
  }
  auto ended = run(service->traffic("P-1", 1, 1));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->empty());
  EXPECT_TRUE(run(service->closed("P-1", 1, 1)));

  korvu::config::ApiConfig defaults;
  auto first = run((*build_api_service(defaults))->open(JoinRequest{}));
  EXPECT_EQ(std::get<Allow>(*first), (Allow{"127.0.0.1:25565", std::nullopt, "KRVU-1"}));
}

TEST(MockApi, KickReasonDeniesEveryJoinEvenWhenEmpty) {
  korvu::config::ApiConfig config;
  // Setting a kick reason, even an empty one, turns every join into a denial; what counts is that
  // it is set, not its text.
  config.mock_kick_reason = "";
  auto service = *build_api_service(config);
  for (int i = 0; i < 2; ++i) {
    auto decision = run(service->open(JoinRequest{}));
    ASSERT_TRUE(decision);
    EXPECT_EQ(std::get<Deny>(*decision), Deny{""});
  }
}

TEST(MockApi, ConcurrentJoinsGetDistinctIds) {
  korvu::config::ApiConfig config;
  auto service = *build_api_service(config);
  // 200 joins spread over four threads and separate strands, so ids are allocated concurrently.
  constexpr int kJoins = 200;
  boost::asio::io_context ioc;
  std::vector<std::optional<korvu::Result<JoinDecision>>> results(kJoins);
  for (auto& result : results) {
    boost::asio::co_spawn(boost::asio::make_strand(ioc), store(service->open(JoinRequest{}), result), rethrow);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run_for(std::chrono::seconds(20)); });
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (auto& result : results) ids.insert(*std::get<Allow>(result->value()).connect_id);
  // No id is handed out twice, and both ends of the expected range appear.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kJoins));
  EXPECT_TRUE(ids.contains("KRVU-1"));
  EXPECT_TRUE(ids.contains("KRVU-200"));
}

}  // namespace
}  // namespace vardel_korvu::api
