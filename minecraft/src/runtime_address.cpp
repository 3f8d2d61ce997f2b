#include "korvu/minecraft/runtime_address.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8

#include <cstdio>
#include <cstdlib>

#include <pcre2.h>

namespace korvu::minecraft {
namespace {

// Unicode mode: \d is any decimal digit (Nd), so "host:٨٠" matches and then fails the
// port conversion rather than the format check. DOLLAR_ENDONLY: "$" must not match
// before a trailing newline. NEWLINE_LF: "." excludes only "\n", whatever the
// library's build default.
constexpr char kPattern[] = R"(^(?:\[(?P<ipv6>.+?)\]|(?P<host>.+?)):(?P<port>\d+)$)";
constexpr int kIpv6Group = 1;
constexpr int kHostGroup = 2;
constexpr int kPortGroup = 3;

const pcre2_code* address_regex() {
  static const pcre2_code* const code = [] {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, context);
    pcre2_compile_context_free(context);
    if (compiled == nullptr) {
      // A constant expression: this only fails with a broken PCRE2 installation.
      std::fputs("address regex does not compile\n", stderr);
      std::abort();
    }
    return compiled;
  }();
  return code;
}

// Match data is per thread: matching writes into it.
pcre2_match_data* thread_match_data() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(address_regex(), nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

Error format_error(std::string_view input) {
  std::string message = "invalid runtime address format: ";
  message += input;
  message += " (expected host:port or [ipv6]:port)";
  return Error(std::move(message));
}

}  // namespace

Result<RuntimeAddress> parse_runtime_address(std::string_view input) {
  pcre2_match_data* match = thread_match_data();
  const int rc = pcre2_match(address_regex(), reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0, 0, match,
                             nullptr);
  // No match, and also an invalid UTF-8 subject (a negative error code).
  if (rc < 0) return format_error(input);

  const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(match);
  const auto group_set = [&](int group) { return group < rc && groups[2 * group] != PCRE2_UNSET; };
  const int host_group = group_set(kIpv6Group) ? kIpv6Group : kHostGroup;
  if (!group_set(host_group)) return Error("address regex always captures host");
  if (!group_set(kPortGroup)) return Error("address regex always captures port");

  std::uint32_t port = 0;
  for (PCRE2_SIZE i = groups[2 * kPortGroup]; i < groups[2 * kPortGroup + 1]; ++i) {
    const char c = input[i];
    // \d also matched non-ASCII decimal digits; the port takes 0-9 only.
    if (c < '0' || c > '9') return Error("invalid runtime address port: " + std::string(input));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return Error("invalid runtime address port: " + std::string(input));
  }

  const std::size_t host_offset = groups[2 * host_group];
  const std::size_t host_length = groups[2 * host_group + 1] - host_offset;
  return RuntimeAddress(std::make_shared<const std::string>(input), host_offset, host_length,
                        static_cast<std::uint16_t>(port));
}

}  // namespace korvu::minecraft
