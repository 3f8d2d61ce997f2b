#include "korvu/relay/splice.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "korvu/relay/standard_copy.hpp"
#include "engine_call.hpp"
#include "korvu/fd.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::relay {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kImpTarget = "korvu::relay::linux::imp";
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;


std::mutex g_factory_mutex;
testing::SplicePipeFactory g_factory;  // empty: pipe2

Result<SplicePipe> create_pipe() {
  testing::SplicePipeFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  return factory ? factory() : make_splice_pipe();
}

// Waits until `fd` reports `events` (or an error or hang-up, which the next call
// reports), at most `timeout_ms` (-1: no limit).
void wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, timeout_ms);  // EINTR and time-outs alike lead to the retried call
}

// The rest of a direction as a plain copy. `in_pipe` bytes were already moved from the
// source into the pipe; they go to the destination first, so nothing is lost or
// reordered. The sockets stay non-blocking (the other direction may still be
// splicing on them); the copy waits for readiness with poll instead.
Result<std::uint64_t> plain_copy(int from, int to, SplicePipe& pipe, std::size_t in_pipe, std::uint64_t total,
                                 std::atomic<std::uint64_t>& counter, const log::Span& span) {
  KLOG_WARN_IN(span, kImpTarget, "splice path is unstable for this flow, falling back to standard copy",
               {"already_copied", total});
  metrics::metrics().engine_fallbacks[metrics::FallbackKind::SpliceToCopy].inc();
  std::array<std::uint8_t, kStandardCopyChunk> buffer;

  while (in_pipe > 0) {
    const ssize_t r = ::read(pipe.read_end.get(), buffer.data(), std::min(in_pipe, buffer.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fd::os_error(errno, "read");
    if (r == 0) return Error("splice pipe ended early", make_error_code(IoKind::UnexpectedEof));
    if (Result<void> sent = fd::send_all(to, {buffer.data(), static_cast<std::size_t>(r)}); !sent) {
      return std::move(sent).error();
    }
    in_pipe -= static_cast<std::size_t>(r);
    total += static_cast<std::uint64_t>(r);
    counter.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
  }

  std::uint64_t copied = 0;
  std::optional<Error> error;
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(from, POLLIN, -1);
        continue;
      }
      error = fd::os_error(errno, "recv");
      break;
    }
    if (n == 0) break;
    if (Result<void> sent = fd::send_all(to, {buffer.data(), static_cast<std::size_t>(n)}); !sent) {
      error = std::move(sent).error();
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // One addition for the plain copy; what it delivered before a failure counts too.
  if (copied != 0) counter.fetch_add(copied, std::memory_order_relaxed);
  if (error) return std::move(*error);
  return total + copied;
}

}  // namespace

Result<SplicePipe> make_splice_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno("pipe2", errno);
  return SplicePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::uint64_t> splice_direction(int from, int to, SplicePipe& pipe, Direction direction,
                                       std::atomic<std::uint64_t>& counter, std::size_t chunk_size,
                                       const log::Span& span) {
  (void)direction;
  if (chunk_size == 0) chunk_size = kDefaultRelayBufferSize;
  std::uint64_t total = 0;
  // EAGAINs in a row; any progress starts the count again. Each wait is for the event
  // the blocked move needs, so the count only grows while the flow is really idle.
  int would_block = 0;
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, pipe.write_end.get(), nullptr, chunk_size, kSpliceFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (++would_block >= kSpliceMaxWouldBlock) return plain_copy(from, to, pipe, 0, total, counter, span);
        wait_for(from, POLLIN, kSpliceRetryWaitMs);
        continue;
      }
      return fd::os_error(errno, "splice");
    }
    if (n == 0) return total;
    would_block = 0;

    std::size_t in_pipe = static_cast<std::size_t>(n);
    while (in_pipe > 0) {
      const ssize_t w = ::splice(pipe.read_end.get(), nullptr, to, nullptr, in_pipe, kSpliceFlags);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (++would_block >= kSpliceMaxWouldBlock) return plain_copy(from, to, pipe, in_pipe, total, counter, span);
          wait_for(to, POLLOUT, kSpliceRetryWaitMs);
          continue;
        }
        return fd::os_error(errno, "splice");
      }
      if (w == 0) return Error("splice wrote zero bytes to destination", make_error_code(IoKind::Other));
      would_block = 0;
      in_pipe -= static_cast<std::size_t>(w);
      total += static_cast<std::uint64_t>(w);
      counter.fetch_add(static_cast<std::uint64_t>(w), std::memory_order_relaxed);
    }
  }
}

Result<RelayTraffic> splice_relay_job(int client, int upstream, std::size_t chunk_size, RelayCounters counters,
                                      const log::Span& span) {
  std::optional<SplicePipe> upload_pipe;
  std::optional<SplicePipe> download_pipe;
  if (Result<SplicePipe> made = create_pipe(); !made) {
    KLOG_WARN_IN(span, kImpTarget, "failed to create upload splice pipe", {"error", made.error().message()});
  } else {
    upload_pipe.emplace(std::move(*made));
    if (Result<SplicePipe> made_down = create_pipe(); !made_down) {
      KLOG_WARN_IN(span, kImpTarget, "failed to create download splice pipe", {"error", made_down.error().message()});
      upload_pipe.reset();
    } else {
      download_pipe.emplace(std::move(*made_down));
    }
  }
  if (!upload_pipe || !download_pipe) {
    KLOG_WARN_IN(span, kImpTarget, "[CONNECT/RELAY] splice pipes unavailable, falling back to async relay");
    metrics::metrics().engine_fallbacks[metrics::FallbackKind::SplicePipesUnavailable].inc();
    Result<UniqueFd> client_fd = fd::duplicate(client);
    if (!client_fd) return std::move(client_fd).error();
    Result<UniqueFd> upstream_fd = fd::duplicate(upstream);
    if (!upstream_fd) return std::move(upstream_fd).error();
    return standard_copy_relay(std::move(*client_fd), std::move(*upstream_fd), std::move(counters), span);
  }

  KLOG_TRACE_IN(span, kImpTarget, "[CONNECT/RELAY] starting linux-splice relay");
  // The moves rely on EAGAIN to notice a stalled flow.
  if (Result<void> r = fd::set_nonblocking(client); !r) return std::move(r).error();
  if (Result<void> r = fd::set_nonblocking(upstream); !r) return std::move(r).error();

  std::optional<Result<std::uint64_t>> upload;
  bool upload_panicked = false;
  Result<NamedThread> upload_thread = NamedThread::spawn(
      "splice-upload", [&upload, &upload_panicked, &counters, &span, client, upstream, chunk_size,
                        pipe = std::move(*upload_pipe)]() mutable {
        try {
          upload.emplace(splice_direction(client, upstream, pipe, Direction::Upload, *counters.upload, chunk_size, span));
          if (upload->ok()) {
            ::shutdown(upstream, SHUT_WR);  // a failure here changes nothing for the relay
            KLOG_TRACE_IN(span, kImpTarget, "[CONNECT/RELAY] direction finished", {"direction", "upload"},
                          {"bytes", upload->value()});
          }
        } catch (...) {
          upload_panicked = true;
        }
      });
  if (!upload_thread) return std::move(upload_thread).error();

  Result<std::uint64_t> download =
      splice_direction(upstream, client, *download_pipe, Direction::Download, *counters.download, chunk_size, span);
  download_pipe.reset();
  if (download.ok()) {
    // Forwarded at once, not after the upload direction: the player may be waiting for
    // the end of stream before it closes its own side.
    ::shutdown(client, SHUT_WR);
    KLOG_TRACE_IN(span, kImpTarget, "[CONNECT/RELAY] direction finished", {"direction", "download"},
                  {"bytes", download.value()});
  }
  upload_thread->join();

  if (upload_panicked || !upload) return Error("upload splice thread panicked");
  if (!upload->ok()) return std::move(*upload).error();
  if (!download.ok()) return std::move(download).error();
  return RelayTraffic{upload->value(), download.value()};
}

asio::awaitable<Result<RelayTraffic>> splice_relay(asio::ip::tcp::socket client, asio::ip::tcp::socket upstream,
                                                   std::size_t chunk_size, RelayCounters counters, log::Span span) {
  Result<detail::SharedSockets> detached = detail::detach_sockets(client, upstream);
  if (!detached) co_return std::move(detached).error();
  detail::SharedSockets sockets = std::move(*detached);
  auto job = [sockets, chunk_size, counters, span]() {
    return splice_relay_job(sockets->client.get(), sockets->upstream.get(), chunk_size, counters, span);
  };
  co_return co_await detail::run_on_own_thread(sockets, "splice-download", "splice relay task panicked: ",
                                               std::move(job));
}

namespace testing {

SplicePipeFactory set_splice_pipe_factory(SplicePipeFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  return std::exchange(g_factory, std::move(factory));
}

}  // namespace testing

}  // namespace korvu::relay
