#pragma once
// Runs the built relay binary as a child process in a working directory of its own,
// with standard output and standard error captured to files. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvu::testing {

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

class ChildProcess {
 public:
  // Starts `binary` with `args` in `workdir`; the proxy and colour variables of the
  // environment are removed so that the child only talks to loopback.
  ChildProcess(const std::string& binary, const std::filesystem::path& workdir,
               const std::vector<std::string>& args = {});
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Standard output without its colour sequences, and as written.
  std::string out() const;
  std::string raw_out() const;
  std::string err() const;

  // Waits until standard output contains `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the child has installed handlers for SIGINT and SIGTERM.
  bool wait_for_signal_handlers(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void signal(int signo) const;
  // The exit status, or nullopt when the child did not exit in time (or died by a signal:
  // then 128 + signal number is returned).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// The text without ANSI escape sequences.
std::string strip_ansi(const std::string& text);

// How many times `needle` occurs in `haystack`.
std::size_t count_occurrences(const std::string& haystack, const std::string& needle);

}  // namespace korvu::testing
