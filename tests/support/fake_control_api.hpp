#pragma once
// A fake control service for tests: a loopback HTTP/1.1 server on 127.0.0.1 with a
// port of its own (port 0), run by one thread that serves any number of keep-alive
// connections at once. It records every request exactly as it arrived (request line,
// headers in order with their names as sent, query string, body, and which TCP
// connection carried it) and answers each with a scripted reply: a status, headers, a
// body, an optional delay, or no answer at all until released.
//
// The server thread owns every socket; the test thread reads the record and changes
// the script through the methods below, which are thread-safe. Waits are bounded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvu::testing {

class FakeControlApi {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string request_line;  // "GET /v2/open?a=1 HTTP/1.1", without CRLF
    std::string method;
    std::string target;        // as sent: origin form, or absolute form through a proxy
    std::string path;          // the target up to "?"
    std::string query;         // after "?" (empty when there is none)
    Headers headers;           // in the order sent, names as sent
    std::string body;
    std::size_t connection = 0;  // 0 for the first accepted TCP connection, 1 for the next...

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
  };

  struct Reply {
    int status = 200;
    std::string reason;  // empty: "OK" for 200, "Fake" otherwise
    std::string body;
    Headers headers;     // content-length is added (not for 1xx, 204 and 304)
    std::chrono::milliseconds delay{0};
    bool hold = false;   // answer only when release_held() is called (or never)
    bool close = false;  // close the connection after this reply

    static Reply of(int status, std::string body = "", Headers headers = {}) {
      Reply reply;
      reply.status = status;
      reply.body = std::move(body);
      reply.headers = std::move(headers);
      return reply;
    }
    static Reply held() {
      Reply reply;
      reply.hold = true;
      return reply;
    }
  };

  using Handler = std::function<Reply(const Request&)>;

  // Listens on 127.0.0.1 port 0 and answers every request 200 "{}" until scripted.
  FakeControlApi();
  ~FakeControlApi();
  FakeControlApi(const FakeControlApi&) = delete;
  FakeControlApi& operator=(const FakeControlApi&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // The handler runs on the server thread, once per request, after it is recorded.
  void set_handler(Handler handler);
  void set_reply(Reply reply);

  // Answers every held request with `reply`.
  void release_held(Reply reply);

  std::vector<Request> requests() const;
  std::size_t connections_accepted() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` accepted connections have been closed by the peer.
  bool wait_for_closed_connections(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Connection;
  void run();
  void wake();

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<Request> requests_;
  std::size_t accepted_ = 0;
  std::size_t peer_closed_ = 0;
  std::vector<Reply> releases_;
  bool stopping_ = false;
};

}  // namespace korvu::testing
