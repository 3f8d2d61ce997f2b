#pragma once
// The io_uring relay engine (`network.relay.mode` = "io_uring"). One process-wide
// worker thread, "relay-io-uring", drives one io_uring instance (256 submission
// entries) and runs every io_uring relay of the process concurrently: each connection
// hands its two sockets to the worker as a job through a bounded queue (1024 jobs) and
// awaits the reply without occupying any thread. When the job cannot be handed over
// or is never answered, the connection is carried by the thread-based standard copy
// instead, after the WARN "[CONNECT/RELAY] io_uring relay unavailable, falling back to
// async relay" (log target `korvu::relay::linux::imp`).
//
// Ownership: io_uring_relay takes both sockets and keeps them open until the relay has
// returned. The worker only borrows their descriptors: it owns the relay's buffers,
// and it lets go of a relay (its buffers, its reference to the sockets) only once
// every completion of that relay has been reaped, so no buffer or descriptor is
// released while the kernel may still use it.
//
// A relay job ends when both directions have ended; a failing direction does not stop
// the other. Shutting both sockets down (a close order, a cancelled relay, the
// runtime's teardown) ends the job.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/log.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/result.hpp"
#include "korvu/thread.hpp"

namespace korvu::relay {

// Submission entries of the worker's ring.
inline constexpr unsigned kIoUringRingEntries = 256;
// Jobs waiting for the worker; a full queue sends the relay to the standard copy.
inline constexpr std::size_t kIoUringQueueCapacity = 1024;

struct IoUringWorkerOptions {
  unsigned ring_entries = kIoUringRingEntries;
  std::size_t queue_capacity = kIoUringQueueCapacity;
  // Runs on the worker thread just before the ring is set up; a negative errno
  // returned here fails the set-up as io_uring_queue_init would (tests force a kernel
  // without io_uring this way). Empty: no hook.
  std::function<int()> before_ring_setup;
  // The worker thread's stack.
  std::size_t thread_stack = kThreadStack;
};

// The worker: started on first use; the outcome of that start (running, or the
// initialisation error) holds for the worker's whole life, so a failed start is never
// retried. Thread-safe.
//
// The process-wide worker (shared_io_uring_worker) is never destroyed and ends with
// the process. A worker of one's own (tests) shuts the sockets of its remaining relays
// down, drops its queued jobs (their connections fall back to the standard copy) and
// joins its thread when destroyed.
class IoUringWorker {
 public:
  explicit IoUringWorker(IoUringWorkerOptions options = {});
  ~IoUringWorker();
  IoUringWorker(const IoUringWorker&) = delete;
  IoUringWorker& operator=(const IoUringWorker&) = delete;

  class Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide worker, created (not yet started) on the first call.
IoUringWorker& shared_io_uring_worker();

// Relays the connection on `worker`: detaches both sockets from the reactor (a failure
// is the relay's error), hands them over as a job with `buffer_size` bytes per
// direction (0 counts as kDefaultRelayBufferSize), and returns the job's reply
// unchanged: both totals, or the error of a failed direction (the first to fail). When
// the worker failed to initialise ("shared io_uring worker failed to initialize"), its
// queue is full ("shared io_uring worker queue is full"), it is gone ("shared io_uring
// worker is unavailable") or it dropped the job unanswered ("shared io_uring worker
// dropped relay response"), logs the WARN with that error and returns the result of
// standard_copy_relay, run on a thread of its own ("relay-download"). Each direction
// adds every delivered chunk to its counter with one atomic addition. Events go inside
// `span`. Must run on the connection's strand.
boost::asio::awaitable<Result<RelayTraffic>> io_uring_relay(boost::asio::ip::tcp::socket client,
                                                            boost::asio::ip::tcp::socket upstream,
                                                            std::size_t buffer_size, RelayCounters counters,
                                                            log::Span span,
                                                            IoUringWorker& worker = shared_io_uring_worker());

namespace testing {
// While paused, the worker leaves queued jobs in the queue (so the queue can be filled
// up); resuming takes them in.
void pause_io_uring_intake(IoUringWorker& worker, bool paused);
// Times the worker ran its ring set-up (at most once per worker).
int io_uring_setup_attempts(IoUringWorker& worker);
// Jobs queued and not yet taken in.
std::size_t io_uring_queued_jobs(IoUringWorker& worker);
}  // namespace testing

}  // namespace korvu::relay
