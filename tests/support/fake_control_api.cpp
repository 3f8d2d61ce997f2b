#include "support/fake_control_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvu::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Statuses below 200, and 204 and 304, get neither a content-length nor body bytes; for example, a
// 204 reply ends right after the blank line.
bool has_body(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string render(const FakeControlApi::Reply& reply) {
  std::string reason = reply.reason.empty() ? (reply.status == 200 ? "OK" : "Fake") : reply.reason;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (has_body(reply.status)) {
    // The length comes from body.size() and is appended after the scripted headers; the blank line
    // ends the head and the body follows at once.
    out += "content-length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  } else {
    out += "\r\n";
  }
  return out;
}

}  // namespace

// Scans in send order, so with repeated names the first one sent wins; header_count counts every
// match, ignoring case.
std::optional<std::string> FakeControlApi::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t FakeControlApi::Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [name](const auto& h) { return equals_ignoring_case(h.first, name); }));
}

// Per-socket state owned only by the server thread: `in` holds bytes not yet parsed and `out`
// holds rendered bytes not yet sent. Delayed sends `pending` once `due` passes, and Held waits for
// release_held. `dead` marks the connection for erasure at the end of a pass, where the destructor
// closes fd.
struct FakeControlApi::Connection {
  enum class State { Reading, Delayed, Held };
  int fd = -1;
  std::size_t index = 0;
  std::string in;
  std::string out;
  State state = State::Reading;
  Reply pending;
  Clock::time_point due;
  // Once set, no further request is parsed, and the connection is marked dead as soon as `out`
  // drains.
  bool close_after_flush = false;
  bool dead = false;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

FakeControlApi::FakeControlApi() {
  handler_ = [](const Request&) { return Reply::of(200, "{}"); };
  // Non-blocking, because run() keeps accepting until accept4 fails.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back into port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error(std::string("bind/listen: ") + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(err));
  }
  // Started last, once both descriptors are valid, since run() polls them at once.
  thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock before wake() so a poll blocked with no timeout returns and the
// loop exits at its top; join comes before closing the descriptors the thread polls.
FakeControlApi::~FakeControlApi() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
}

std::string FakeControlApi::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeControlApi::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeControlApi::set_reply(Reply reply) {
  set_handler([reply](const Request&) { return reply; });
}

// The reply is queued rather than applied because connection state belongs to the server thread;
// the thread gives it to every connection that is Held when it next drains releases_.
void FakeControlApi::release_held(Reply reply) {
  {
    std::lock_guard lock(mutex_);
    releases_.push_back(std::move(reply));
  }
  wake();
}

std::vector<FakeControlApi::Request> FakeControlApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeControlApi::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// requests_ is never cleared, so `count` includes every request since construction.
bool FakeControlApi::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeControlApi::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return peer_closed_ >= count; });
}

void FakeControlApi::wake() {
  std::uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable, which ends a blocked poll.
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void FakeControlApi::run() {
  std::vector<std::unique_ptr<Connection>> connections;

  // Going back to Reading lets serve parse the next pipelined request; the close flag, once set,
  // stays set.
  auto queue_reply = [](Connection& c, const Reply& reply) {
    c.out += render(reply);
    c.close_after_flush = c.close_after_flush || reply.close;
    c.state = Connection::State::Reading;
  };

  // Takes every complete request off the connection's input, while it is not
  // waiting on a reply of its own.
  auto serve = [&](Connection& c) {
    // Stops while a reply is delayed or held, so pipelined requests on one connection are answered
    // in order.
    while (c.state == Connection::State::Reading && !c.close_after_flush) {
      auto head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      std::string_view head(c.in.data(), head_end);
      Request request;
      request.connection = c.index;
      auto line_end = head.find("\r\n");
      request.request_line = std::string(head.substr(0, line_end));
      std::size_t content_length = 0;
      if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
          auto end = rest.find("\r\n");
          std::string_view line = rest.substr(0, end);
          auto colon = line.find(':');
          if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            std::string value(trim(line.substr(colon + 1)));
            if (equals_ignoring_case(name, "content-length")) content_length = std::stoull(value);
            request.headers.emplace_back(std::move(name), std::move(value));
          }
          if (end == std::string_view::npos) break;
          rest.remove_prefix(end + 2);
        }
      }
      // Example: with head_end 40 and content-length 5, 49 bytes are needed; until then the
      // request stays in `in` and is parsed again on a later pass.
      if (c.in.size() < head_end + 4 + content_length) return;
      request.body = c.in.substr(head_end + 4, content_length);
      c.in.erase(0, head_end + 4 + content_length);

      // "GET /v2/open?a=1 HTTP/1.1" gives method "GET", target "/v2/open?a=1", path "/v2/open" and
      // query "a=1"; with only one space the target stays empty.
      auto first_space = request.request_line.find(' ');
      auto last_space = request.request_line.rfind(' ');
      request.method = request.request_line.substr(0, first_space);
      if (first_space != std::string::npos && last_space > first_space) {
        request.target = request.request_line.substr(first_space + 1, last_space - first_space - 1);
      }
      auto mark = request.target.find('?');
      request.path = request.target.substr(0, mark);
      if (mark != std::string::npos) request.query = request.target.substr(mark + 1);

      // The handler is copied under the lock but called outside it, so it may call this object's
      // locking methods. Waiters are notified before the reply exists.
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
      }
      changed_.notify_all();
      Reply reply = handler(request);
      // hold wins over delay, and a held reply is not kept: release_held supplies the answer.
      if (reply.hold) {
        c.state = Connection::State::Held;
      } else if (reply.delay.count() > 0) {
        c.state = Connection::State::Delayed;
        c.pending = std::move(reply);
        c.due = Clock::now() + c.pending.delay;
      } else {
        queue_reply(c, reply);
      }
    }
  };

  auto flush = [](Connection& c) {
    while (!c.out.empty()) {
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. Partial sends are trimmed
      // from the front, EAGAIN leaves the rest for POLLOUT, and other errors mark the connection
      // dead.
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        c.dead = true;
        return;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (c.close_after_flush) c.dead = true;
  };

  // Each pass hands out releases, sends due delayed replies, serves and flushes, erases dead
  // connections, then polls.
  for (;;) {
    std::vector<Reply> releases;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      releases.swap(releases_);
    }
    for (const Reply& reply : releases) {
      for (auto& c : connections) {
        if (c->state == Connection::State::Held) queue_reply(*c, reply);
      }
    }
    auto now = Clock::now();
    for (auto& c : connections) {
      if (c->state == Connection::State::Delayed && c->due <= now) queue_reply(*c, c->pending);
      serve(*c);
      flush(*c);
    }
    std::erase_if(connections, [](const auto& c) { return c->dead; });

    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    // With no delayed connection poll blocks until an event. Otherwise it waits for the nearest
    // due time, rounded up so it does not wake early; for example, 2.3 ms left becomes 3.
    int timeout = -1;
    for (auto& c : connections) {
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
      if (c->state == Connection::State::Delayed) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(c->due - now).count();
        wait = std::max<long>(wait, 0);
        timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    // Reading resets the eventfd counter; without it the fd stays readable and poll would spin.
    if (fds[1].revents != 0) {
      std::uint64_t value;
      [[maybe_unused]] auto read = ::read(wake_fd_, &value, sizeof value);
    }
    // fds[i + 2] matches connections[i] because the vector is unchanged between building fds and
    // here; new accepts are appended only afterwards.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Connection& c = *connections[i];
      char buffer[16384];
      for (;;) {
        ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.in.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte recv (orderly close) or a hard error counts as a peer close. Bytes already
        // read are still parsed and recorded on the next pass before the connection is erased.
        c.dead = true;
        {
          std::lock_guard lock(mutex_);
          ++peer_closed_;
        }
        changed_.notify_all();
        break;
      }
    }
    if (fds[0].revents != 0) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        {
          std::lock_guard lock(mutex_);
          // The index is taken under the lock so connections_accepted() and Request::connection
          // agree.
          c->index = accepted_++;
        }
        connections.push_back(std::move(c));
      }
    }
  }
}

}  // namespace korvu::testing
