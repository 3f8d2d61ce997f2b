#include "korvu/relay/io_uring.hpp"

#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvu/unique_fd.hpp"
#include "korvu/relay/standard_copy.hpp"
#include "engine_call.hpp"
#include "korvu/fd.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::relay {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kImpTarget = "korvu::relay::linux::imp";
constexpr std::string_view kRelayTarget = "korvu::relay";

// Completion queue size. Every relay keeps up to two operations in flight (one per
// direction), far more than the 256 submission entries; a large completion queue
// keeps completions from overflowing into the kernel's backlog under load.
constexpr unsigned kCompletionEntries = 16384;

constexpr std::string_view kQueueFull = "shared io_uring worker queue is full";
constexpr std::string_view kUnavailable = "shared io_uring worker is unavailable";
constexpr std::string_view kFailedToInitialize = "shared io_uring worker failed to initialize";
constexpr std::string_view kDroppedResponse = "shared io_uring worker dropped relay response";


// One connection handed to the worker.
struct Job {
  detail::SharedSockets sockets;
  std::size_t buffer_size = kDefaultRelayBufferSize;
  RelayCounters counters;
  log::Span span;
  detail::RelayReply reply;
};

// The target of one submission; its address is the submission's user data.
class Completion {
 public:
  virtual void complete(int res) = 0;

 protected:
  ~Completion() = default;
};

}  // namespace

class IoUringWorker::Impl {
 public:
  explicit Impl(IoUringWorkerOptions options) : options_(std::move(options)) {}
  ~Impl();

  // Starts the worker on first use; the outcome holds from then on.
  Result<void> ensure_started();
  // Queues the job without waiting. On failure the job stays with the caller.
  Result<void> hand_over(Job& job);

  void set_paused(bool paused);
  int setup_attempts() const noexcept { return setup_attempts_.load(); }
  std::size_t queued() {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
  }

  // ---- worker thread side ----
  struct Intake {
    std::vector<Job> jobs;
    bool stopping = false;
  };
  // Takes the queued jobs (none while paused) and clears the wake-up counter.
  Intake take_jobs();
  int wake_fd() const noexcept { return wake_fd_.get(); }
  // The ring failed for good: no job is taken any more.
  void mark_gone();

 private:
  void run(std::promise<Result<void>> ready);
  void wake() const noexcept;

  const IoUringWorkerOptions options_;
  std::atomic<int> setup_attempts_{0};

  std::mutex start_mutex_;
  std::optional<Result<void>> started_;
  NamedThread thread_;

  std::mutex queue_mutex_;
  std::deque<Job> queue_;
  bool paused_ = false;
  bool gone_ = false;
  bool stopping_ = false;
  UniqueFd wake_fd_;
};

namespace {

// The worker's event loop: every relay on one ring, each direction a small state
// machine with at most one operation in flight. Lives on the worker thread only.
class RingLoop {
 public:
  RingLoop(IoUringWorker::Impl& owner, io_uring& ring) : owner_(owner), ring_(ring), wake_(*this) {}

  // Runs until the owner stops and every relay has ended and every completion has
  // been reaped; or until the ring fails for good.
  void run();

 private:
  enum class OpKind { Recv, Send, PollIn, PollOut, PollWake };
  struct Pending {
    Completion* target;
    OpKind kind;
    int fd;
    void* buf;
    std::size_t len;
  };

  struct Relay;

  class DirectionState final : public Completion {
   public:
    DirectionState(RingLoop& loop, Relay& relay, Direction direction) : loop_(loop), relay_(relay), direction_(direction) {}
    void complete(int res) override { loop_.on_direction(*this, res); }

    RingLoop& loop_;
    Relay& relay_;
    const Direction direction_;
    int from = -1;
    int to = -1;
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t buffer_size = 0;
    std::size_t chunk = 0;   // bytes of the current chunk
    std::size_t sent = 0;    // of which written
    std::uint64_t total = 0;
    bool writing = false;
    bool polling = false;    // waiting for readiness before retrying the operation
    bool done = false;
  };

  struct Relay {
    Relay(RingLoop& loop, Job j)
        : job(std::move(j)), upload(loop, *this, Direction::Upload), download(loop, *this, Direction::Download) {}
    Job job;
    DirectionState upload;
    DirectionState download;
    std::optional<Error> first_error;
    std::list<std::unique_ptr<Relay>>::iterator self;
  };

  class WakeOp final : public Completion {
   public:
    explicit WakeOp(RingLoop& loop) : loop_(loop) {}
    void complete(int) override { loop_.on_wake(); }

   private:
    RingLoop& loop_;
  };

  void queue_op(Completion* target, OpKind kind, int fd, void* buf = nullptr, std::size_t len = 0) {
    backlog_.push_back(Pending{target, kind, fd, buf, len});
  }
  void flush_backlog();
  void reap();
  void fail_everything(const Error& error);

  void on_wake();
  void start_relay(Job job);
  void start_direction(DirectionState& d, int from, int to, std::shared_ptr<std::atomic<std::uint64_t>> counter);
  void issue(DirectionState& d);
  void on_direction(DirectionState& d, int res);
  void end_direction(DirectionState& d, std::optional<Error> error);

  IoUringWorker::Impl& owner_;
  io_uring& ring_;
  WakeOp wake_;
  bool stopping_ = false;
  std::deque<Pending> backlog_;
  std::size_t in_flight_ = 0;
  std::list<std::unique_ptr<Relay>> relays_;
};

void RingLoop::run() {
  queue_op(&wake_, OpKind::PollWake, owner_.wake_fd());
  while (!(stopping_ && relays_.empty() && backlog_.empty() && in_flight_ == 0)) {
    // Everything queued goes to the kernel before the loop waits: an operation left in
    // the backlog while every submitted one waits for a quiet peer would never start.
    flush_backlog();
    while (!backlog_.empty()) {
      const int r = ::io_uring_submit(&ring_);
      if (r == -EBUSY || r == -EAGAIN) break;  // completions first; the wait below returns at once
      if (r < 0 && r != -EINTR) {
        fail_everything(fd::os_error(-r, "io_uring_submit_and_wait").context("io_uring_enter"));
        return;
      }
      flush_backlog();
    }
    const int r = ::io_uring_submit_and_wait(&ring_, 1);
    if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY && r != -ETIME) {
      fail_everything(fd::os_error(-r, "io_uring_submit_and_wait").context("io_uring_enter"));
      return;
    }
    reap();
  }
}

void RingLoop::flush_backlog() {
  while (!backlog_.empty()) {
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    if (sqe == nullptr) return;  // the ring is full; the rest goes with the next submit
    const Pending p = backlog_.front();
    backlog_.pop_front();
    switch (p.kind) {
      case OpKind::Recv:
        ::io_uring_prep_recv(sqe, p.fd, p.buf, p.len, 0);
        break;
      case OpKind::Send:
        // MSG_NOSIGNAL: a peer that went away is an EPIPE here, not a SIGPIPE.
        ::io_uring_prep_send(sqe, p.fd, p.buf, p.len, MSG_NOSIGNAL);
        break;
      case OpKind::PollIn:
      case OpKind::PollWake:
        ::io_uring_prep_poll_add(sqe, p.fd, POLLIN);
        break;
      case OpKind::PollOut:
        ::io_uring_prep_poll_add(sqe, p.fd, POLLOUT);
        break;
    }
    ::io_uring_sqe_set_data(sqe, p.target);
    ++in_flight_;
  }
}

void RingLoop::reap() {
  io_uring_cqe* cqe = nullptr;
  while (::io_uring_peek_cqe(&ring_, &cqe) == 0) {
    auto* target = static_cast<Completion*>(::io_uring_cqe_get_data(cqe));
    const int res = cqe->res;
    ::io_uring_cqe_seen(&ring_, cqe);
    --in_flight_;
    if (target != nullptr) target->complete(res);
  }
}

void RingLoop::fail_everything(const Error& error) {
  owner_.mark_gone();
  // Operations may still be in flight in a ring that no longer answers: their buffers
  // are left allocated rather than freed under the kernel.
  for (auto& relay : relays_) {
    (void)relay->upload.buffer.release();
    (void)relay->download.buffer.release();
    std::move(relay->job.reply).complete(error);
  }
  relays_.clear();
}

void RingLoop::on_wake() {
  IoUringWorker::Impl::Intake intake = owner_.take_jobs();
  for (Job& job : intake.jobs) start_relay(std::move(job));
  if (intake.stopping && !stopping_) {
    stopping_ = true;
    for (auto& relay : relays_) relay->job.sockets->shutdown_both();
  }
  if (!stopping_) queue_op(&wake_, OpKind::PollWake, owner_.wake_fd());
}

void RingLoop::start_relay(Job job) {
  KLOG_TRACE_IN(job.span, kImpTarget, "[CONNECT/RELAY] starting io-uring relay");
  auto owned = std::make_unique<Relay>(*this, std::move(job));
  Relay& relay = *owned;
  relays_.push_front(std::move(owned));
  relay.self = relays_.begin();
  if (stopping_) relay.job.sockets->shutdown_both();
  const int client = relay.job.sockets->client.get();
  const int upstream = relay.job.sockets->upstream.get();
  start_direction(relay.upload, client, upstream, relay.job.counters.upload);
  start_direction(relay.download, upstream, client, relay.job.counters.download);
}

void RingLoop::start_direction(DirectionState& d, int from, int to,
                               std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  d.from = from;
  d.to = to;
  d.counter = std::move(counter);
  d.buffer_size = d.relay_.job.buffer_size;
  // Zero-filled, and kept for the direction's whole life.
  d.buffer.reset(new (std::nothrow) std::uint8_t[d.buffer_size]());
  if (!d.buffer) {
    end_direction(d, Error("allocate relay buffer", std::make_error_code(std::errc::not_enough_memory)));
    return;
  }
  issue(d);
}

void RingLoop::issue(DirectionState& d) {
  if (d.writing) {
    queue_op(&d, OpKind::Send, d.to, d.buffer.get() + d.sent, d.chunk - d.sent);
  } else {
    queue_op(&d, OpKind::Recv, d.from, d.buffer.get(), d.buffer_size);
  }
}

void RingLoop::on_direction(DirectionState& d, int res) {
  const std::string_view name = direction_name(d.direction_);
  const log::Span& span = d.relay_.job.span;
  if (d.polling) {
    // Readiness (or an error the retried operation will report): try again.
    d.polling = false;
    issue(d);
    return;
  }
  if (res == -EINTR) {
    issue(d);
    return;
  }
  if (res == -EAGAIN) {
    // The sockets come from the reactor in non-blocking mode; wait for readiness.
    d.polling = true;
    queue_op(&d, d.writing ? OpKind::PollOut : OpKind::PollIn, d.writing ? d.to : d.from);
    return;
  }

  if (!d.writing) {
    if (res < 0) {
      Error error = fd::os_error(-res, "io_uring recv");
      KLOG_TRACE_IN(span, kRelayTarget, "[CONNECT/RELAY] direction read failed", {"direction", name},
                    {"bytes", d.total}, {"error", error.message()});
      end_direction(d, std::move(error));
      return;
    }
    if (res == 0) {
      ::shutdown(d.to, SHUT_WR);  // a failure here changes nothing for this direction
      KLOG_TRACE_IN(span, kRelayTarget, "[CONNECT/RELAY] direction finished (EOF)", {"direction", name},
                    {"bytes", d.total});
      end_direction(d, std::nullopt);
      return;
    }
    d.chunk = static_cast<std::size_t>(res);
    d.sent = 0;
    d.writing = true;
    issue(d);
    return;
  }

  if (res <= 0) {
    Error error = res < 0 ? fd::os_error(-res, "io_uring send") : Error("failed to write whole buffer", make_error_code(IoKind::Other));
    KLOG_TRACE_IN(span, kRelayTarget, "[CONNECT/RELAY] direction write failed", {"direction", name},
                  {"bytes", d.total}, {"error", error.message()});
    end_direction(d, std::move(error));
    return;
  }
  d.sent += static_cast<std::size_t>(res);
  if (d.sent < d.chunk) {
    issue(d);
    return;
  }
  d.total += d.chunk;
  d.counter->fetch_add(d.chunk, std::memory_order_relaxed);
  d.writing = false;
  issue(d);
}

void RingLoop::end_direction(DirectionState& d, std::optional<Error> error) {
  Relay& relay = d.relay_;
  d.done = true;
  d.buffer.reset();  // nothing of this direction is in flight any more
  if (error && !relay.first_error) relay.first_error = std::move(error);
  if (!relay.upload.done || !relay.download.done) return;

  // Both directions have ended and every completion of the relay has been reaped:
  // the relay (and its reference to the sockets) can go before the reply is sent.
  Result<RelayTraffic> result = relay.first_error ? Result<RelayTraffic>(std::move(*relay.first_error))
                                                  : Result<RelayTraffic>(RelayTraffic{relay.upload.total,
                                                                                      relay.download.total});
  detail::RelayReply reply = std::move(relay.job.reply);
  relays_.erase(relay.self);
  std::move(reply).complete(std::move(result));
}

}  // namespace

// ---- IoUringWorker::Impl ------------------------------------------------------------------

IoUringWorker::Impl::~Impl() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

Result<void> IoUringWorker::Impl::ensure_started() {
  std::lock_guard lock(start_mutex_);
  if (started_) return *started_;

  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    started_.emplace(Error::from_errno("eventfd", errno).context(std::string(kFailedToInitialize)));
    return *started_;
  }
  wake_fd_.reset(fd);

  std::promise<Result<void>> ready;
  std::future<Result<void>> ready_future = ready.get_future();
  Result<NamedThread> thread = NamedThread::spawn(
      "relay-io-uring", [this, ready = std::move(ready)]() mutable { run(std::move(ready)); }, options_.thread_stack);
  if (!thread) {
    started_.emplace(std::move(thread).error().context(std::string(kFailedToInitialize)));
    return *started_;
  }
  thread_ = std::move(*thread);
  Result<void> outcome = ready_future.get();
  if (!outcome) {
    thread_.join();  // it ended right after reporting
    started_.emplace(std::move(outcome).error().context(std::string(kFailedToInitialize)));
  } else {
    started_.emplace();
  }
  return *started_;
}

void IoUringWorker::Impl::run(std::promise<Result<void>> ready) {
  setup_attempts_.fetch_add(1);
  int r = options_.before_ring_setup ? options_.before_ring_setup() : 0;
  io_uring ring;
  if (r >= 0) {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    r = ::io_uring_queue_init_params(options_.ring_entries, &ring, &params);
    if (r == -EINVAL) r = ::io_uring_queue_init(options_.ring_entries, &ring, 0);  // no CQSIZE support
  }
  if (r < 0) {
    // -EPERM (io_uring disabled by policy), -ENOSYS (no io_uring in this kernel), ...
    ready.set_value(Error::from_errno("io_uring_queue_init", -r));
    return;
  }
  ready.set_value(Result<void>());

  RingLoop loop(*this, ring);
  loop.run();
  ::io_uring_queue_exit(&ring);

  // Jobs that arrived after the loop ended: their connections fall back.
  std::deque<Job> left;
  {
    std::lock_guard lock(queue_mutex_);
    gone_ = true;
    left.swap(queue_);
  }
}

Result<void> IoUringWorker::Impl::hand_over(Job& job) {
  if (Result<void> started = ensure_started(); !started) return started;
  {
    std::lock_guard lock(queue_mutex_);
    if (gone_ || stopping_) return Error(std::string(kUnavailable));
    if (queue_.size() >= options_.queue_capacity) return Error(std::string(kQueueFull));
    queue_.push_back(std::move(job));
  }
  wake();
  return {};
}

void IoUringWorker::Impl::wake() const noexcept {
  if (!wake_fd_) return;
  const std::uint64_t one = 1;
  // Only fails when the counter would overflow, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void IoUringWorker::Impl::set_paused(bool paused) {
  {
    std::lock_guard lock(queue_mutex_);
    paused_ = paused;
  }
  wake();
}

IoUringWorker::Impl::Intake IoUringWorker::Impl::take_jobs() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
  Intake intake;
  std::deque<Job> dropped;
  std::lock_guard lock(queue_mutex_);
  intake.stopping = stopping_;
  if (stopping_) {
    dropped.swap(queue_);  // unanswered: their connections fall back
  } else if (!paused_) {
    intake.jobs.reserve(queue_.size());
    for (Job& job : queue_) intake.jobs.push_back(std::move(job));
    queue_.clear();
  }
  return intake;
}

void IoUringWorker::Impl::mark_gone() {
  std::lock_guard lock(queue_mutex_);
  gone_ = true;
}

// ---- IoUringWorker ------------------------------------------------------------------------

IoUringWorker::IoUringWorker(IoUringWorkerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
IoUringWorker::~IoUringWorker() = default;

IoUringWorker& shared_io_uring_worker() {
  // Never destroyed: the worker thread serves relays until the process ends.
  static IoUringWorker* const worker = new IoUringWorker();
  return *worker;
}

// ---- the connection's side ------------------------------------------------------------------

asio::awaitable<Result<RelayTraffic>> io_uring_relay(asio::ip::tcp::socket client, asio::ip::tcp::socket upstream,
                                                     std::size_t buffer_size, RelayCounters counters, log::Span span,
                                                     IoUringWorker& worker) {
  Result<detail::SharedSockets> detached = detail::detach_sockets(client, upstream);
  if (!detached) co_return std::move(detached).error();
  detail::SharedSockets sockets = std::move(*detached);
  // The ring waits for readiness itself (a poll after EAGAIN) instead of parking
  // blocking operations on kernel worker threads.
  if (Result<void> r = fd::set_nonblocking(sockets->client.get()); !r) co_return std::move(r).error();
  if (Result<void> r = fd::set_nonblocking(sockets->upstream.get()); !r) co_return std::move(r).error();

  std::optional<Error> unavailable;
  {
    auto [reply, receiver] = detail::make_reply_channel(sockets);
    Job job{sockets, buffer_size == 0 ? kDefaultRelayBufferSize : buffer_size, counters, span, std::move(reply)};
    Result<void> handed = worker.impl().hand_over(job);
    if (!handed) {
      unavailable = std::move(handed).error();
    } else {
      std::optional<Result<RelayTraffic>> answer = co_await std::move(receiver).wait();
      if (answer) co_return std::move(*answer);
      unavailable = Error(std::string(kDroppedResponse));
    }
  }  // a job that was not handed over is dropped here

  KLOG_WARN_IN(span, kImpTarget, "[CONNECT/RELAY] io_uring relay unavailable, falling back to async relay",
               {"error", unavailable->message()});
  metrics::metrics().engine_fallbacks[metrics::FallbackKind::IoUringToThreadCopy].inc();
  auto fallback = [sockets, counters, span]() -> Result<RelayTraffic> {
    Result<UniqueFd> client_fd = fd::duplicate(sockets->client.get());
    if (!client_fd) return std::move(client_fd).error();
    Result<UniqueFd> upstream_fd = fd::duplicate(sockets->upstream.get());
    if (!upstream_fd) return std::move(upstream_fd).error();
    return standard_copy_relay(std::move(*client_fd), std::move(*upstream_fd), counters, span);
  };
  co_return co_await detail::run_on_own_thread(sockets, "relay-download", "io_uring relay task panicked: ",
                                               std::move(fallback));
}

namespace testing {

void pause_io_uring_intake(IoUringWorker& worker, bool paused) { worker.impl().set_paused(paused); }
int io_uring_setup_attempts(IoUringWorker& worker) { return worker.impl().setup_attempts(); }
std::size_t io_uring_queued_jobs(IoUringWorker& worker) { return worker.impl().queued(); }

}  // namespace testing

}  // namespace korvu::relay
