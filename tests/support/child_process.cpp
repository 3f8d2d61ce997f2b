/*
 * Forks the relay binary into its own working directory with a filtered environment and standard
 * output and error redirected to files there, then lets tests poll those files, the child's /proc
 * status and its exit, each against a deadline. Output is re-read from the files on every call, so
 * any text the child has written so far is visible. wait_exit sets reaped_ once the child is
 * collected, and the destructor only kills and waits for a child not yet reaped. TempDir, the file
 * helpers, strip_ansi and count_occurrences serve the same tests.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvu::testing {
namespace {

// Matching includes the '=', so "HTTP_PROXY=x" is dropped but "HTTP_PROXY_X=x" is kept; dropping
// ASAN_OPTIONS leaves the value appended later as the only one.
bool removed_variable(const char* entry) {
  static const char* const kRemoved[] = {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=", "https_proxy=",
                                         "ALL_PROXY=",  "all_proxy=",  "NO_COLOR=",    "ASAN_OPTIONS="};
  for (const char* prefix : kRemoved) {
    if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvu-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so pattern then holds the created directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ChildProcess::ChildProcess(const std::string& binary, const std::filesystem::path& workdir,
                           const std::vector<std::string>& args)
    : out_path_(workdir / ".stdout"), err_path_(workdir / ".stderr") {
  // envp and argv point into these strings, so they must stay alive until execve; they live until
  // the constructor returns.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!removed_variable(*e)) env_storage.emplace_back(*e);
  }
  // The child's own sanitizer report must not be hidden by leak checks of a process
  // that is killed on purpose.
  env_storage.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The dup2 copies on descriptors 1 and 2 do not carry O_CLOEXEC, so after exec the child keeps
  // only those and not the originals.
  int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create capture files");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // 126 marks a failed chdir and 127 a failed execve; wait_exit reports both as ordinary exit
    // statuses.
    if (::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  // Checked after the parent closes both capture descriptors, so neither is left open when fork
  // fails.
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string strip_ansi(const std::string& text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CSI sequence is ESC '[' plus bytes up to a final byte in '@'..'~'; the loop's ++i then
    // skips that final byte. "\x1b[31mred" becomes "red". An ESC not followed by '[' is kept.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

std::string ChildProcess::raw_out() const { return read_file(out_path_); }
std::string ChildProcess::out() const { return strip_ansi(raw_out()); }
std::string ChildProcess::err() const { return read_file(err_path_); }

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so text written during the final sleep still counts.
  return out().find(text) != std::string::npos;
}

bool ChildProcess::wait_for_signal_handlers(std::chrono::milliseconds timeout) const {
  // SigCgt is a hex mask where bit n-1 stands for signal n: SIGINT 2 and SIGTERM 15 give 0x4002.
  const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    auto pos = status.find("SigCgt:");
    if (pos != std::string::npos) {
      // Skips the 7 characters of "SigCgt:"; stoull skips the whitespace before the hex digits.
      unsigned long long caught = std::stoull(status.substr(pos + 7), nullptr, 16);
      if ((caught & wanted) == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ChildProcess::signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A second call after the child was collected returns nullopt.
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL (9) yields 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::size_t count_occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes after each match, so overlaps are not counted: "aa" occurs once in "aaa".
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace korvu::testing
