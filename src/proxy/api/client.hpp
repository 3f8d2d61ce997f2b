#pragma once
// HttpClient: the pooled HTTP/1.1 client of the control API, on libcurl.
//
// One curl multi handle is driven by a dedicated thread ("api-http") that owns every
// curl object; callers hand it requests through a queue and wake it with
// curl_multi_wakeup. A request never blocks the caller's thread: the awaiting
// coroutine resumes on its own executor with the response. Requests from many
// coroutines run concurrently and share the multi handle's pool of connections, so
// keep-alive connections are reused across calls and threads.
//
// Per request: the default headers, one overall time-out (connect, send, wait and
// body), HTTP/1.1 only, no Accept-Encoding and no User-Agent, redirects followed up to
// 10, TCP keep-alive 15 s, idle pooled connections dropped after 90 s. Proxies come from
// the environment: libcurl reads http_proxy, HTTPS_PROXY/https_proxy,
// ALL_PROXY/all_proxy and NO_PROXY/no_proxy itself; it ignores upper-case HTTP_PROXY,
// which is read here. TLS is verified against the system store; SSL_CERT_FILE and
// SSL_CERT_DIR, which libcurl does not read, replace the bundle and directory.
//
// A response body kept for the caller is limited to kMaxResponseBody bytes: a larger one
// fails the request as soon as it passes the limit, so a faulty control service cannot
// make the relay buffer without bound until the time-out. A discarded body is not
// limited.
//
// Cancellation: a caller cancelled while waiting (for example by a deadline raced with
// `||`) drops its request; at most an idle or closed pooled connection remains.
//
// Lifetime: the destructor fails the requests still in flight with "HTTP client shut
// down" and joins the thread. When the execution context of a waiting caller is
// destroyed first (the runtime torn down with a request in flight), that caller's
// pending completion is destroyed with the context's other pending work, as Asio does
// for its own I/O objects.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvu/result.hpp"

namespace vardel_korvu::api {

// Far above any answer of the control API: a close list of 100 000 connection ids fits.
inline constexpr std::size_t kMaxResponseBody = 1024 * 1024;

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;                   // absolute, query included
  std::vector<std::string> headers;  // "name: value", after the default headers
  std::string body;                  // sent with Post
  bool discard_body = false;         // read the response body to the end, keep nothing
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string url;  // the effective URL, after redirects
};

class HttpClient {
 public:
  struct Options {
    std::vector<std::string> default_headers;  // "name: value", on every request
    std::chrono::milliseconds timeout{5000};   // overall, per request; 0 expires at once
  };

  // Starts the client thread. Errors: the multi handle or the thread cannot be made.
  static korvu::Result<std::unique_ptr<HttpClient>> create(Options options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and returns the final response, whatever its status. Errors:
  // transport failures, the time-out (io_kind TimedOut), too many redirects, a body
  // over kMaxResponseBody,
  // cancellation (operation_aborted), the client shutting down. Safe to call from any
  // thread, concurrently.
  boost::asio::awaitable<korvu::Result<HttpResponse>> perform(HttpRequest request);

  class Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

}  // namespace vardel_korvu::api
