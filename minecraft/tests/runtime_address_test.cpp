/*
 * Tests parse_runtime_address, which splits host:port text into a host and a port while keeping
 * the original text. Tables list accepted inputs with their expected split and refused inputs
 * grouped by their two error messages. A last test checks that copies share one text buffer and
 * that parsing works from several threads at once.
 */
#include "korvu/minecraft/runtime_address.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvu::minecraft {
namespace {

using namespace std::string_literals;

TEST(RuntimeAddress, ParsesTable) {
  struct Case {
    std::string input;
    std::string host;
    std::uint16_t port;
  };
  // The port is taken after the last colon, so unbracketed IPv6 works. Brackets are removed only
  // around a non-empty host that starts with [ and ends with ] right before that colon, so [] and
  // [::1]x stay as written. Any number of leading zeros is allowed if the value fits 16 bits.
  // Leading spaces, non-ASCII UTF-8 and NUL stay in the host.
  const Case cases[] = {
      {"mc.example.com:25565", "mc.example.com", 25565},
      {"[::1]:25565", "::1", 25565},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.0.0.1:08080", "127.0.0.1", 8080},
      {"127.0.0.1:0000000000000065535", "127.0.0.1", 65535},
      {" mc.example.com:25565", " mc.example.com", 25565},
      {"[]:25565", "[]", 25565},
      {"::1:25565", "::1", 25565},
      {"2001:db8::1:443", "2001:db8::1", 443},
      {"[a]b]:80", "a]b", 80},
      {"[::1]x:80", "[::1]x", 80},
      {"[::1]:80:81", "[::1]:80", 81},
      {"h\xC3\xA9st:1", "h\xC3\xA9st", 1},
      {"a\0b:80"s, "a\0b"s, 80},
  };
  for (const Case& c : cases) {
    auto parsed = parse_runtime_address(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error().full();
    EXPECT_EQ(parsed->host(), c.host) << c.input;
    EXPECT_EQ(parsed->port(), c.port) << c.input;
    // text() returns the exact input, including brackets and zeros that host and port do not show.
    EXPECT_EQ(parsed->text(), c.input);
  }
}

TEST(RuntimeAddress, RefusesTable) {
  // These fail the overall format check: a missing host or port, trailing whitespace, a newline, a
  // sign or a space in the port, or invalid UTF-8 anywhere.
  const std::string format_inputs[] = {
      "127.0.0.1",   "127.0.0.1:",      ":25565",      "",           "mc.example.com:25565 ",
      "[::1]",       "host:80\n",       "ho\nst:80",   "host:-1",    "host:+80",
      "host:8 0",    "ho\xFFst:80",     "host:\xFF",   "\xC3:80",    "host:80\xED\xA0\x80",
  };
  for (const std::string& input : format_inputs) {
    auto parsed = parse_runtime_address(input);
    ASSERT_FALSE(parsed.ok()) << input;
    EXPECT_EQ(parsed.error().message(),
              "invalid runtime address format: " + input + " (expected host:port or [ipv6]:port)");
  }
  // These pass the format check but the port itself is refused, either too large or written in
  // non-ASCII digits.
  const std::string port_inputs[] = {
      "127.0.0.1:65536",
      "host:99999999999999999999999",
      "host:\xD9\xA8\xD9\xA0",          // Arabic-Indic digits 8 0
      "host:\xEF\xBC\x98\xEF\xBC\x90",  // full-width 8 0
      "[::1]:8\xEF\xBC\x90",
  };
  for (const std::string& input : port_inputs) {
    auto parsed = parse_runtime_address(input);
    ASSERT_FALSE(parsed.ok()) << input;
    EXPECT_EQ(parsed.error().message(), "invalid runtime address port: " + input);
  }
}

TEST(RuntimeAddress, CopiesShareTheTextAndParsingIsThreadSafe) {
  auto parsed = parse_runtime_address("[::1]:25565");
  ASSERT_TRUE(parsed.ok());
  const RuntimeAddress copy = *parsed;
  // Equal data pointers show that the copy refers to the same text buffer instead of holding its
  // own string.
  EXPECT_EQ(copy.text().data(), parsed->text().data());
  EXPECT_EQ(copy, *parsed);

  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  // Four threads each parse 2000 distinct inputs and count mismatches in their own slot, so no
  // counter is shared across threads.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string input = "host" + std::to_string(i) + ":" + std::to_string(i);
        auto address = parse_runtime_address(input);
        if (!address.ok() || address->port() != i || address->host() != "host" + std::to_string(i)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace korvu::minecraft
