// The benchmark's load generator, one epoll thread.
//
// Connects to --target (loopback only; anything else is refused) and runs one
// --scenario. Unless --direct, every connection starts as a protocol-765 client
// logging in: the handshake (next state 2) and a Login Start. --direct skips them: the
// baseline run straight against a fake upstream started with --frames 0.
//
//   bulk    --connections C, --direction upload|download: writes as fast as the
//           sockets take bytes (the upstream sinks them) or reads as fast as they
//           arrive (the upstream streams them).
//   game    --connections C each send a --packet-size byte record at --rate-hz, the
//           phases spread evenly over the period; the upstream echoes, and the
//           round trip of every record is timed.
//   login   --concurrency C loops of connect, handshake + Login Start, wait for the
//           first byte from the far end (fake upstream --mode first-byte), close.
//   status  --concurrency C loops of connect, handshake (next state 1) + Status
//           Request, Status Response, Ping, Pong, close.
//   refused --concurrency C loops of connect and wait for the far end to close
//           without a byte: the cost of a connection refused by the relay's limits.
//   idle    opens --connections C, moves one --burst-bytes burst each way on each
//           (echo upstream), holds them idle for --settle-ms, then reads the memory
//           of the --rss-pid processes and the kernel's TCP socket memory.
//
// Figures are taken from the end of --warmup-ms for --seconds. --cpu-pid (repeatable)
// adds the user+system CPU time the given processes spent in that window. The result
// is one line of key=value pairs on stdout; diagnostics go to stderr. Exit 1 when
// the figures are meaningless (a connection of bulk, game or idle broke, more than 1%
// of login or status attempts failed), 2 on bad flags.

#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_net.hpp"
#include "korvu/minecraft/frame.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/minecraft/wire.hpp"

namespace {

namespace kb = korvu::bench;
namespace mc = korvu::minecraft;

using Clock = std::chrono::steady_clock;
// Nanoseconds of the steady clock (CLOCK_MONOTONIC).
using Nanos = std::int64_t;

constexpr const char* kProgram = "loadgen";
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::int32_t kProtocolVersion = 765;
constexpr Nanos kNanosPerMs = 1'000'000;
constexpr Nanos kNanosPerSecond = 1'000'000'000;
// A connect, a login attempt or a stalled setup step gives up after this long.
constexpr Nanos kStepTimeout = 5 * kNanosPerSecond;
// Connects in flight at once while opening connections: the listener's backlog may
// be 1024, and a SYN dropped on a full queue costs a one-second retransmission.
constexpr std::size_t kConnectBatch = 256;
// Descriptors kept for stdio, epoll and the odd file beyond the connections.
constexpr std::uint64_t kSpareDescriptors = 32;

enum class Scenario { Bulk, Game, Login, Status, Refused, Idle };
enum class Direction { Upload, Download };

struct Options {
  Scenario scenario = Scenario::Bulk;
  std::string target;
  Direction direction = Direction::Upload;
  std::optional<std::uint64_t> connections;  // default by scenario
  double seconds = 3;
  std::uint64_t warmup_ms = 200;
  bool direct = false;
  std::vector<pid_t> cpu_pids;
  std::vector<pid_t> rss_pids;
  std::uint64_t packet_size = 64;
  double rate_hz = 20;
  std::uint64_t concurrency = 32;
  std::uint64_t burst_bytes = 65536;
  std::uint64_t settle_ms = 3000;
  std::uint64_t hold_ms = 0;

  std::uint64_t connection_count() const {
    return connections.value_or(scenario == Scenario::Idle ? 2000 : 1);
  }
};

Nanos now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// epoll_wait timeout for a deadline: rounded up to whole milliseconds, so a deadline
// less than a millisecond away sleeps rather than spins.
int timeout_ms_until(Nanos deadline, Nanos now) {
  if (deadline <= now) return 0;
  Nanos ms = (deadline - now + kNanosPerMs - 1) / kNanosPerMs;
  return static_cast<int>(std::min<Nanos>(ms, 1000));
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Nearest-rank percentile of `sorted` (nanoseconds) in microseconds, "na" when empty.
std::string percentile_us(const std::vector<Nanos>& sorted, double p) {
  if (sorted.empty()) return "na";
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return fixed(static_cast<double>(sorted[rank - 1]) / 1e3, 1);
}

// ---- /proc readings ---------------------------------------------------------------

// Reads a whole /proc file; nullopt when it is gone.
std::optional<std::string> read_proc_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// utime + stime (fields 14 and 15 of /proc/PID/stat, every thread of the process)
// summed over `pids`, in seconds. nullopt, with the reason printed, when a process
// is gone.
std::optional<double> read_cpu_seconds(const std::vector<pid_t>& pids) {
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  unsigned long long ticks = 0;
  for (pid_t pid : pids) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto text = read_proc_file(path);
    // The command name (field 2) is in parentheses and may hold spaces and ')'.
    std::size_t close = text ? text->rfind(')') : std::string::npos;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (close == std::string::npos ||
        std::sscanf(text->c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
      std::fprintf(stderr, "%s: --cpu-pid %d: cannot read %s (has the process exited?)\n", kProgram,
                   static_cast<int>(pid), path.c_str());
      return std::nullopt;
    }
    ticks += utime + stime;
  }
  return static_cast<double>(ticks) / ticks_per_second;
}

// VmRSS of /proc/PID/status summed over `pids`, in KiB; nullopt (reason printed)
// when a process is gone.
std::optional<std::int64_t> read_rss_kib(const std::vector<pid_t>& pids) {
  std::int64_t total = 0;
  for (pid_t pid : pids) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    auto text = read_proc_file(path);
    std::size_t at = text ? text->find("\nVmRSS:") : std::string::npos;
    long long kib = 0;
    if (at == std::string::npos || std::sscanf(text->c_str() + at + 7, " %lld kB", &kib) != 1) {
      std::fprintf(stderr, "%s: --rss-pid %d: no VmRSS in %s (has the process exited?)\n", kProgram,
                   static_cast<int>(pid), path.c_str());
      return std::nullopt;
    }
    total += kib;
  }
  return total;
}

// Memory charged to TCP sockets in this network namespace: the `mem` field (pages) of
// the "TCP:" line of /proc/net/sockstat, in KiB.
std::optional<std::int64_t> read_tcp_socket_kib() {
  auto text = read_proc_file("/proc/net/sockstat");
  std::size_t line = text ? text->find("TCP:") : std::string::npos;
  std::size_t mem = line == std::string::npos ? line : text->find(" mem ", line);
  long long pages = 0;
  if (mem == std::string::npos || std::sscanf(text->c_str() + mem + 5, "%lld", &pages) != 1) {
    std::fprintf(stderr, "%s: no TCP mem field in /proc/net/sockstat\n", kProgram);
    return std::nullopt;
  }
  return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of the --cpu-pid processes between start() and stop(). Without pids both
// succeed and the figures print as "na".
class CpuWindow {
 public:
  explicit CpuWindow(const std::vector<pid_t>& pids) : pids_(pids) {}

  bool start() { return sample(start_); }
  bool stop() { return sample(stop_); }
  bool enabled() const { return !pids_.empty(); }
  double seconds() const { return stop_ - start_; }

  std::string cpu_s() const { return enabled() ? fixed(seconds(), 3) : "na"; }
  // `value` (computed from seconds()) with `decimals`, or "na" without pids or CPU time.
  std::string derived(double value, int decimals) const {
    return enabled() && std::isfinite(value) ? fixed(value, decimals) : "na";
  }

 private:
  bool sample(double& out) {
    if (pids_.empty()) return true;
    auto seconds = read_cpu_seconds(pids_);
    if (!seconds) return false;
    out = *seconds;
    return true;
  }

  const std::vector<pid_t>& pids_;
  double start_ = 0;
  double stop_ = 0;
};

// ---- Connections ------------------------------------------------------------------

// The handshake frame of a protocol-765 client; empty if it cannot be encoded.
std::vector<std::uint8_t> handshake_frame(mc::NextState next_state) {
  mc::Handshake handshake;
  handshake.protocol_version = kProtocolVersion;
  handshake.server_address = "bench.korvu.test";
  handshake.server_port = 25565;
  handshake.next_state = next_state;
  auto encoded = mc::encode_handshake(handshake);
  if (!encoded.ok()) return {};
  return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
}

// Handshake (next state: login) and Login Start as a protocol-765 client sends
// them: the Login Start carries the name and the UUID, with no boolean before it.
std::vector<std::uint8_t> login_preamble(std::uint64_t index) {
  std::vector<std::uint8_t> out = handshake_frame(mc::NextState::Login);
  if (out.empty()) return {};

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

// Handshake (next state: status) and Status Request, as a client pinging the list.
std::vector<std::uint8_t> status_preamble() {
  std::vector<std::uint8_t> out = handshake_frame(mc::NextState::Status);
  if (out.empty()) return {};
  out.insert(out.end(), mc::kStatusRequestFrame.begin(), mc::kStatusRequestFrame.end());
  return out;
}

// Writes all of `bytes` in one send on a socket whose send buffer is known to be
// empty (a fresh connection): a short write there means something is wrong.
bool send_whole(int fd, mc::ByteSpan bytes) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n >= 0) errno = EAGAIN;
    return false;
  }
}

// A non-blocking socket with a connect to `address` started: ok with `fd` set and
// `done` telling whether it completed already; false (errno set) otherwise.
bool start_connect(const kb::LoopbackAddress& address, int& fd, bool& done) {
  fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, address.get(), address.length) == 0) {
    done = true;
    return true;
  }
  if (errno == EINPROGRESS) {
    done = false;
    return true;
  }
  int saved = errno;
  ::close(fd);
  fd = -1;
  errno = saved;
  return false;
}

// The outcome of a non-blocking connect once the socket reports writable: 0 or errno.
int connect_error(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Owns the sockets of a scenario and its epoll instance.
struct Sockets {
  std::vector<int> fds;
  int epoll_fd = -1;

  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  bool watch(int op, std::size_t index, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = index;
    if (epoll_ctl(epoll_fd, op, fds[index], &event) == 0) return true;
    kb::print_errno(kProgram, "epoll_ctl");
    return false;
  }
};

// Fails when `needed` descriptors would not fit under RLIMIT_NOFILE (already raised
// to the hard limit).
bool descriptors_fit(std::uint64_t needed, std::uint64_t limit, const char* flag) {
  if (needed + kSpareDescriptors <= limit) return true;
  std::fprintf(stderr, "%s: %s %llu needs about %llu descriptors, but RLIMIT_NOFILE allows %llu\n", kProgram, flag,
               static_cast<unsigned long long>(needed), static_cast<unsigned long long>(needed + kSpareDescriptors),
               static_cast<unsigned long long>(limit));
  return false;
}

// Opens `count` connections into `sockets` (and creates its epoll instance), at most
// kConnectBatch connects in flight, and sends each the login preamble unless
// --direct. The sockets are left non-blocking and not watched. False, with the reason
// printed, when a connect fails or none completes for kStepTimeout.
bool open_connections(const kb::LoopbackAddress& address, const Options& options, std::uint64_t count,
                      Sockets& sockets) {
  sockets.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (sockets.epoll_fd < 0) {
    kb::print_errno(kProgram, "epoll_create1");
    return false;
  }
  sockets.fds.assign(count, -1);
  auto connected = [&](std::size_t index) {
    if (options.direct || send_whole(sockets.fds[index], login_preamble(index))) return true;
    kb::print_errno(kProgram, "send preamble");
    return false;
  };

  std::size_t next = 0;
  std::size_t in_flight = 0;
  std::size_t done = 0;
  Nanos last_progress = now_ns();
  std::array<epoll_event, kConnectBatch> events{};
  while (done < count) {
    while (in_flight < kConnectBatch && next < count) {
      std::size_t index = next++;
      bool finished = false;
      if (!start_connect(address, sockets.fds[index], finished)) {
        kb::print_errno(kProgram, "connect");
        return false;
      }
      if (finished) {
        if (!connected(index)) return false;
        ++done;
        continue;
      }
      if (!sockets.watch(EPOLL_CTL_ADD, index, EPOLLOUT)) return false;
      ++in_flight;
    }
    int n = epoll_wait(sockets.epoll_fd, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno != EINTR) {
      kb::print_errno(kProgram, "epoll_wait");
      return false;
    }
    for (int i = 0; i < n; ++i) {
      auto index = static_cast<std::size_t>(events[i].data.u64);
      if (int error = connect_error(sockets.fds[index]); error != 0) {
        std::fprintf(stderr, "%s: connect (connection %zu of %llu): %s\n", kProgram, index + 1,
                     static_cast<unsigned long long>(count), std::strerror(error));
        return false;
      }
      if (epoll_ctl(sockets.epoll_fd, EPOLL_CTL_DEL, sockets.fds[index], nullptr) != 0 || !connected(index)) {
        return false;
      }
      --in_flight;
      ++done;
    }
    Nanos now = now_ns();
    if (n > 0) last_progress = now;
    if (in_flight > 0 && now - last_progress > kStepTimeout) {
      std::fprintf(stderr, "%s: connect timed out (%zu in flight, %zu of %llu open)\n", kProgram, in_flight, done,
                   static_cast<unsigned long long>(count));
      return false;
    }
  }
  return true;
}

// ---- bulk -------------------------------------------------------------------------

// Chunks moved on one socket per wake-up before the others get their turn.
constexpr int kBulkTurns = 16;

int run_bulk(const kb::LoopbackAddress& address, const Options& options) {
  const std::uint64_t count = options.connection_count();
  const bool upload = options.direction == Direction::Upload;
  Sockets sockets;
  if (!open_connections(address, options, count, sockets)) return 1;
  for (std::size_t i = 0; i < count; ++i) {
    if (!sockets.watch(EPOLL_CTL_ADD, i, (upload ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP)) return 1;
  }

  auto buffer = std::make_unique<std::uint8_t[]>(kChunkSize);
  for (std::size_t i = 0; i < kChunkSize; ++i) buffer[i] = static_cast<std::uint8_t>(i * 131);

  CpuWindow cpu(options.cpu_pids);
  const Nanos start = now_ns();
  const Nanos measure_from = start + static_cast<Nanos>(options.warmup_ms) * kNanosPerMs;
  const Nanos end = measure_from + static_cast<Nanos>(options.seconds * 1e9);
  std::uint64_t total = 0;
  std::uint64_t at_measure_start = 0;
  bool measuring = false;
  Nanos measured_from = measure_from;
  Nanos now = start;
  std::array<epoll_event, 256> events{};

  for (;;) {
    now = now_ns();
    if (!measuring && now >= measure_from) {
      measuring = true;
      at_measure_start = total;
      measured_from = now;
      if (!cpu.start()) return 1;
    }
    if (now >= end) break;
    int n = epoll_wait(sockets.epoll_fd, events.data(), static_cast<int>(events.size()), 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      kb::print_errno(kProgram, "epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      int fd = sockets.fds[events[i].data.u64];
      if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        // Upload reads nothing, so a hang-up shows only here.
        std::fprintf(stderr, "%s: connection ended during the run\n", kProgram);
        return 1;
      }
      // A bounded turn per socket: a fast peer would otherwise keep one socket ready
      // for good, and the clock would go unchecked past the window.
      for (int turn = 0; turn < kBulkTurns; ++turn) {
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
        return 1;
      }
    }
  }
  if (!cpu.stop()) return 1;

  double measured_seconds = static_cast<double>(now - measured_from) / 1e9;
  std::uint64_t bytes = total - at_measure_start;
  double gbps = static_cast<double>(bytes) * 8.0 / measured_seconds / 1e9;
  std::printf("scenario=bulk direction=%s connections=%llu seconds=%.3f bytes=%llu gbps=%.3f cpu_s=%s gb_per_cpu_s=%s\n",
              upload ? "upload" : "download", static_cast<unsigned long long>(count), measured_seconds,
              static_cast<unsigned long long>(bytes), gbps, cpu.cpu_s().c_str(),
              cpu.derived(static_cast<double>(bytes) / 1e9 / cpu.seconds(), 3).c_str());
  return 0;
}

// ---- game -------------------------------------------------------------------------

// A send this far behind its slot counts as late and moves the whole schedule back
// by the delay, so the loop never bursts to catch up. Slots are a few microseconds
// apart with thousands of connections and epoll sleeps in whole milliseconds, so
// sends normally go out up to about a millisecond after their slot.
constexpr Nanos kLateSlack = 2 * kNanosPerMs;
// After the window, how long the records still in flight may take to come back.
constexpr Nanos kDrainTimeout = 5 * kNanosPerSecond;

// One game connection: its partial incoming record and the outgoing bytes the
// socket has not taken yet.
struct GamePeer {
  std::vector<std::uint8_t> record;
  std::size_t record_have = 0;
  std::vector<std::uint8_t> out;
  std::size_t out_begin = 0;
  bool echoed = false;  // the setup probe came back
};

class GameRun {
 public:
  GameRun(const Options& options, Sockets& sockets)
      : options_(options),
        sockets_(sockets),
        count_(sockets.fds.size()),
        peers_(count_),
        scratch_(std::make_unique<std::uint8_t[]>(kChunkSize)),
        outgoing_(options.packet_size, 0x5a) {
    for (auto& peer : peers_) peer.record.resize(options_.packet_size);
  }

  int run() {
    for (std::size_t i = 0; i < count_; ++i) {
      if (!sockets_.watch(EPOLL_CTL_ADD, i, EPOLLIN)) return 1;
    }
    if (!wait_for_probes()) return 1;

    CpuWindow cpu(options_.cpu_pids);
    const Nanos period = static_cast<Nanos>(1e9 / options_.rate_hz);
    Nanos origin = now_ns();
    measure_from_ = origin + static_cast<Nanos>(options_.warmup_ms) * kNanosPerMs;
    send_end_ = measure_from_ + static_cast<Nanos>(options_.seconds * 1e9);
    // Slot k belongs to connection k % N and is due at origin + k * period / N: every
    // connection once per period, connection i at phase i * period / N.
    std::uint64_t slot = 0;
    auto due = [&] { return origin + static_cast<Nanos>(slot) * period / static_cast<Nanos>(count_); };
    bool measuring = false;
    Nanos now = origin;
    for (;;) {
      now = now_ns();
      if (!measuring && now >= measure_from_) {
        measuring = true;
        if (!cpu.start()) return 1;
      }
      if (now >= send_end_) break;
      // One turn sends the slots due when it began, then the echoes get theirs: a
      // loop that cannot keep up still reads, and its figures show the backlog.
      for (const Nanos turn = now; due() <= turn;) {
        Nanos lateness = now - due();
        if (lateness > kLateSlack) {
          origin += lateness;
          if (in_window(now)) ++late_sends_;
        }
        if (!send_record(slot % count_, now)) return 1;
        ++slot;
        now = now_ns();
        if (now >= send_end_) break;
      }
      Nanos wake = std::min(due(), measuring ? send_end_ : measure_from_);
      if (!poll(timeout_ms_until(wake, now))) return 1;
    }
    if (!cpu.stop()) return 1;
    const double seconds = static_cast<double>(now - measure_from_) / 1e9;

    Nanos drain_until = now + kDrainTimeout;
    while (received_ < sent_ && now_ns() < drain_until) {
      if (!poll(100)) return 1;
    }

    std::sort(rtts_.begin(), rtts_.end());
    // Round trip: loadgen -> (relay) -> echo -> (relay) -> loadgen, timed on one
    // clock. One-way is half of it: both ends are on this machine and the path back
    // is the same path, so the two directions cost the same.
    std::vector<Nanos> oneway(rtts_.size());
    std::transform(rtts_.begin(), rtts_.end(), oneway.begin(), [](Nanos rtt) { return rtt / 2; });
    std::printf(
        "scenario=game connections=%zu rate_hz=%s packet_size=%llu seconds=%.3f sent=%llu received=%llu "
        "rtt_p50_us=%s rtt_p99_us=%s oneway_p50_us=%s oneway_p99_us=%s late_sends=%llu cpu_s=%s cpu_pct=%s\n",
        count_, fixed(options_.rate_hz, options_.rate_hz == std::floor(options_.rate_hz) ? 0 : 3).c_str(),
        static_cast<unsigned long long>(options_.packet_size), seconds, static_cast<unsigned long long>(sent_),
        static_cast<unsigned long long>(received_), percentile_us(rtts_, 0.50).c_str(),
        percentile_us(rtts_, 0.99).c_str(), percentile_us(oneway, 0.50).c_str(),
        percentile_us(oneway, 0.99).c_str(), static_cast<unsigned long long>(late_sends_), cpu.cpu_s().c_str(),
        cpu.derived(100.0 * cpu.seconds() / seconds, 1).c_str());
    if (received_ < sent_) {
      std::fprintf(stderr, "%s: %llu records sent in the window never came back\n", kProgram,
                   static_cast<unsigned long long>(sent_ - received_));
      return 1;
    }
    return 0;
  }

 private:
  // Every connection sends one record and waits for its echo: the whole path,
  // relay and upstream connection included, is up before the warm-up starts.
  bool wait_for_probes() {
    Nanos now = now_ns();
    for (std::size_t i = 0; i < count_; ++i) {
      if (!send_record(i, now)) return false;
    }
    Nanos last_progress = now;
    std::uint64_t seen = 0;
    while (echoed_ < count_) {
      if (!poll(100)) return false;
      now = now_ns();
      if (echoed_ != seen) {
        seen = echoed_;
        last_progress = now;
      } else if (now - last_progress > kStepTimeout) {
        std::fprintf(stderr, "%s: only %llu of %zu connections echoed their first record\n", kProgram,
                     static_cast<unsigned long long>(echoed_), count_);
        return false;
      }
    }
    return true;
  }

  bool in_window(Nanos sent_at) const { return sent_at >= measure_from_ && sent_at < send_end_; }

  // Record layout: send time (steady clock ns, native order), connection index, then
  // filler up to --packet-size. Records sent in the window are counted and timed.
  bool send_record(std::size_t index, Nanos now) {
    std::vector<std::uint8_t>& record = outgoing_;
    const std::size_t size = options_.packet_size;
    std::memcpy(record.data(), &now, sizeof(now));
    auto tag = static_cast<std::uint64_t>(index);
    std::memcpy(record.data() + 8, &tag, sizeof(tag));
    if (in_window(now)) ++sent_;

    GamePeer& peer = peers_[index];
    if (peer.out_begin < peer.out.size()) {
      peer.out.insert(peer.out.end(), record.begin(), record.begin() + static_cast<std::ptrdiff_t>(size));
      return true;
    }
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(sockets_.fds[index], record.data() + done, size - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return broken(index, "send");
      peer.out.assign(record.begin() + static_cast<std::ptrdiff_t>(done),
                      record.begin() + static_cast<std::ptrdiff_t>(size));
      peer.out_begin = 0;
      return sockets_.watch(EPOLL_CTL_MOD, index, EPOLLIN | EPOLLOUT);
    }
    return true;
  }

  bool flush(std::size_t index) {
    GamePeer& peer = peers_[index];
    while (peer.out_begin < peer.out.size()) {
      ssize_t n = ::send(sockets_.fds[index], peer.out.data() + peer.out_begin, peer.out.size() - peer.out_begin,
                         MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return broken(index, "send");
      }
      peer.out_begin += static_cast<std::size_t>(n);
    }
    peer.out.clear();
    peer.out_begin = 0;
    return sockets_.watch(EPOLL_CTL_MOD, index, EPOLLIN);
  }

  // Reassembles records from whatever the stream delivers: split or joined.
  bool receive(std::size_t index) {
    GamePeer& peer = peers_[index];
    const std::size_t size = options_.packet_size;
    for (;;) {
      ssize_t n = ::recv(sockets_.fds[index], scratch_.get(), kChunkSize, 0);
      if (n == 0) {
        std::fprintf(stderr, "%s: connection %zu: peer closed during the run\n", kProgram, index);
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return broken(index, "recv");
      }
      Nanos now = now_ns();
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        std::size_t take = std::min(size - peer.record_have, static_cast<std::size_t>(n) - at);
        std::memcpy(peer.record.data() + peer.record_have, scratch_.get() + at, take);
        peer.record_have += take;
        at += take;
        if (peer.record_have < size) break;
        peer.record_have = 0;
        if (!complete(index, now)) return false;
      }
      if (static_cast<std::size_t>(n) < kChunkSize) return true;
    }
  }

  bool complete(std::size_t index, Nanos now) {
    GamePeer& peer = peers_[index];
    Nanos sent_at = 0;
    std::uint64_t tag = 0;
    std::memcpy(&sent_at, peer.record.data(), sizeof(sent_at));
    std::memcpy(&tag, peer.record.data() + 8, sizeof(tag));
    if (tag != index) {
      std::fprintf(stderr, "%s: connection %zu received a record of connection %llu\n", kProgram, index,
                   static_cast<unsigned long long>(tag));
      return false;
    }
    if (!peer.echoed) {
      peer.echoed = true;
      ++echoed_;
      return true;
    }
    if (in_window(sent_at)) {
      ++received_;
      rtts_.push_back(now - sent_at);
    }
    return true;
  }

  bool poll(int timeout_ms) {
    int n = epoll_wait(sockets_.epoll_fd, events_.data(), static_cast<int>(events_.size()), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return true;
      kb::print_errno(kProgram, "epoll_wait");
      return false;
    }
    for (int i = 0; i < n; ++i) {
      auto index = static_cast<std::size_t>(events_[i].data.u64);
      std::uint32_t what = events_[i].events;
      if ((what & EPOLLOUT) && !flush(index)) return false;
      if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !receive(index)) return false;
    }
    return true;
  }

  bool broken(std::size_t index, const char* what) {
    std::fprintf(stderr, "%s: connection %zu: %s: %s\n", kProgram, index, what, std::strerror(errno));
    return false;
  }

  const Options& options_;
  Sockets& sockets_;
  const std::size_t count_;
  std::vector<GamePeer> peers_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::vector<std::uint8_t> outgoing_;  // the record being sent; filler set once
  std::array<epoll_event, 512> events_{};
  Nanos measure_from_ = INT64_MAX;
  Nanos send_end_ = INT64_MAX;
  std::uint64_t echoed_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t late_sends_ = 0;
  std::vector<Nanos> rtts_;
};

int run_game(const kb::LoopbackAddress& address, const Options& options) {
  Sockets sockets;
  if (!open_connections(address, options, options.connection_count(), sockets)) return 1;
  GameRun run(options, sockets);
  return run.run();
}

// ---- login and status -------------------------------------------------------------

// --concurrency independent loops of short connections, each attempt timed from the
// start of its connect to its end:
//   login   handshake + Login Start in one write, then the first byte of any reply;
//   status  handshake + Status Request in one write, the Status Response (id 0, a
//           string), a Ping, the Pong with the same payload;
//   refused nothing written; the end of stream (or a reset) with no byte before it.
// A failed attempt (connect error, end of stream or reset too early, a bad reply,
// kStepTimeout) is counted and its loop starts over.
class CycleRun {
 public:
  CycleRun(const Options& options, const kb::LoopbackAddress& address)
      : options_(options),
        address_(address),
        status_(options.scenario == Scenario::Status),
        refused_(options.scenario == Scenario::Refused),
        slots_(options.concurrency),
        scratch_(std::make_unique<std::uint8_t[]>(kChunkSize)) {
    if (status_) {
      status_request_ = status_preamble();
    } else if (!refused_) {
      for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].login = login_preamble(i);
    }
  }

  ~CycleRun() {
    for (auto& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  int run() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      kb::print_errno(kProgram, "epoll_create1");
      return 1;
    }
    CpuWindow cpu(options_.cpu_pids);
    Nanos now = now_ns();
    measure_from_ = now + static_cast<Nanos>(options_.warmup_ms) * kNanosPerMs;
    end_ = measure_from_ + static_cast<Nanos>(options_.seconds * 1e9);
    bool measuring = false;
    Nanos next_timeout_scan = now + 100 * kNanosPerMs;
    for (std::size_t i = 0; i < slots_.size(); ++i) begin(i, now);
    std::array<epoll_event, 256> events{};
    for (;;) {
      now = now_ns();
      if (!measuring && now >= measure_from_) {
        measuring = true;
        measure_from_ = now;
        if (!cpu.start()) return 1;
      }
      if (now >= end_) break;
      // Slots whose connect failed at once start over here, after the events.
      restarting_.swap(restart_);
      for (std::size_t i : restarting_) begin(i, now);
      restarting_.clear();
      if (now >= next_timeout_scan) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
          if (slots_[i].fd >= 0 && now - slots_[i].started > kStepTimeout) fail(i, now, "timed out");
        }
        next_timeout_scan = now + 100 * kNanosPerMs;
      }
      Nanos wake = std::min({next_timeout_scan, measuring ? end_ : measure_from_});
      int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         restart_.empty() ? timeout_ms_until(wake, now) : 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        kb::print_errno(kProgram, "epoll_wait");
        return 1;
      }
      for (int i = 0; i < n; ++i) serve(static_cast<std::size_t>(events[i].data.u64));
    }
    if (!cpu.stop()) return 1;

    const double seconds = static_cast<double>(now - measure_from_) / 1e9;
    const auto done = static_cast<double>(latencies_.size());
    std::sort(latencies_.begin(), latencies_.end());
    std::printf("scenario=%s concurrency=%zu seconds=%.3f %s=%zu per_s=%.1f p50_us=%s p99_us=%s failures=%llu "
                "cpu_s=%s cpu_us_per=%s\n",
                status_ ? "status" : refused_ ? "refused" : "login", slots_.size(), seconds,
                status_ ? "requests" : refused_ ? "refusals" : "logins",
                latencies_.size(), done / seconds, percentile_us(latencies_, 0.50).c_str(),
                percentile_us(latencies_, 0.99).c_str(), static_cast<unsigned long long>(failures_),
                cpu.cpu_s().c_str(), cpu.derived(cpu.seconds() * 1e6 / done, 1).c_str());
    const double attempts = done + static_cast<double>(failures_);
    if (attempts == 0 || static_cast<double>(failures_) > 0.01 * attempts) {
      std::fprintf(stderr, "%s: %llu of %.0f attempts failed (first: %s)\n", kProgram,
                   static_cast<unsigned long long>(failures_), attempts, first_failure_.c_str());
      return 1;
    }
    return 0;
  }

 private:
  enum class Stage { Connecting, AwaitReply, AwaitPong };

  struct Slot {
    int fd = -1;
    Stage stage = Stage::Connecting;
    Nanos started = 0;
    std::int64_t ping_payload = 0;
    mc::FrameSplitter splitter;        // status replies
    std::vector<std::uint8_t> login;   // this slot's handshake + Login Start
  };

  void begin(std::size_t index, Nanos now) {
    Slot& slot = slots_[index];
    slot.started = now;
    slot.stage = Stage::Connecting;
    bool done = false;
    if (!start_connect(address_, slot.fd, done)) return fail(index, now, std::string("connect: ") + std::strerror(errno));
    epoll_event event{};
    event.events = done ? EPOLLIN : EPOLLOUT;
    event.data.u64 = index;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, slot.fd, &event) != 0) {
      fail(index, now, std::string("epoll_ctl: ") + std::strerror(errno));
      return;
    }
    if (done) connected(index, now);
  }

  void connected(std::size_t index, Nanos now) {
    Slot& slot = slots_[index];
    slot.stage = Stage::AwaitReply;
    if (refused_) return;
    mc::ByteSpan request = status_ ? mc::ByteSpan(status_request_) : mc::ByteSpan(slot.login);
    if (!send_whole(slot.fd, request)) return fail(index, now, std::string("send: ") + std::strerror(errno));
    if (status_) slot.splitter = mc::FrameSplitter{};
  }

  void serve(std::size_t index) {
    Slot& slot = slots_[index];
    Nanos now = now_ns();
    if (slot.stage == Stage::Connecting) {
      if (int error = connect_error(slot.fd); error != 0) {
        return fail(index, now, std::string("connect: ") + std::strerror(error));
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = index;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, slot.fd, &event) != 0) {
        return fail(index, now, std::string("epoll_ctl: ") + std::strerror(errno));
      }
      return connected(index, now);
    }
    ssize_t n = ::recv(slot.fd, scratch_.get(), kChunkSize, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (refused_) {
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return succeed(index, now);
      return fail(index, now, n > 0 ? "a byte from a connection that should be refused" : std::strerror(errno));
    }
    if (n < 0) return fail(index, now, std::string("recv: ") + std::strerror(errno));
    if (n == 0) return fail(index, now, "end of stream before the reply");
    if (!status_) return succeed(index, now);

    slot.splitter.append({scratch_.get(), static_cast<std::size_t>(n)});
    for (;;) {
      auto frame = slot.splitter.next_frame(mc::kMaxPacketLength);
      if (!frame.ok()) return fail(index, now, "bad frame: " + frame.error().message());
      if (!frame->has_value()) return;
      const mc::RawPacket& packet = **frame;
      if (slot.stage == Stage::AwaitReply) {
        auto json = mc::decode_status_response(packet);
        if (!json.ok()) return fail(index, now, "status response: " + json.error().message());
        if (json->empty() || json->front() != '{') return fail(index, now, "status response is not a JSON object");
        slot.ping_payload = static_cast<std::int64_t>(++pings_);
        std::vector<std::uint8_t> ping{9, static_cast<std::uint8_t>(mc::kPingRequestId)};
        mc::write_i64(slot.ping_payload, ping);
        if (!send_whole(slot.fd, ping)) return fail(index, now, std::string("send ping: ") + std::strerror(errno));
        slot.stage = Stage::AwaitPong;
        continue;
      }
      mc::ByteSpan body = packet.body.span();
      auto payload = mc::read_i64(body);
      if (packet.id != mc::kPongResponseId || !payload.ok() || !body.empty()) {
        return fail(index, now, "malformed pong");
      }
      if (*payload != slot.ping_payload) return fail(index, now, "pong payload differs from the ping");
      return succeed(index, now);
    }
  }

  void succeed(std::size_t index, Nanos now) {
    Slot& slot = slots_[index];
    if (now >= measure_from_ && now < end_) latencies_.push_back(now - slot.started);
    ::close(slot.fd);
    slot.fd = -1;
    begin(index, now);
  }

  // Counts a failed attempt; the slot starts its next one on the next loop turn.
  void fail(std::size_t index, Nanos now, const std::string& why) {
    Slot& slot = slots_[index];
    if (now >= measure_from_ && now < end_) {
      if (failures_++ == 0) first_failure_ = why;
    }
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
    restart_.push_back(index);
  }

  const Options& options_;
  const kb::LoopbackAddress& address_;
  const bool status_;
  const bool refused_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> status_request_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::vector<std::size_t> restart_;
  std::vector<std::size_t> restarting_;
  int epoll_fd_ = -1;
  Nanos measure_from_ = INT64_MAX;
  Nanos end_ = INT64_MAX;
  std::uint64_t pings_ = 0;
  std::uint64_t failures_ = 0;
  std::string first_failure_;
  std::vector<Nanos> latencies_;
};

// ---- idle -------------------------------------------------------------------------

// Moves one burst each way on every connection: writes --burst-bytes, reads as many
// back from the echo upstream. False, reason printed, when a connection breaks or
// nothing moves for kStepTimeout.
bool exchange_bursts(const Options& options, Sockets& sockets) {
  const std::size_t count = sockets.fds.size();
  std::vector<std::uint64_t> to_send(count, options.burst_bytes);
  std::vector<std::uint64_t> to_receive(count, options.burst_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    if (!sockets.watch(EPOLL_CTL_ADD, i, EPOLLIN | EPOLLOUT)) return false;
  }
  auto buffer = std::make_unique<std::uint8_t[]>(kChunkSize);
  std::memset(buffer.get(), 0x5a, kChunkSize);
  std::size_t finished = 0;
  Nanos last_progress = now_ns();
  std::array<epoll_event, 512> events{};
  while (finished < count) {
    int n = epoll_wait(sockets.epoll_fd, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno != EINTR) {
      kb::print_errno(kProgram, "epoll_wait");
      return false;
    }
    Nanos now = now_ns();
    if (n > 0) last_progress = now;
    if (now - last_progress > kStepTimeout) {
      std::fprintf(stderr, "%s: bursts stalled (%zu of %zu connections done)\n", kProgram, finished, count);
      return false;
    }
    for (int i = 0; i < n; ++i) {
      auto index = static_cast<std::size_t>(events[i].data.u64);
      int fd = sockets.fds[index];
      if (to_receive[index] == UINT64_MAX) {
        std::fprintf(stderr, "%s: connection %zu ended after its burst\n", kProgram, index);
        return false;
      }
      if ((events[i].events & EPOLLOUT) && to_send[index] > 0) {
        ssize_t sent = ::send(fd, buffer.get(), std::min<std::uint64_t>(to_send[index], kChunkSize), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          kb::print_errno(kProgram, "send burst");
          return false;
        }
        if (sent > 0) to_send[index] -= static_cast<std::uint64_t>(sent);
        if (to_send[index] == 0 && !sockets.watch(EPOLL_CTL_MOD, index, EPOLLIN)) return false;
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t got = ::recv(fd, buffer.get(), kChunkSize, 0);
        if (got == 0) {
          std::fprintf(stderr, "%s: connection %zu closed during its burst\n", kProgram, index);
          return false;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
          kb::print_errno(kProgram, "recv burst");
          return false;
        }
        if (got > 0 && static_cast<std::uint64_t>(got) > to_receive[index]) {
          std::fprintf(stderr, "%s: connection %zu received more than it sent\n", kProgram, index);
          return false;
        }
        if (got > 0) to_receive[index] -= static_cast<std::uint64_t>(got);
      }
      if (to_send[index] == 0 && to_receive[index] == 0) {
        // From here on only a hang-up or an error wakes this connection.
        if (!sockets.watch(EPOLL_CTL_MOD, index, EPOLLRDHUP)) return false;
        to_receive[index] = UINT64_MAX;  // not finished twice
        ++finished;
      }
    }
  }
  return true;
}

// Holds the connections open and idle until `until`; false when one of them ends.
bool hold_idle(Sockets& sockets, Nanos until) {
  std::array<epoll_event, 64> events{};
  for (Nanos now = now_ns(); now < until; now = now_ns()) {
    int n = epoll_wait(sockets.epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms_until(until, now));
    if (n < 0 && errno != EINTR) {
      kb::print_errno(kProgram, "epoll_wait");
      return false;
    }
    if (n > 0) {
      std::fprintf(stderr, "%s: connection %llu ended while idle\n", kProgram,
                   static_cast<unsigned long long>(events[0].data.u64));
      return false;
    }
  }
  return true;
}

std::string per_connection(std::optional<std::int64_t> before, std::optional<std::int64_t> after,
                           std::uint64_t count) {
  if (!before || !after) return "na";
  return std::to_string((*after - *before) * 1024 / static_cast<std::int64_t>(count));
}

std::string kib_or_na(std::optional<std::int64_t> kib) { return kib ? std::to_string(*kib) : "na"; }

int run_idle(const kb::LoopbackAddress& address, const Options& options) {
  if (!options.cpu_pids.empty()) std::fprintf(stderr, "%s: idle measures memory; --cpu-pid is ignored\n", kProgram);
  const std::uint64_t count = options.connection_count();
  const bool rss = !options.rss_pids.empty();
  std::optional<std::int64_t> rss_before;
  if (rss && !(rss_before = read_rss_kib(options.rss_pids))) return 1;
  auto sock_before = read_tcp_socket_kib();
  if (!sock_before) return 1;

  Sockets sockets;
  if (!open_connections(address, options, count, sockets)) return 1;
  if (!exchange_bursts(options, sockets)) return 1;
  if (!hold_idle(sockets, now_ns() + static_cast<Nanos>(options.settle_ms) * kNanosPerMs)) return 1;

  std::optional<std::int64_t> rss_after;
  if (rss && !(rss_after = read_rss_kib(options.rss_pids))) return 1;
  auto sock_after = read_tcp_socket_kib();
  if (!sock_after) return 1;
  std::printf("scenario=idle connections=%llu burst_bytes=%llu rss_before_kib=%s rss_after_kib=%s "
              "rss_per_conn_bytes=%s sock_mem_before_kib=%s sock_mem_after_kib=%s sock_mem_per_conn_bytes=%s\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(options.burst_bytes),
              kib_or_na(rss_before).c_str(), kib_or_na(rss_after).c_str(),
              per_connection(rss_before, rss_after, count).c_str(), kib_or_na(sock_before).c_str(),
              kib_or_na(sock_after).c_str(), per_connection(sock_before, sock_after, count).c_str());
  std::fflush(stdout);
  if (options.hold_ms > 0 && !hold_idle(sockets, now_ns() + static_cast<Nanos>(options.hold_ms) * kNanosPerMs)) {
    return 1;
  }
  return 0;
}

// ---- Flags ------------------------------------------------------------------------

bool parse_pid(const std::string& text, std::vector<pid_t>& out) {
  std::uint64_t pid = 0;
  if (!kb::parse_u64(text, pid) || pid == 0 || pid > 0x3fffffff) return false;
  out.push_back(static_cast<pid_t>(pid));
  return true;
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
    std::uint64_t number = 0;
    if (flag == "--target") {
      options.target = value;
    } else if (flag == "--scenario") {
      if (value == "bulk") options.scenario = Scenario::Bulk;
      else if (value == "game") options.scenario = Scenario::Game;
      else if (value == "login") options.scenario = Scenario::Login;
      else if (value == "status") options.scenario = Scenario::Status;
      else if (value == "refused") options.scenario = Scenario::Refused;
      else if (value == "idle") options.scenario = Scenario::Idle;
      else ok = false;
    } else if (flag == "--direction") {
      if (value == "upload") options.direction = Direction::Upload;
      else if (value == "download") options.direction = Direction::Download;
      else ok = false;
    } else if (flag == "--connections") {
      ok = kb::parse_u64(value, number) && number > 0 && number <= 100000;
      options.connections = number;
    } else if (flag == "--seconds") {
      ok = kb::parse_double(value, options.seconds) && options.seconds > 0 && options.seconds <= 600;
    } else if (flag == "--warmup-ms") {
      ok = kb::parse_u64(value, options.warmup_ms) && options.warmup_ms <= 60000;
    } else if (flag == "--cpu-pid") {
      ok = parse_pid(value, options.cpu_pids);
    } else if (flag == "--rss-pid") {
      ok = parse_pid(value, options.rss_pids);
    } else if (flag == "--packet-size") {
      // The record carries its send time and its connection: 16 bytes at least.
      ok = kb::parse_u64(value, options.packet_size) && options.packet_size >= 16 && options.packet_size <= 65536;
    } else if (flag == "--rate-hz") {
      ok = kb::parse_double(value, options.rate_hz) && options.rate_hz > 0 && options.rate_hz <= 1000;
    } else if (flag == "--concurrency") {
      ok = kb::parse_u64(value, options.concurrency) && options.concurrency > 0 && options.concurrency <= 10000;
    } else if (flag == "--burst-bytes") {
      ok = kb::parse_u64(value, options.burst_bytes) && options.burst_bytes > 0 &&
           options.burst_bytes <= 64 * 1024 * 1024;
    } else if (flag == "--settle-ms") {
      ok = kb::parse_u64(value, options.settle_ms) && options.settle_ms <= 600000;
    } else if (flag == "--hold-ms") {
      ok = kb::parse_u64(value, options.hold_ms) && options.hold_ms <= 3600000;
    } else {
      std::fprintf(stderr, "%s: unknown flag %s\n", kProgram, argv[i - 1]);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad value for %s: %s\n", kProgram, argv[i - 1], value.c_str());
      return false;
    }
  }
  if (options.target.empty()) std::fprintf(stderr, "%s: --target is required\n", kProgram);
  return !options.target.empty();
}

constexpr const char* kUsage =
    "usage: %s --target 127.0.0.1:PORT [--scenario bulk|game|login|status|refused|idle] [--seconds D]\n"
    "          [--warmup-ms W] [--cpu-pid PID]... [--direct]\n"
    "  bulk:   --direction upload|download [--connections C]\n"
    "  game:   [--connections C] [--rate-hz 20] [--packet-size 64 (>= 16)]\n"
    "  login:  [--concurrency 32]          (far end: fake upstream --mode first-byte)\n"
    "  status: [--concurrency 32]          (far end: the relay, or fake upstream --mode status)\n"
    "  idle:   [--connections 2000] [--burst-bytes 65536] [--settle-ms 3000] [--hold-ms 0]\n"
    "          [--rss-pid PID]...\n";

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, kUsage, kProgram);
    return 2;
  }
  std::string why;
  auto address = kb::parse_loopback(options.target, why);
  if (!address) {
    std::fprintf(stderr, "%s: --target %s: %s\n", kProgram, options.target.c_str(), why.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  std::uint64_t limit = kb::raise_nofile_limit(kProgram);
  bool cycles = options.scenario == Scenario::Login || options.scenario == Scenario::Status ||
                options.scenario == Scenario::Refused;
  if (!descriptors_fit(cycles ? options.concurrency : options.connection_count(), limit,
                       cycles ? "--concurrency" : "--connections")) {
    return 1;
  }

  // A wrong PID fails now rather than after the connections are open.
  if (!options.cpu_pids.empty() && options.scenario != Scenario::Idle && !read_cpu_seconds(options.cpu_pids)) return 1;
  if (!options.rss_pids.empty() && options.scenario != Scenario::Idle) {
    std::fprintf(stderr, "%s: --rss-pid is read by idle only; ignored\n", kProgram);
  }

  switch (options.scenario) {
    case Scenario::Bulk:
      return run_bulk(*address, options);
    case Scenario::Game:
      return run_game(*address, options);
    case Scenario::Login:
    case Scenario::Status:
    case Scenario::Refused: {
      CycleRun run(options, *address);
      return run.run();
    }
    case Scenario::Idle:
      return run_idle(*address, options);
  }
  return 2;
}
