#pragma once
// The favicon loader: an image file turned into the data URI that a status JSON
// carries in its "favicon" member, "data:<mime>;base64,<data>". Read anew for every
// status request that needs it (nothing is cached across requests).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "korvu/result.hpp"

namespace vardel_korvu::motd {

// Extension (lower case, without the dot) to MIME type.
class MimeTable {
 public:
  // The system's registered types (mime.types format: a type, then its extensions;
  // "#" starts a comment; the first type listed for an extension wins). When the
  // file cannot be read, the built-in table of common image types.
  static MimeTable load(const std::string& path = "/etc/mime.types");
  // Common image types only.
  static MimeTable built_in();
  // The table parsed from mime.types text.
  static MimeTable parse(std::string_view text);

  // The type registered for the extension of the file name at the end of `path`
  // ("icon.PNG" -> "image/png"), or "application/octet-stream" when the name has
  // no extension (also ".hidden", "name.") or the extension is not registered.
  std::string_view type_for_path(std::string_view path) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// Standard Base64 (A-Z a-z 0-9 + /) with "=" padding and no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Files above this size are refused: their data URI could never fit in a status
// response frame.
inline constexpr std::size_t kMaxFaviconBytes = 2 * 1024 * 1024;

// Reads the file and builds its data URI with the system's MIME table (read once per
// process). Blocking: call it on the blocking pool. Errors: "read favicon file <path>"
// around the cause ("No such file or directory", "not a regular file", "file too large").
korvu::Result<std::string> read_favicon(const std::string& path);

// read_favicon on the runtime's blocking pool; the caller resumes on its own executor.
boost::asio::awaitable<korvu::Result<std::string>> load_favicon(std::string path);

}  // namespace vardel_korvu::motd
