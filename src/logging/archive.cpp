/*
 * Moves aside an existing log file before a new one is started. archive_log_file does nothing when
 * the path cannot be stat'ed or the mode is None. Otherwise it names the archive after the local
 * time, as base "%Y-%m-%d_%H-%M-%S" in the same directory. rename_archive then moves the file to
 * base.log, or compress_archive writes base.log.gz and deletes the original. On a name clash both
 * helpers try "-1", "-2" and so on. Fd closes descriptors on every return path. fallback_log_path
 * derives a separate, pid-tagged name from a configured path.
 */
#include "logging/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "korvu/fd.hpp"
#include "logging/writers.hpp"

namespace vardel_korvu::logging {
namespace {

namespace fs = std::filesystem;
using korvu::Error;
using korvu::Result;

// Archive names taken in one second before giving up ("-1" ... "-999").
constexpr int kMaxNameAttempts = 1000;
// Size of both the read buffer and the deflate output buffer in gzip_stream.
constexpr std::size_t kChunk = 64 * 1024;

// Closes the descriptor it owns.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes any descriptor already held before taking the new one, so adopting in a loop does not
  // leak.
  void adopt(int fd) noexcept {
    reset();
    fd_ = fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports close(2)'s result (0 or an errno).
  int reset() noexcept {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

std::string local_time_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  // Converts to the local time zone, so the archive name follows the machine's clock setting. The
  // format always yields 19 characters, which fits the 64-byte buffer.
  localtime_r(&t, &tm);
  std::array<char, 64> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf.data(), n);
}

std::string archive_candidate(const fs::path& dir, const std::string& base, int attempt,
                              std::string_view extension) {
  std::string name = base;
  // Attempt 0 has no suffix. For example, attempt 2 with base B and extension ".log" gives
  // dir/B-2.log.
  if (attempt > 0) name += "-" + std::to_string(attempt);
  name += extension;
  return (dir / name).string();
}

Result<void> rename_archive(const std::string& path, const fs::path& dir, const std::string& base) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string dest = archive_candidate(dir, base, attempt, ".log");
    // With RENAME_NOREPLACE an existing destination fails with EEXIST instead of being
    // overwritten, and the loop then moves on to the next suffix.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: check, then rename.
      if (::access(dest.c_str(), F_OK) == 0) continue;
      if (::rename(path.c_str(), dest.c_str()) == 0) return {};
      err = errno;
    }
    // Any other errno stops the search at once and is reported with both paths.
    return Error::from_errno("rename " + path + " to " + dest, err);
  }
  return Error("rename " + path + ": every archive name for " + base + " is taken");
}

// Deflates everything readable from `in` into `out` as one gzip member.
Result<void> gzip_stream(int in, const std::string& in_name, int out, const std::string& out_name) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper with no file name and modification time 0.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("compress " + in_name + ": deflateInit2 failed");
  }
  // Calls deflateEnd on every return after a successful deflateInit2, including the error returns
  // inside the loop.
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};

  std::vector<unsigned char> in_buf(kChunk);
  std::vector<unsigned char> out_buf(kChunk);
  int flush = Z_NO_FLUSH;
  // Each pass feeds one read into deflate. A read of 0 bytes (end of file) switches to Z_FINISH,
  // and after that pass the loop ends. EINTR retries the read without feeding anything.
  while (flush != Z_FINISH) {
    const ssize_t n = ::read(in, in_buf.data(), in_buf.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Error::from_errno("read " + in_name, err);
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in_buf.data();
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer means deflate may have more to give, so it is drained until a pass
    // leaves space.
    do {
      zs.next_out = out_buf.data();
      zs.avail_out = static_cast<uInt>(out_buf.size());
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Error("compress " + in_name + ": deflate failed");
      const std::size_t have = out_buf.size() - zs.avail_out;
      auto written = korvu::fd::write_all(
          out, std::string_view(reinterpret_cast<const char*>(out_buf.data()), have));
      if (!written.ok()) return Error::from_errno("write " + out_name, written.error().code().value());
    } while (zs.avail_out == 0);
  }
  return {};
}

Result<void> compress_archive(const std::string& path, const fs::path& dir, const std::string& base) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    const int err = errno;
    return Error::from_errno("open " + path, err);
  }

  Fd out;
  std::string dest;
  for (int attempt = 0; attempt < kMaxNameAttempts && !out; ++attempt) {
    dest = archive_candidate(dir, base, attempt, ".log.gz");
    // O_EXCL makes creation fail on an existing file, so an archive is never overwritten. EEXIST
    // moves on to the next name, and any other failure ends the call.
    out.adopt(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const int err = errno;
    if (!out && err != EEXIST) return Error::from_errno("create " + dest, err);
  }
  if (!out) return Error("create " + path + " archive: every archive name for " + base + " is taken");

  // Closes and deletes the partial .gz, so a failed compression leaves only the original log in
  // place.
  auto fail = [&](Error error) -> Result<void> {
    out.reset();
    ::unlink(dest.c_str());
    return error;
  };
  if (auto done = gzip_stream(in.get(), path, out.get(), dest); !done.ok()) {
    return fail(std::move(done).error());
  }
  // The log file is removed next: its archive must be on disk first.
  if (::fsync(out.get()) != 0) {
    const int err = errno;
    // EINVAL and EROFS mean the descriptor cannot be synced, and they are not treated as failures.
    if (err != EINVAL && err != EROFS) return fail(Error::from_errno("sync " + dest, err));
  }
  // close can report a failed write, so it is checked before the source is removed.
  if (const int err = out.reset(); err != 0) return fail(Error::from_errno("close " + dest, err));
  in.reset();
  // The archive is already complete here, so a failed unlink leaves both files and reports the
  // error.
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    return Error::from_errno("remove " + path, err);
  }
  return {};
}

}  // namespace

Result<void> archive_log_file(const std::string& path, korvu::config::LogFileMode mode) {
  return archive_log_file(path, mode, std::chrono::system_clock::now());
}

Result<void> archive_log_file(const std::string& path, korvu::config::LogFileMode mode,
                              std::chrono::system_clock::time_point now) {
  struct stat st {};
  // A path that cannot be stat'ed, for example because no log exists yet, has nothing to archive
  // and counts as success.
  if (::stat(path.c_str(), &st) != 0) return {};
  const fs::path dir = fs::path(path).parent_path();
  switch (mode) {
    case korvu::config::LogFileMode::None: return {};
    case korvu::config::LogFileMode::Rename: return rename_archive(path, dir, local_time_name(now));
    case korvu::config::LogFileMode::Compress:
      return compress_archive(path, dir, local_time_name(now));
  }
  return {};
}

// Inserts "-pid" before the extension. For example, "run/app.txt" with pid 7 gives
// "run/app-7.txt". A path ending in "/" has an empty filename, so "logs/" gives
// "logs/latest-7.log".
std::string fallback_log_path(std::string_view path, long pid) {
  const fs::path p{std::string(path)};
  const fs::path name = p.filename();
  std::string stem = name.stem().string();
  std::string extension = name.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  if (stem.empty()) stem = "latest";
  if (extension.empty()) extension = "log";
  return (p.parent_path() / (stem + "-" + std::to_string(pid) + "." + extension)).string();
}

}  // namespace vardel_korvu::logging
