#include "korvu/relay/standard_copy.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine_call.hpp"
#include "korvu/fd.hpp"
#include "korvu/thread.hpp"

namespace korvu::relay {
namespace {

constexpr std::string_view kTarget = "korvu::relay";

struct LoopOutcome {
  std::uint64_t bytes = 0;
  std::optional<Error> error;
};

// Copies until end of stream or the first failure, which ends the loop. Blocking
// descriptors: each call waits for data or for send space.
LoopOutcome copy_loop(int from, int to) {
  std::array<std::uint8_t, kStandardCopyChunk> buffer;
  LoopOutcome out;
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = fd::os_error(errno, "recv");
      return out;
    }
    if (n == 0) return out;
    if (Result<void> sent = fd::send_all(to, {buffer.data(), static_cast<std::size_t>(n)}); !sent) {
      out.error = std::move(sent).error();
      return out;
    }
    out.bytes += static_cast<std::uint64_t>(n);
  }
}

// One direction from start to end; closes both of its descriptors on return.
LoopOutcome run_direction(Direction direction, UniqueFd from, UniqueFd to,
                          std::atomic<std::uint64_t>& counter, const log::Span& span) {
  LoopOutcome out = copy_loop(from.get(), to.get());
  // One addition per direction. Bytes delivered before a failure count too: they
  // reached the peer and belong in the connection's traffic.
  if (out.bytes != 0) counter.fetch_add(out.bytes, std::memory_order_relaxed);
  if (!out.error) {
    ::shutdown(to.get(), SHUT_WR);
    KLOG_TRACE_IN(span, kTarget, "[CONNECT/RELAY] direction finished", {"direction", direction_name(direction)},
                  {"bytes", out.bytes});
  }
  return out;
}

}  // namespace

Result<RelayTraffic> standard_copy_relay(UniqueFd client, UniqueFd upstream, RelayCounters counters,
                                         const log::Span& span) {
  KLOG_TRACE_IN(span, kTarget, "[CONNECT/RELAY] falling back to standard-copy relay");

  Result<UniqueFd> client_dup = fd::duplicate(client.get());
  if (!client_dup) return std::move(client_dup).error();
  Result<UniqueFd> upstream_dup = fd::duplicate(upstream.get());
  if (!upstream_dup) return std::move(upstream_dup).error();
  if (auto r = fd::set_nonblocking(client.get(), false); !r) return std::move(r).error();
  if (auto r = fd::set_nonblocking(upstream.get(), false); !r) return std::move(r).error();

  LoopOutcome upload;
  bool upload_panicked = false;
  // Joined on every way out of this function.
  Result<NamedThread> upload_thread = NamedThread::spawn(
      "relay-upload", [&upload, &upload_panicked, &counters, &span, from = std::move(client_dup).value(),
                       to = std::move(upstream_dup).value()]() mutable {
        try {
          upload = run_direction(Direction::Upload, std::move(from), std::move(to), *counters.upload, span);
        } catch (...) {
          upload_panicked = true;
        }
      });
  if (!upload_thread) return std::move(upload_thread).error();

  LoopOutcome download =
      run_direction(Direction::Download, std::move(upstream), std::move(client), *counters.download, span);
  upload_thread->join();

  if (upload_panicked) return Error("relay upload thread panicked");
  if (upload.error) return std::move(*upload.error);
  if (download.error) return std::move(*download.error);
  return RelayTraffic{upload.bytes, download.bytes};
}

}  // namespace korvu::relay
