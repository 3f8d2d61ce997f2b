#pragma once
// Output writers of the logging pipeline. Each takes complete lines (or the pretty
// layout's complete blocks) and writes every one with whole write(2) calls under
// one owner, so lines from different threads never interleave.
//
//  - DirectConsoleWriter: writes on the emitting thread, serialised by a mutex.
//  - AsyncConsoleWriter: an unbounded queue drained by one dedicated writer thread;
//    emitting threads never touch the console.
//  - FileWriter: a bounded queue drained by one dedicated writer thread that owns
//    the log file; a full queue drops lines (and counts them) instead of blocking.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "korvu/result.hpp"
#include "korvu/thread.hpp"

namespace vardel_korvu::logging {

// Receives diagnostic lines about the writers themselves ("async writer error: ...");
// the default writes them to standard error.
using ErrorReporter = std::function<void(std::string_view line)>;
void report_to_stderr(std::string_view line);

class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void write_line(std::string line) = 0;
  // Waits (bounded) until every line accepted before the call has been written.
  virtual void flush() {}
  // Flushes and stops any background writer; later lines are written directly.
  virtual void stop() {}
};

// Does not own `fd` (standard output).
class DirectConsoleWriter final : public ConsoleSink {
 public:
  explicit DirectConsoleWriter(int fd) : fd_(fd) {}
  void write_line(std::string line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Owns its writer thread, not `fd`. A write failure is reported as
// "async writer error: <cause>" (once per run of failures) and the writer goes on
// with the next line.
class AsyncConsoleWriter final : public ConsoleSink {
 public:
  explicit AsyncConsoleWriter(int fd, ErrorReporter report = report_to_stderr);
  ~AsyncConsoleWriter() override;
  AsyncConsoleWriter(const AsyncConsoleWriter&) = delete;
  AsyncConsoleWriter& operator=(const AsyncConsoleWriter&) = delete;

  // Queues a line. Error "async writer closed" once the writer has stopped (the
  // line is not queued).
  korvu::Result<void> push(std::string line);
  // Queues the line; once the writer has stopped the line is written directly on
  // the calling thread, so nothing emitted during shutdown is lost.
  void write_line(std::string line) override;
  void flush() override;
  // Writes every queued line, then ends the writer thread. Idempotent.
  void stop() override;

 private:
  void run();

  int fd_;
  ErrorReporter report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::deque<std::string> queue_;
  std::uint64_t pushed_ = 0;   // guarded by mutex_
  std::uint64_t written_ = 0;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
  std::mutex direct_mutex_;    // serialises the writer thread with direct writes after stop
  std::mutex stop_mutex_;
  korvu::NamedThread thread_;
};

// Owns the log file descriptor and its writer thread. The thread is started by
// start() (separately, so a test can fill the queue deterministically).
class FileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128000;

  FileWriter(int fd, std::size_t capacity = kDefaultCapacity,
             ErrorReporter report = report_to_stderr);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void start();
  // Queues a line. False when the line was dropped: the queue is full (counted in
  // dropped()) or the writer has been stopped.
  bool push(std::string line);
  bool accepting() const;
  // Writes every queued line, ends the writer thread and closes the file.
  // Idempotent; lines pushed afterwards are refused.
  void stop();
  std::uint64_t dropped() const;

 private:
  void run();

  int fd_;
  std::size_t capacity_;
  ErrorReporter report_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  std::mutex stop_mutex_;
  korvu::NamedThread thread_;
};

}  // namespace vardel_korvu::logging
