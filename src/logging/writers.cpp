/*
 * Writes log lines to the console and to a log file so that lines from different threads stay
 * whole. DirectConsoleWriter writes on the calling thread under a mutex. AsyncConsoleWriter and
 * FileWriter queue lines under mutex_, and one writer thread, woken through wake_, swaps the whole
 * queue out and writes it with the lock released. stop() sets closed_, wakes the thread and joins
 * it; run() leaves only once the queue is empty, so lines accepted before stop() are written.
 */
#include "logging/writers.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "korvu/fd.hpp"
#include "korvu/metrics/metrics.hpp"

namespace vardel_korvu::logging {
namespace {

// A flush waits at most this long for the writer thread (a stalled console must not
// hang shutdown).
constexpr auto kFlushTimeout = std::chrono::seconds(5);

}  // namespace

// Appends the newline to a copy so that line and newline reach write_all as one buffer. The result
// is discarded because standard error is where a failure would be reported.
void report_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)korvu::fd::write_all(STDERR_FILENO, text);
}

// ---- DirectConsoleWriter ----------------------------------------------------------

void DirectConsoleWriter::write_line(std::string line) {
  std::lock_guard lock(mutex_);
  // Console failures are not reported: the console is where a report would go.
  (void)korvu::fd::write_all(fd_, line);
}

// ---- AsyncConsoleWriter -----------------------------------------------------------

AsyncConsoleWriter::AsyncConsoleWriter(int fd, ErrorReporter report) : fd_(fd), report_(std::move(report)) {
  auto thread = korvu::NamedThread::spawn("log-console", [this] { run(); });
  if (thread) {
    thread_ = std::move(thread).value();
  } else {
    closed_ = true;  // without its thread the writer writes on the emitting thread
  }
}

AsyncConsoleWriter::~AsyncConsoleWriter() { stop(); }

korvu::Result<void> AsyncConsoleWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return korvu::Error("async writer closed");
    queue_.push_back(std::move(line));
    ++pushed_;
  }
  wake_.notify_one();
  return {};
}

// Unlike push(), this never refuses a line. After stop() it falls through to a direct write under
// direct_mutex_, so it cannot interleave with a batch the writer thread is still writing.
void AsyncConsoleWriter::write_line(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back(std::move(line));
      ++pushed_;
      wake_.notify_one();
      return;
    }
  }
  std::lock_guard lock(direct_mutex_);
  (void)korvu::fd::write_all(fd_, line);
}

void AsyncConsoleWriter::flush() {
  std::unique_lock lock(mutex_);
  // The target is a snapshot of pushed_, so lines pushed after flush() begins are not waited for.
  // For example, with 10 pushed and 7 written it waits until written_ reaches 10, closed_ is set,
  // or kFlushTimeout passes.
  const std::uint64_t target = pushed_;
  written_cv_.wait_for(lock, kFlushTimeout, [&] { return written_ >= target || closed_; });
}

void AsyncConsoleWriter::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  written_cv_.notify_all();
  thread_.join();
}

void AsyncConsoleWriter::run() {
  bool failing = false;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) break;  // closed and drained
    std::deque<std::string> batch;
    // Swapping the queue out lets emitting threads keep pushing while this batch is written
    // without the lock.
    batch.swap(queue_);
    lock.unlock();
    {
      // Direct writes made once stop() has begun must not interleave with these.
      std::lock_guard direct(direct_mutex_);
      for (const std::string& line : batch) {
        auto written = korvu::fd::write_all(fd_, line);
        // failing is declared outside the loop, so it carries across batches and a report is made
        // only when the previous write succeeded. Lines a, b and c all failing give one report.
        if (!written.ok() && !failing) report_("async writer error: " + written.error().full());
        failing = !written.ok();
      }
    }
    lock.lock();
    // written_ rises only after the batch has gone to the fd, so flush() returning means those
    // lines were written or failed.
    written_ += batch.size();
    written_cv_.notify_all();
  }
}

// ---- FileWriter -------------------------------------------------------------------

FileWriter::FileWriter(int fd, std::size_t capacity, ErrorReporter report)
    : fd_(fd), capacity_(capacity), report_(std::move(report)) {}

FileWriter::~FileWriter() { stop(); }

void FileWriter::start() {
  std::lock_guard lock(mutex_);
  // A second start(), or one after stop(), does nothing.
  if (thread_.joinable() || closed_) return;
  // Without its thread the queue is written when the writer stops.
  if (auto thread = korvu::NamedThread::spawn("log-file", [this] { run(); })) thread_ = std::move(thread).value();
}

bool FileWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // With capacity 3 and no thread draining, the fourth and fifth pushes land here. Each is
    // counted both in dropped_ and in the process-wide metric.
    if (queue_.size() >= capacity_) {
      ++dropped_;
      korvu::metrics::metrics().log_lines_dropped.inc();
      return false;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

bool FileWriter::accepting() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

std::uint64_t FileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FileWriter::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  korvu::NamedThread thread;
  {
    std::lock_guard lock(mutex_);
    // A stop() after a completed one returns here, with closed_ set and fd_ already -1.
    if (closed_ && fd_ < 0) return;
    closed_ = true;
    // The thread is moved out under the lock so that the join below runs without mutex_, which
    // run() needs in order to finish.
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) {
    thread.join();
  } else {
    run();  // never started: write what was queued on this thread
  }
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FileWriter::run() {
  bool failing = false;
  std::string chunk;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) break;  // closed and drained
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.unlock();
    chunk.clear();
    // The batch is concatenated so that many lines go to the file in one write_all call instead of
    // one call per line.
    for (const std::string& line : batch) chunk += line;
    auto written = korvu::fd::write_all(fd_, chunk);
    if (!written.ok() && !failing) report_("log file write error: " + written.error().full());
    failing = !written.ok();
    lock.lock();
  }
}

}  // namespace vardel_korvu::logging
