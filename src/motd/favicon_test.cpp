/*
 * Tests of the favicon loader: Base64 padding, mime.types parsing and extension lookup, the
 * built-in fallback, read_favicon's data URI and its three refusals, and load_favicon run from an
 * IO thread. Each file test works in its own directory from mkdtemp, removed with everything in it
 * when the TempDir goes out of scope.
 */
#include "motd/favicon.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "motd/test_support.hpp"

namespace vardel_korvu::motd {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's path
    // afterwards; a failure is recorded but the test goes on.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvu-motd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string write(const std::string& name, std::string_view content) const {
    const std::string path = (path_ / name).string();
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"}};
  // "\xFB\xFF\xBF" is the bit pattern 111110 111111 111110 111111, indexes 62 and 63, the only
  // case that reaches "+" and "/".
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode({reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()}), c.out) << c.in;
  }
}

TEST(MimeTable, TypeByExtension) {
  // The first line is all comment and must add nothing, the tab-separated line registers png
  // first, the third line's png is ignored as a duplicate, and "TEXT" is stored as "text".
  const MimeTable table = MimeTable::parse(
      "# comment image/fake png\n"
      "image/png\t\tpng\n"
      "image/other png apng # trailing comment\n"
      "text/plain txt TEXT\n");
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"icon.png", "image/png"},       {"/a.b/ICON.PNG", "image/png"},  {"x.apng", "image/other"},
      {"notes.text", "text/plain"},    {"icon", "application/octet-stream"}, {"dir.png/icon", "application/octet-stream"},
      {".png", "application/octet-stream"}, {"icon.", "application/octet-stream"},
      {"icon.xyz", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(table.type_for_path(c.path), c.type) << c.path;
}

TEST(MimeTable, BuiltInTableWhenTheSystemHasNone) {
  const MimeTable table = MimeTable::load("/nonexistent/mime.types");
  EXPECT_EQ(table.type_for_path("a.png"), "image/png");
  EXPECT_EQ(table.type_for_path("a.JPG"), "image/jpeg");
  EXPECT_EQ(table.type_for_path("a.webp"), "image/webp");
  EXPECT_EQ(table.type_for_path("a.txt"), "application/octet-stream");
}

TEST(ReadFavicon, BuildsTheDataUri) {
  TempDir dir;
  auto uri = read_favicon(dir.write("icon.png", "\x01\x02\x03"));
  ASSERT_TRUE(uri.ok()) << uri.error().full();
  // Bytes 01 02 03 give v = 0x010203, indexes 0, 16, 8 and 3, hence "AQID".
  EXPECT_EQ(*uri, "data:image/png;base64,AQID");

  uri = read_favicon(dir.write("icon", "\x01\x02\x03"));
  ASSERT_TRUE(uri.ok()) << uri.error().full();
  EXPECT_EQ(*uri, "data:application/octet-stream;base64,AQID");
}

TEST(ReadFavicon, ReportsTheFileThatCouldNotBeRead) {
  TempDir dir;
  const std::string missing = dir.file("missing.png");
  auto uri = read_favicon(missing);
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(uri.error().message(), "read favicon file " + missing);
  EXPECT_EQ(uri.error().root_message(), "No such file or directory");

  // A FIFO would block the reading thread until a writer came: it is refused at once.
  const std::string fifo = dir.file("pipe.png");
  // The FIFO has no writer, so without O_NONBLOCK the open itself would wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  uri = read_favicon(fifo);
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(uri.error().full(), "read favicon file " + fifo + ": not a regular file");

  // One byte over the cap, so the fstat size check refuses it before any read.
  const std::string big = dir.write("big.png", std::string(kMaxFaviconBytes + 1, 'x'));
  uri = read_favicon(big);
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(uri.error().full(), "read favicon file " + big + ": file too large");
}

TEST(LoadFavicon, ReadsOnTheBlockingPool) {
  TempDir dir;
  const std::string path = dir.write("icon.png", "\x01\x02\x03");
  testing::IoThread io;
  auto uri = testing::run_on(io, load_favicon(path));
  // run_on's result is checked for a value before the Result inside it is examined.
  ASSERT_TRUE(uri.has_value());
  ASSERT_TRUE(uri->ok()) << uri->error().full();
  EXPECT_EQ(**uri, "data:image/png;base64,AQID");
}

}  // namespace
}  // namespace vardel_korvu::motd
