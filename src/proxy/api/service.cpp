/*
 * Builds the control-API service from configuration. Mock mode answers every call locally. HTTP
 * mode turns open, traffic and closed into requests against three endpoints resolved from
 * api.base_url. Each HTTP request goes through perform_counted for metrics. A transport failure
 * then gets the call's prefix, the status decides success or denial, and wire helpers decode the
 * body.
 */
#include "proxy/api/service.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "korvu/metrics/metrics.hpp"
#include "proxy/api/client.hpp"
#include "proxy/api/url.hpp"
#include "proxy/api/wire.hpp"

namespace vardel_korvu::api {
namespace {

// The prefixed messages are single texts ("join api request failed: <cause>"), so the
// whole of them shows wherever only the outermost message is logged. The cause's
// error code (a time-out, say) stays inspectable.
korvu::Error prefixed(std::string_view prefix, const korvu::Error& cause) {
  return korvu::Error(fmt::format("{}{}", prefix, cause.full()), cause.code());
}

// The prefix and the cause's full text are joined into one message, and the cause's error code is
// kept, so a decoder failure still carries its code.
korvu::Error body_error(std::string_view prefix, const korvu::Error& cause) {
  return korvu::Error(fmt::format("{}error decoding response body: {}", prefix, cause.full()), cause.code());
}

korvu::Error status_error(std::string_view prefix, const HttpResponse& response) {
  return korvu::Error(fmt::format("{}HTTP status {} for url ({})", prefix, status_text(response.status), response.url));
}

// Statuses outside 400-599, such as 204 or a 3xx that was not followed, count as success for
// traffic and closed.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

// One request to the control service, counted by endpoint and status class ("error"
// when no response came) with its latency, whatever the caller makes of the answer.
boost::asio::awaitable<korvu::Result<HttpResponse>> perform_counted(HttpClient& client, HttpRequest request,
                                                                    korvu::metrics::ApiEndpoint endpoint) {
  // The latency covers the whole perform, including time queued for the client thread. It is
  // recorded for failed requests too.
  const auto started = std::chrono::steady_clock::now();
  auto response = co_await client.perform(std::move(request));
  auto& m = korvu::metrics::metrics();
  m.api_latency_of(endpoint).observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  m.api_requests.at(endpoint, response ? korvu::metrics::status_class_of(response->status)
                                       : korvu::metrics::StatusClass::Failed)
      .inc();
  co_return response;
}

class MockApiService final : public ApiService {
 public:
  // Copies the configured values, so the service does not depend on the config object's lifetime.
  explicit MockApiService(const korvu::config::ApiConfig& config)
      : target_addr_(config.mock_target_addr),
        rewrite_addr_(config.mock_rewrite_addr),
        connection_id_prefix_(config.mock_connection_id_prefix),
        kick_reason_(config.mock_kick_reason) {}

  // A configured kick reason denies every join. Otherwise ids count from 1: prefix "mock" gives
  // "mock-1", then "mock-2". Relaxed ordering is enough because only uniqueness matters.
  boost::asio::awaitable<korvu::Result<JoinDecision>> open(JoinRequest) override {
    if (kick_reason_) co_return JoinDecision(Deny{*kick_reason_});
    std::uint64_t n = issued_.fetch_add(1, std::memory_order_relaxed) + 1;
    co_return JoinDecision(Allow{target_addr_, rewrite_addr_, fmt::format("{}-{}", connection_id_prefix_, n)});
  }

  // Never asks for any connection to be ended.
  boost::asio::awaitable<korvu::Result<std::vector<std::string>>> traffic(std::string, std::uint64_t,
                                                                          std::uint64_t) override {
    co_return std::vector<std::string>{};
  }

  boost::asio::awaitable<korvu::Result<void>> closed(std::string, std::uint64_t, std::uint64_t) override {
    co_return korvu::Result<void>{};
  }

  bool is_mock() const noexcept override { return true; }

 private:
  const std::string target_addr_;
  const std::optional<std::string> rewrite_addr_;
  const std::string connection_id_prefix_;
  const std::optional<std::string> kick_reason_;
  std::atomic<std::uint64_t> issued_{0};  // advances on Allow only
};

struct Endpoints {
  std::string open;
  std::string traffic;
  std::string closed;
};

class HttpApiService final : public ApiService {
 public:
  HttpApiService(std::unique_ptr<HttpClient> client, Endpoints endpoints)
      : client_(std::move(client)), endpoints_(std::move(endpoints)) {}

  // Only 200 allows the join. 401, 403 and 503 carry a deny body with the kick reason. Any other
  // status, other 2xx codes included, is an error.
  boost::asio::awaitable<korvu::Result<JoinDecision>> open(JoinRequest request) override {
    static constexpr std::string_view kFailed = "join api request failed: ";
    HttpRequest http;
    http.url = with_query(endpoints_.open, open_query(request));
    auto response = co_await perform_counted(*client_, std::move(http), korvu::metrics::ApiEndpoint::Open);
    if (!response) co_return prefixed(kFailed, response.error());
    switch (response->status) {
      case 200: {
        auto decoded = decode_join_ok_response(response->body);
        if (!decoded) co_return body_error(kFailed, decoded.error());
        JoinOkData& data = decoded->data;
        co_return JoinDecision(
            Allow{std::move(data.host_addr), std::move(data.rewrite_host_addr), std::move(data.connect_id)});
      }
      case 401:
      case 403:
      case 503: {
        auto decoded = decode_join_deny_response(response->body);
        if (!decoded) co_return body_error(kFailed, decoded.error());
        co_return JoinDecision(Deny{std::move(decoded->data.kick_reason)});
      }
      default:
        // This error has no kFailed prefix, unlike the transport and decoding errors above.
        co_return korvu::Error(fmt::format("join API returned {}", status_text(response->status)));
    }
  }

  // Posts the byte counts as JSON and returns the ids of the connections the service wants ended.
  boost::asio::awaitable<korvu::Result<std::vector<std::string>>> traffic(std::string connection_id,
                                                                          std::uint64_t send_bytes,
                                                                          std::uint64_t recv_bytes) override {
    static constexpr std::string_view kFailed = "traffic api request failed: ";
    HttpRequest http;
    http.method = HttpRequest::Method::Post;
    http.url = endpoints_.traffic;
    // "Expect:" only keeps libcurl from adding its own Expect header; it is not sent.
    http.headers = {"content-type: application/json", "Expect:"};
    http.body = traffic_body(connection_id, send_bytes, recv_bytes);
    auto response = co_await perform_counted(*client_, std::move(http), korvu::metrics::ApiEndpoint::Traffic);
    if (!response) co_return prefixed(kFailed, response.error());
    if (is_error_status(response->status)) co_return status_error(kFailed, *response);
    auto decoded = decode_traffic_response(response->body);
    if (!decoded) co_return body_error(kFailed, decoded.error());
    co_return std::move(decoded->data.connections_to_end);
  }

  // The body is discarded, so it is neither size-limited nor decoded, and only the status decides
  // the result.
  boost::asio::awaitable<korvu::Result<void>> closed(std::string connection_id, std::uint64_t send_bytes,
                                                     std::uint64_t recv_bytes) override {
    static constexpr std::string_view kFailed = "closed api request failed: ";
    HttpRequest http;
    http.url = with_query(endpoints_.closed, closed_query(connection_id, send_bytes, recv_bytes));
    http.discard_body = true;
    auto response = co_await perform_counted(*client_, std::move(http), korvu::metrics::ApiEndpoint::Closed);
    if (!response) co_return prefixed(kFailed, response.error());
    if (is_error_status(response->status)) co_return status_error(kFailed, *response);
    co_return korvu::Result<void>{};
  }

  bool is_mock() const noexcept override { return false; }

 private:
  const std::unique_ptr<HttpClient> client_;
  const Endpoints endpoints_;
};

// Header values may hold a tab and the bytes 32-126 and 128-255; anything else would
// end or corrupt the header line.
bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte == 127)) return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

korvu::Error url_error(std::string_view prefix, CURLUcode code) {
  return korvu::Error(fmt::format("{}{}", prefix, curl_url_strerror(code)));
}

// The endpoint for `reference`, resolved against the base as a relative reference:
// a base path "/api/" gives "/api/v2/open", "/api" gives "/v2/open"; the base's query
// and fragment are dropped.
korvu::Result<std::string> resolve(CURLU* base, const char* reference, std::string_view error_prefix) {
  UrlHandle url(curl_url_dup(base));
  if (!url) return korvu::Error(fmt::format("{}out of memory", error_prefix));
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, reference, CURLU_NON_SUPPORT_SCHEME); code != CURLUE_OK) {
    return url_error(error_prefix, code);
  }
  char* text = nullptr;
  if (CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK) {
    return url_error(error_prefix, code);
  }
  // The text from curl_url_get is copied and then released with curl_free.
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

// The client is created before base_url is checked. If base_url is missing or invalid, the client
// is destroyed on return and its thread is joined.
korvu::Result<std::unique_ptr<ApiService>> build_http(const korvu::config::ApiConfig& config) {
  HttpClient::Options options;
  options.default_headers.push_back("accept: */*");
  if (config.bearer_token) {
    std::string value = "Bearer " + *config.bearer_token;
    if (!is_valid_header_value(value)) {
      return korvu::Error("invalid api.bearer_token header: failed to parse header value");
    }
    options.default_headers.push_back("authorization: " + value);
  }
  // config.timeout_ms is unsigned 64-bit. Values beyond milliseconds::max are capped there, and
  // create later caps them again to fit a long.
  options.timeout = std::chrono::milliseconds(
      config.timeout_ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())
          ? std::chrono::milliseconds::max().count()
          : static_cast<std::chrono::milliseconds::rep>(config.timeout_ms));
  auto client = HttpClient::create(std::move(options));
  if (!client) return prefixed("failed to build the HTTP client: ", client.error());

  if (!config.base_url) return korvu::Error("http api requires api.base_url");
  // http and https base URLs are handled by the url helpers. All three endpoints come from the
  // same base with the relative references "v2/open", "v2/traffic" and "v2/closed".
  if (is_http_url(*config.base_url)) {
    auto base = parse_http_url(*config.base_url);
    if (!base) return korvu::Error("invalid api.base_url: " + base.error().message());
    Endpoints endpoints;
    endpoints.open = resolve_relative_path(*base, "v2/open").href();
    endpoints.traffic = resolve_relative_path(*base, "v2/traffic").href();
    endpoints.closed = resolve_relative_path(*base, "v2/closed").href();
    return std::unique_ptr<ApiService>(std::make_unique<HttpApiService>(std::move(*client), std::move(endpoints)));
  }
  // Any other scheme goes to libcurl's parser as it is (and fails there or later).
  UrlHandle base(curl_url());
  if (!base) return korvu::Error("invalid api.base_url: out of memory");
  if (CURLUcode code = curl_url_set(base.get(), CURLUPART_URL, config.base_url->c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return url_error("invalid api.base_url: ", code);
  }
  Endpoints endpoints;
  auto open = resolve(base.get(), "v2/open", "invalid join url: ");
  if (!open) return std::move(open).error();
  auto traffic = resolve(base.get(), "v2/traffic", "invalid traffic url: ");
  if (!traffic) return std::move(traffic).error();
  auto closed = resolve(base.get(), "v2/closed", "invalid closed url: ");
  if (!closed) return std::move(closed).error();
  endpoints.open = std::move(*open);
  endpoints.traffic = std::move(*traffic);
  endpoints.closed = std::move(*closed);
  return std::unique_ptr<ApiService>(std::make_unique<HttpApiService>(std::move(*client), std::move(endpoints)));
}

}  // namespace

// Any mode other than Http builds the mock, which cannot fail.
korvu::Result<std::unique_ptr<ApiService>> build_api_service(const korvu::config::ApiConfig& config) {
  if (config.mode == korvu::config::ApiMode::Http) return build_http(config);
  return std::unique_ptr<ApiService>(std::make_unique<MockApiService>(config));
}

}  // namespace vardel_korvu::api
