// Writes the relay's default configuration file to the path given. The Debian package
// ships its output as /etc/vardel-korvu/config.toml, so the packaged file is byte for
// byte the one the relay writes itself when it finds none.

#include <cstdio>
#include <fstream>
#include <string>

#include "config/config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  korvu::Result<std::string> text = vardel_korvu::config::default_file_text();
  if (!text.ok()) {
    std::fprintf(stderr, "error: %s\n", text.error().full().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "error: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
