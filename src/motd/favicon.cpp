/*
 * Turns an image file into a "data:<mime>;base64,<data>" string. read_regular_file opens the file
 * and reads it under a size cap, MimeTable picks the type from the path's extension, and
 * base64_encode turns the bytes into text. read_favicon joins these three steps, and load_favicon
 * hands that blocking work to a pool thread. The MIME table is built once per process, from
 * /etc/mime.types or, failing that, from the built-in list of image types.
 */
#include "motd/favicon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "korvu/unique_fd.hpp"
#include "korvu/runtime/spawn_blocking.hpp"

namespace vardel_korvu::motd {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// ASCII-only lower-casing: bytes outside A-Z, including those of multi-byte UTF-8 characters, are
// copied unchanged, so "ICON.PNG" matches "png" but no other letters fold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The extension of the last path component: the text after its last dot, when that
// dot is not the component's first character.
std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

korvu::Error io_error(int err) { return korvu::Error::from_code(std::error_code(err, std::system_category())); }

korvu::Result<std::vector<std::uint8_t>> read_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  korvu::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return io_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return korvu::Error("not a regular file");
  // The size comes from fstat, so an oversized file is refused before any buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFaviconBytes) return korvu::Error("file too large");

  std::vector<std::uint8_t> bytes;
  // st_size only sizes the reservation: the loop reads to end of file, so a file that shrinks or
  // grows after fstat is read as it now is, within the cap.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    // The cap is checked after a whole chunk is appended, so at most one 16384-byte chunk beyond
    // it is held before the error.
    if (bytes.size() > kMaxFaviconBytes) return korvu::Error("file too large");  // grew while read
  }
  return bytes;
}

}  // namespace

MimeTable MimeTable::built_in() {
  MimeTable table;
  table.types_ = {
      {"png", "image/png"},      {"apng", "image/apng"},     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},    {"jpe", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},    {"avif", "image/avif"},     {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},   {"svg", "image/svg+xml"},   {"svgz", "image/svg+xml"},
      {"tif", "image/tiff"},     {"tiff", "image/tiff"},
  };
  return table;
}

// Each line is cut at its first "#" and split on whitespace; the first word is the type and every
// later word an extension, stored lower-cased. emplace keeps an existing key, so after "image/png
// png" the line "image/other png apng" leaves png as image/png and maps only apng to image/other.
// A line with only a type adds nothing.
MimeTable MimeTable::parse(std::string_view text) {
  MimeTable table;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    for (std::string ext; words >> ext;) table.types_.emplace(lower(ext), type);
  }
  return table;
}

MimeTable MimeTable::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only an unopenable file falls back here; a readable but empty file gives an empty table, where
  // every path maps to application/octet-stream.
  if (!in) return built_in();
  std::string text(std::istreambuf_iterator<char>(in), {});
  // An I/O failure flagged on the stream also falls back rather than parsing what was read.
  if (in.bad()) return built_in();
  return parse(text);
}

std::string_view MimeTable::type_for_path(std::string_view path) const {
  const std::string_view ext = extension_of(path);
  if (ext.empty()) return kOctetStream;
  const auto it = types_.find(lower(ext));
  return it == types_.end() ? kOctetStream : std::string_view(it->second);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters and a final one or two bytes are padded to four, so 4 bytes
  // reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // "f" (0x66) gives v = 0x660000, indexes 25 and 32, so "Zg" then "=="; "fo" adds a third index,
  // 60, giving "Zm8=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

korvu::Result<std::string> read_favicon(const std::string& path) {
  // Loaded on the first call, once even when blocking-pool threads make that call together; later
  // edits to /etc/mime.types are not seen.
  static const MimeTable kTable = MimeTable::load();
  korvu::Result<std::vector<std::uint8_t>> bytes = read_regular_file(path);
  if (!bytes) return std::move(bytes).error().context("read favicon file " + path);
  std::string uri = "data:";
  uri += kTable.type_for_path(path);
  uri += ";base64,";
  uri += base64_encode(*bytes);
  return uri;
}

boost::asio::awaitable<korvu::Result<std::string>> load_favicon(std::string path) {
  // The path is moved into the job, so the blocking thread works on its own string.
  auto job = [path = std::move(path)] { return read_favicon(path); };
  co_return co_await korvu::runtime::spawn_blocking(std::move(job));
}

}  // namespace vardel_korvu::motd
