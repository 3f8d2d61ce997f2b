// The benchmark's upstream server. Listens on loopback, prints its port on the first
// line of stdout, then serves every connection on one epoll thread:
//   1. reads and discards the first --frames Minecraft frames (default 2: the
//      handshake and Login Start the relay forwards; 0 for direct baseline runs);
//   2. then, by --mode:
//      echo        writes back every byte it reads;
//      sink        reads and discards until end of stream;
//      stream      writes --bytes bytes (0: without end) and discards what it reads;
//      first-byte  writes one byte, then reads until the peer closes (login timing:
//                  the peer measures connect to first byte).
//   status ignores --frames: it answers a server-list ping itself (handshake with
//   next state 1, Status Request, Ping), with a status of the size a small real
//   server sends, then waits for the peer to close.
// Exits on SIGINT/SIGTERM, or after --max-seconds (a bound for runs whose driver died).
//
// Usage: fake_upstream --mode echo|sink|stream|first-byte|status [--frames N] [--bytes N]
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
#include <vector>

#include "bench_net.hpp"
#include "korvu/minecraft/frame.hpp"
#include "korvu/minecraft/protocol.hpp"

namespace {

namespace kb = korvu::bench;
namespace mc = korvu::minecraft;

constexpr const char* kProgram = "fake_upstream";
constexpr std::size_t kBufferSize = 64 * 1024;
// Frames of a server-list ping are tiny; anything larger is not a client speaking it.
constexpr std::size_t kMaxStatusFrame = 1024;

enum class Mode { Echo, Sink, Stream, FirstByte, Status };

// What a status-mode connection waits for next.
enum class StatusStage { Handshake, Request, Ping, Close };

// A status of the size a small server sends (about 600 bytes): version, players with
// a three-entry sample, a styled description.
constexpr std::string_view kStatusJson =
    R"({"version":{"name":"1.20.4","protocol":765},)"
    R"("players":{"max":500,"online":137,"sample":[)"
    R"({"name":"bench_alpha","id":"4566e69f-c907-48ee-8d71-d7ba5aa00d20"},)"
    R"({"name":"bench_bravo","id":"1f0b3c52-9d3e-4c1a-a1f7-6b2c8e4d9a31"},)"
    R"({"name":"bench_charlie","id":"7c2e91d4-3b5a-4f68-9e0c-d21a6f8b4e57"}]},)"
    R"("description":{"text":"Korvu benchmark upstream","color":"gold","bold":true,"extra":[)"
    R"({"text":"\n"},{"text":"Survival, minigames and a friendly community ","color":"gray"},)"
    R"({"text":"- now on 1.20.4","color":"green","italic":true}]},)"
    R"("enforcesSecureChat":false,"previewsChat":false})";

struct Options {
  Mode mode = Mode::Sink;
  std::uint64_t frames = 2;
  std::uint64_t stream_bytes = 0;
  std::string listen = "127.0.0.1:0";
  double max_seconds = 600;
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// One accepted connection. Owns its socket and the bytes accepted for writing that
// the socket has not taken yet; while there are any, only EPOLLOUT is watched (echo
// stops reading until they are gone). Reads go through the server's scratch buffer,
// so an idle connection holds no buffer.
struct Connection {
  int fd = -1;
  std::uint64_t frames_left = 0;
  mc::FrameSplitter splitter;
  std::vector<std::uint8_t> pending;
  std::size_t pending_begin = 0;
  std::uint64_t stream_left = 0;  // stream mode; unused when unlimited
  bool read_closed = false;
  bool write_done = false;  // stream mode: every byte written and the write side shut
  StatusStage stage = StatusStage::Handshake;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

class Server {
 public:
  Server(Options options, int listen_fd, int epoll_fd, std::vector<std::uint8_t> status_frame)
      : options_(std::move(options)),
        listen_fd_(listen_fd),
        epoll_fd_(epoll_fd),
        status_frame_(std::move(status_frame)),
        scratch_(std::make_unique<std::uint8_t[]>(kBufferSize)) {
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
      connection->frames_left = options_.mode == Mode::Status ? 0 : options_.frames;
      connection->stream_left = options_.stream_bytes;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = connection.get();
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        kb::print_errno(kProgram, "epoll_ctl add");
        continue;
      }
      if (options_.mode != Mode::Status && connection->frames_left == 0 && !enter_body(*connection, {})) continue;
      connections_.emplace(fd, std::move(connection));
    }
  }

  bool set_interest(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &event) == 0;
  }

  // Writes what the socket takes now and keeps the rest for EPOLLOUT. Returns false
  // when the connection is to be closed.
  bool queue_write(Connection& c, mc::ByteSpan bytes) {
    if (c.pending_begin < c.pending.size()) {
      c.pending.insert(c.pending.end(), bytes.begin(), bytes.end());
      return true;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      c.pending.assign(bytes.begin() + static_cast<std::ptrdiff_t>(sent), bytes.end());
      c.pending_begin = 0;
      return set_interest(c, EPOLLOUT);
    }
    return true;
  }

  // Writes the pending bytes; once they are gone, goes back to reading.
  bool flush_pending(Connection& c) {
    while (c.pending_begin < c.pending.size()) {
      ssize_t n = ::send(c.fd, c.pending.data() + c.pending_begin, c.pending.size() - c.pending_begin, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.pending_begin += static_cast<std::size_t>(n);
    }
    std::vector<std::uint8_t>().swap(c.pending);
    c.pending_begin = 0;
    return set_interest(c, EPOLLIN);
  }

  // The framed preamble is consumed; `leftover` are the first body bytes that came
  // with it. Returns false when the connection is to be closed.
  bool enter_body(Connection& c, mc::ByteSpan leftover) {
    static constexpr std::uint8_t kFirstByte = 0x2a;
    switch (options_.mode) {
      case Mode::Sink:
        return true;
      case Mode::Echo:
        return leftover.empty() || queue_write(c, leftover);
      case Mode::Stream:
        return set_interest(c, EPOLLIN | EPOLLOUT);
      case Mode::FirstByte:
        return queue_write(c, {&kFirstByte, 1});
      case Mode::Status:
        break;
    }
    return false;
  }

  // Returns false when the connection is to be closed.
  bool serve(Connection& c, std::uint32_t events) {
    if (events & EPOLLERR) return false;
    if (options_.mode != Mode::Stream && c.pending_begin < c.pending.size()) return flush_pending(c);
    if (options_.mode == Mode::Status) return read_status(c);
    if (c.frames_left > 0) return read_preamble(c);
    switch (options_.mode) {
      case Mode::Sink:
      case Mode::FirstByte:
        return discard_input(c);
      case Mode::Echo:
        return read_echo(c);
      case Mode::Stream:
        if ((events & EPOLLIN) || (events & EPOLLHUP)) {
          if (!discard_input(c)) return false;
        }
        if ((events & EPOLLOUT) && !c.write_done) return write_stream(c);
        return true;
      case Mode::Status:
        break;
    }
    return false;
  }

  bool read_preamble(Connection& c) {
    ssize_t n = ::recv(c.fd, scratch_.get(), kBufferSize, 0);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    c.splitter.append({scratch_.get(), static_cast<std::size_t>(n)});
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
    std::memcpy(scratch_.get(), rest.data(), rest.size());
    c.splitter = mc::FrameSplitter{};
    return enter_body(c, {scratch_.get(), rest.size()});
  }

  // Reads until the socket would block; false at end of stream or on an error, except
  // in stream mode, which keeps writing after the peer half-closes.
  bool discard_input(Connection& c) {
    if (c.read_closed) return !c.write_done || options_.mode != Mode::Stream;
    for (;;) {
      ssize_t n = ::recv(c.fd, scratch_.get(), kBufferSize, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || options_.mode != Mode::Stream || c.write_done) return false;
      c.read_closed = true;
      return set_interest(c, EPOLLOUT);
    }
  }

  bool read_echo(Connection& c) {
    ssize_t n = ::recv(c.fd, scratch_.get(), kBufferSize, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    return queue_write(c, {scratch_.get(), static_cast<std::size_t>(n)});
  }

  // Handshake (next state 1), Status Request, Ping, then nothing but the close.
  bool read_status(Connection& c) {
    if (c.stage == StatusStage::Close) return discard_input(c);
    ssize_t n = ::recv(c.fd, scratch_.get(), kBufferSize, 0);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    c.splitter.append({scratch_.get(), static_cast<std::size_t>(n)});
    while (c.stage != StatusStage::Close) {
      auto frame = c.splitter.next_frame(kMaxStatusFrame);
      if (!frame.ok()) return false;
      if (!frame->has_value()) return true;
      const mc::RawPacket& packet = **frame;
      switch (c.stage) {
        case StatusStage::Handshake: {
          auto handshake = mc::decode_handshake(packet);
          if (!handshake.ok() || handshake->next_state != mc::NextState::Status) return false;
          c.stage = StatusStage::Request;
          break;
        }
        case StatusStage::Request:
          if (!mc::decode_status_request(packet).ok() || !queue_write(c, status_frame_)) return false;
          c.stage = StatusStage::Ping;
          break;
        case StatusStage::Ping: {
          auto payload = mc::decode_ping_request(packet);
          if (!payload.ok()) return false;
          auto pong = mc::encode_pong(*payload);
          if (!pong.ok() || !queue_write(c, pong->span())) return false;
          c.stage = StatusStage::Close;
          c.splitter = mc::FrameSplitter{};
          break;
        }
        case StatusStage::Close:
          break;
      }
    }
    return true;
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
  std::vector<std::uint8_t> status_frame_;  // encoded once, written to every status client
  // Every read lands here and is used up (or copied) before the next event: one
  // thread, and no connection keeps bytes in it between events.
  std::unique_ptr<std::uint8_t[]> scratch_;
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
      else if (value == "first-byte") options.mode = Mode::FirstByte;
      else if (value == "status") options.mode = Mode::Status;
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
                 "usage: %s --mode echo|sink|stream|first-byte|status [--frames N] [--bytes N] [--listen 127.0.0.1:0] "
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
  kb::raise_nofile_limit(kProgram);

  auto status_frame = mc::encode_status_response(kStatusJson);
  if (!status_frame.ok()) {
    std::fprintf(stderr, "%s: encode status response: %s\n", kProgram, status_frame.error().message().c_str());
    return 1;
  }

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
  // The kernel caps the backlog at net.core.somaxconn.
  if (::listen(listen_fd, 65535) != 0) {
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

  Server server(std::move(options), listen_fd, epoll_fd,
                std::vector<std::uint8_t>(status_frame->begin(), status_frame->end()));
  int rc = server.run();
  ::close(epoll_fd);
  ::close(listen_fd);
  return rc;
}
