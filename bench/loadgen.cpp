// The benchmark's load generator, one epoll thread.
//
// Opens --connections connections to --target (loopback only; anything else is
// refused), sends on each the handshake (protocol 765, next state 2) and a Login
// Start, then runs the bulk scenario for --seconds:
//   upload    writes as fast as the socket takes bytes (the upstream sinks them);
//   download  reads as fast as bytes arrive (the upstream streams them).
// --direct skips the handshake and Login Start: the baseline run straight against
// the fake upstream started with --frames 0.
//
// Bytes are counted from the end of --warmup-ms to the end of the run and reported
// on one line of stdout:
//   scenario=bulk direction=upload connections=10 seconds=3.000 bytes=N gbps=G
// A connection that ends or fails during the run fails the whole run (exit 1): a
// figure measured over broken connections would be meaningless.
//
// Usage: loadgen --target 127.0.0.1:PORT --direction upload|download
//                [--connections C] [--seconds D] [--warmup-ms W] [--direct]

#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_net.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/minecraft/wire.hpp"

namespace {

namespace kb = korvu::bench;
namespace mc = korvu::minecraft;

constexpr const char* kProgram = "loadgen";
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::int32_t kProtocolVersion = 765;
constexpr int kConnectTimeoutSeconds = 5;

enum class Direction { Upload, Download };

struct Options {
  std::string target;
  Direction direction = Direction::Upload;
  std::uint64_t connections = 1;
  double seconds = 3;
  std::uint64_t warmup_ms = 200;
  bool direct = false;
};

// Handshake (next state: login) and Login Start as a protocol-765 client sends
// them: the Login Start carries the name and the UUID, with no boolean before it.
std::vector<std::uint8_t> login_preamble(std::uint64_t index) {
  std::vector<std::uint8_t> out;
  mc::Handshake handshake;
  handshake.protocol_version = kProtocolVersion;
  handshake.server_address = "bench.korvu.test";
  handshake.server_port = 25565;
  handshake.next_state = mc::NextState::Login;
  auto encoded = mc::encode_handshake(handshake);
  if (!encoded.ok()) return {};
  out.assign(encoded->data(), encoded->data() + encoded->size());

  std::vector<std::uint8_t> body;
  mc::write_varint(mc::LoginStart::kId, body);
  if (!mc::write_string("bench" + std::to_string(index), body).ok()) return {};
  mc::Uuid uuid;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) uuid.bytes[i] = static_cast<std::uint8_t>(index >> (8 * (i % 8)));
  mc::write_uuid(uuid, body);
  mc::write_varint(static_cast<std::int32_t>(body.size()), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A blocking connect bounded by SO_SNDTIMEO (which Linux applies to connect), then
// the preamble, then non-blocking mode for the measured phase. -1 on failure.
int open_connection(const kb::LoopbackAddress& address, const Options& options, std::uint64_t index) {
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    kb::print_errno(kProgram, "socket");
    return -1;
  }
  timeval timeout{kConnectTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd, address.get(), address.length) != 0) {
    kb::print_errno(kProgram, "connect");
    ::close(fd);
    return -1;
  }
  if (!options.direct && !send_all(fd, login_preamble(index))) {
    kb::print_errno(kProgram, "send preamble");
    ::close(fd);
    return -1;
  }
  if (!kb::set_nonblocking(fd)) {
    kb::print_errno(kProgram, "fcntl O_NONBLOCK");
    ::close(fd);
    return -1;
  }
  return fd;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--direct") {
      options.direct = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", kProgram, argv[i]);
      return false;
    }
    std::string value = argv[++i];
    bool ok = true;
    if (flag == "--target") {
      options.target = value;
    } else if (flag == "--direction") {
      if (value == "upload") options.direction = Direction::Upload;
      else if (value == "download") options.direction = Direction::Download;
      else ok = false;
    } else if (flag == "--connections") {
      ok = kb::parse_u64(value, options.connections) && options.connections > 0 && options.connections <= 100000;
    } else if (flag == "--seconds") {
      ok = kb::parse_double(value, options.seconds) && options.seconds > 0 && options.seconds <= 600;
    } else if (flag == "--warmup-ms") {
      ok = kb::parse_u64(value, options.warmup_ms) && options.warmup_ms <= 60000;
    } else {
      std::fprintf(stderr, "%s: unknown flag %s\n", kProgram, argv[i - 1]);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad value for %s: %s\n", kProgram, argv[i - 1], value.c_str());
      return false;
    }
  }
  return !options.target.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --target 127.0.0.1:PORT --direction upload|download [--connections C] "
                 "[--seconds D] [--warmup-ms W] [--direct]\n",
                 kProgram);
    return 2;
  }
  std::string why;
  auto address = kb::parse_loopback(options.target, why);
  if (!address) {
    std::fprintf(stderr, "%s: --target %s: %s\n", kProgram, options.target.c_str(), why.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    kb::print_errno(kProgram, "epoll_create1");
    return 1;
  }
  bool upload = options.direction == Direction::Upload;
  std::vector<int> fds;
  fds.reserve(options.connections);
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
    ::close(epoll_fd);
  };
  for (std::uint64_t i = 0; i < options.connections; ++i) {
    int fd = open_connection(*address, options, i);
    if (fd < 0) {
      close_all();
      return 1;
    }
    fds.push_back(fd);
    epoll_event event{};
    event.events = (upload ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      kb::print_errno(kProgram, "epoll_ctl add");
      close_all();
      return 1;
    }
  }

  auto buffer = std::make_unique<std::uint8_t[]>(kChunkSize);
  for (std::size_t i = 0; i < kChunkSize; ++i) buffer[i] = static_cast<std::uint8_t>(i * 131);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point measure_from = start + std::chrono::milliseconds(options.warmup_ms);
  const Clock::time_point end =
      measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::uint64_t total = 0;
  std::uint64_t at_measure_start = 0;
  bool measuring = options.warmup_ms == 0;
  std::array<epoll_event, 256> events{};

  for (;;) {
    Clock::time_point now = Clock::now();
    if (!measuring && now >= measure_from) {
      measuring = true;
      at_measure_start = total;
    }
    if (now >= end) break;
    int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      kb::print_errno(kProgram, "epoll_wait");
      close_all();
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        // Upload reads nothing, so a hang-up shows only here.
        std::fprintf(stderr, "%s: connection ended during the run\n", kProgram);
        close_all();
        return 1;
      }
      for (;;) {
        ssize_t done = upload ? ::send(fd, buffer.get(), kChunkSize, MSG_NOSIGNAL)
                              : ::recv(fd, buffer.get(), kChunkSize, 0);
        if (done > 0) {
          total += static_cast<std::uint64_t>(done);
          continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (done < 0 && errno == EINTR) continue;
        if (done == 0) std::fprintf(stderr, "%s: peer closed during the run\n", kProgram);
        else kb::print_errno(kProgram, upload ? "send" : "recv");
        close_all();
        return 1;
      }
    }
  }

  double measured_seconds = std::chrono::duration<double>(Clock::now() - measure_from).count();
  std::uint64_t bytes = total - at_measure_start;
  double gbps = static_cast<double>(bytes) * 8.0 / measured_seconds / 1e9;
  std::printf("scenario=bulk direction=%s connections=%llu seconds=%.3f bytes=%llu gbps=%.3f\n",
              upload ? "upload" : "download", static_cast<unsigned long long>(options.connections),
              measured_seconds, static_cast<unsigned long long>(bytes), gbps);
  close_all();
  return 0;
}
