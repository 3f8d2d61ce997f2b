// The benchmark's upstream server. Listens on loopback, prints its port on the first
// line of stdout, then serves every connection on one epoll thread:
//   1. reads and discards the first --frames Minecraft frames (default 2: the
//      handshake and Login Start the relay forwards; 0 for direct baseline runs);
//   2. then, by --mode:
//      echo    writes back every byte it reads;
//      sink    reads and discards until end of stream;
//      stream  writes --bytes bytes (0: without end) and discards what it reads.
// Exits on SIGINT/SIGTERM, or after --max-seconds (a bound for runs whose driver died).
//
// Usage: fake_upstream --mode echo|sink|stream [--frames N] [--bytes N]
//                      [--listen 127.0.0.1:0] [--max-seconds S]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bench_net.hpp"
#include "korvu/minecraft/frame.hpp"

namespace {

namespace kb = korvu::bench;
namespace mc = korvu::minecraft;

constexpr const char* kProgram = "fake_upstream";
constexpr std::size_t kBufferSize = 64 * 1024;

enum class Mode { Echo, Sink, Stream };

struct Options {
  Mode mode = Mode::Sink;
  std::uint64_t frames = 2;
  std::uint64_t stream_bytes = 0;
  std::string listen = "127.0.0.1:0";
  double max_seconds = 600;
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// One accepted connection. Owns its socket and one buffer (echo keeps the bytes it
// could not write yet there, and stops reading until they are gone).
struct Connection {
  int fd = -1;
  std::uint64_t frames_left = 0;
  mc::FrameSplitter splitter;
  std::unique_ptr<std::uint8_t[]> buffer = std::make_unique<std::uint8_t[]>(kBufferSize);
  std::size_t out_begin = 0;
  std::size_t out_end = 0;
  std::uint64_t stream_left = 0;  // stream mode; unused when unlimited
  bool read_closed = false;
  bool write_done = false;  // stream mode: every byte written and the write side shut

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

class Server {
 public:
  Server(Options options, int listen_fd, int epoll_fd)
      : options_(std::move(options)), listen_fd_(listen_fd), epoll_fd_(epoll_fd) {
    pattern_.fill(0x5a);
  }

  int run() {
    auto start = std::chrono::steady_clock::now();
    std::array<epoll_event, 256> events{};
    while (!g_stop && kb::seconds_since(start) < options_.max_seconds) {
      int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 200);
      if (n < 0) {
        if (errno == EINTR) continue;
        kb::print_errno(kProgram, "epoll_wait");
        return 1;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          accept_all();
          continue;
        }
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        if (!serve(*connection, events[i].events)) connections_.erase(connection->fd);
      }
    }
    return 0;
  }

 private:
  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Linux reports pending network errors of the new connection from accept;
        // they end that connection, not the listener.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        kb::print_errno(kProgram, "accept4");
        return;
      }
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      connection->frames_left = options_.frames;
      connection->stream_left = options_.stream_bytes;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.ptr = connection.get();
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        kb::print_errno(kProgram, "epoll_ctl add");
        continue;
      }
      if (connection->frames_left == 0 && !enter_body(*connection, {})) continue;
      connections_.emplace(fd, std::move(connection));
    }
  }

  bool set_interest(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLRDHUP;
    event.data.ptr = &c;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &event) == 0;
  }

  // The framed preamble is consumed; `leftover` are the first body bytes that came
  // with it. Returns false when the connection is to be closed.
  bool enter_body(Connection& c, mc::ByteSpan leftover) {
    switch (options_.mode) {
      case Mode::Sink:
        return true;
      case Mode::Echo:
        if (!leftover.empty()) std::memcpy(c.buffer.get(), leftover.data(), leftover.size());
        c.out_begin = 0;
        c.out_end = leftover.size();
        return c.out_end == 0 || flush_echo(c);
      case Mode::Stream:
        return set_interest(c, EPOLLIN | EPOLLOUT);
    }
    return false;
  }

  // Returns false when the connection is to be closed.
  bool serve(Connection& c, std::uint32_t events) {
    if (events & EPOLLERR) return false;
    if (c.frames_left > 0) return read_preamble(c);
    switch (options_.mode) {
      case Mode::Sink:
        return discard_input(c);
      case Mode::Echo:
        if (c.out_end > c.out_begin) return flush_echo(c);
        return read_echo(c);
      case Mode::Stream:
        if ((events & EPOLLIN) || (events & EPOLLRDHUP) || (events & EPOLLHUP)) {
          if (!discard_input(c)) return false;
        }
        if ((events & EPOLLOUT) && !c.write_done) return write_stream(c);
        return true;
    }
    return false;
  }

  bool read_preamble(Connection& c) {
    ssize_t n = ::recv(c.fd, c.buffer.get(), kBufferSize, 0);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    c.splitter.append({c.buffer.get(), static_cast<std::size_t>(n)});
    while (c.frames_left > 0) {
      auto frame = c.splitter.next_frame(mc::kMaxPacketLength);
      if (!frame.ok()) return false;
      if (!frame->has_value()) return true;
      --c.frames_left;
    }
    // Body bytes that arrived with the preamble; the frames before them are small, so
    // anything beyond one buffer means the peer is not speaking the protocol.
    mc::ByteSpan rest = c.splitter.pending();
    if (rest.size() > kBufferSize) return false;
    auto copy = std::make_unique<std::uint8_t[]>(rest.size() + 1);
    if (!rest.empty()) std::memcpy(copy.get(), rest.data(), rest.size());
    c.splitter = mc::FrameSplitter{};
    return enter_body(c, {copy.get(), rest.size()});
  }

  // Reads until the socket would block; false at end of stream or on an error, except
  // in stream mode, which keeps writing after the peer half-closes.
  bool discard_input(Connection& c) {
    if (c.read_closed) return !c.write_done || options_.mode != Mode::Stream;
    for (;;) {
      ssize_t n = ::recv(c.fd, c.buffer.get(), kBufferSize, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || options_.mode != Mode::Stream || c.write_done) return false;
      c.read_closed = true;
      return set_interest(c, EPOLLOUT);
    }
  }

  bool read_echo(Connection& c) {
    ssize_t n = ::recv(c.fd, c.buffer.get(), kBufferSize, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.out_begin = 0;
    c.out_end = static_cast<std::size_t>(n);
    return flush_echo(c);
  }

  // Writes the pending echo bytes; while some remain, waits for EPOLLOUT only.
  bool flush_echo(Connection& c) {
    while (c.out_begin < c.out_end) {
      ssize_t n = ::send(c.fd, c.buffer.get() + c.out_begin, c.out_end - c.out_begin, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return set_interest(c, EPOLLOUT);
        return false;
      }
      c.out_begin += static_cast<std::size_t>(n);
    }
    c.out_begin = c.out_end = 0;
    return set_interest(c, EPOLLIN);
  }

  bool write_stream(Connection& c) {
    bool unlimited = options_.stream_bytes == 0;
    for (;;) {
      std::size_t want = pattern_.size();
      if (!unlimited && c.stream_left < want) want = static_cast<std::size_t>(c.stream_left);
      if (want == 0) {
        c.write_done = true;
        ::shutdown(c.fd, SHUT_WR);
        if (c.read_closed) return false;
        return set_interest(c, EPOLLIN);
      }
      ssize_t n = ::send(c.fd, pattern_.data(), want, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (!unlimited) c.stream_left -= static_cast<std::uint64_t>(n);
    }
  }

  Options options_;
  int listen_fd_;
  int epoll_fd_;
  std::array<std::uint8_t, kBufferSize> pattern_{};
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", kProgram, argv[i]);
      return false;
    }
    std::string value = argv[++i];
    bool ok = true;
    if (flag == "--mode") {
      if (value == "echo") options.mode = Mode::Echo;
      else if (value == "sink") options.mode = Mode::Sink;
      else if (value == "stream") options.mode = Mode::Stream;
      else ok = false;
    } else if (flag == "--frames") {
      ok = kb::parse_u64(value, options.frames);
    } else if (flag == "--bytes") {
      ok = kb::parse_u64(value, options.stream_bytes);
    } else if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--max-seconds") {
      ok = kb::parse_double(value, options.max_seconds) && options.max_seconds > 0;
    } else {
      std::fprintf(stderr, "%s: unknown flag %s\n", kProgram, argv[i - 1]);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad value for %s: %s\n", kProgram, argv[i - 1], value.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --mode echo|sink|stream [--frames N] [--bytes N] [--listen 127.0.0.1:0] "
                 "[--max-seconds S]\n",
                 kProgram);
    return 2;
  }

  // Port 0 is allowed here, unlike for a target: parse with a placeholder port.
  std::string why;
  std::string listen_text = options.listen;
  bool any_port = listen_text.size() >= 2 && listen_text.ends_with(":0");
  if (any_port) listen_text.back() = '1';
  auto address = kb::parse_loopback(listen_text, why);
  if (!address) {
    std::fprintf(stderr, "%s: --listen %s: %s\n", kProgram, options.listen.c_str(), why.c_str());
    return 2;
  }
  if (any_port) {
    if (address->family() == AF_INET) reinterpret_cast<sockaddr_in*>(&address->storage)->sin_port = 0;
    else reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port = 0;
  }

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int listen_fd = ::socket(address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    kb::print_errno(kProgram, "socket");
    return 1;
  }
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listen_fd, address->get(), address->length) != 0) {
    kb::print_errno(kProgram, "bind");
    return 1;
  }
  if (::listen(listen_fd, 4096) != 0) {
    kb::print_errno(kProgram, "listen");
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  std::uint16_t port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    kb::print_errno(kProgram, "epoll_create1");
    return 1;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event) != 0) {
    kb::print_errno(kProgram, "epoll_ctl listener");
    return 1;
  }

  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  Server server(std::move(options), listen_fd, epoll_fd);
  int rc = server.run();
  ::close(epoll_fd);
  ::close(listen_fd);
  return rc;
}
