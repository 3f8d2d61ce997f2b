// parse_proxy_header on arbitrary bytes, the way a trusted front's first reads arrive:
// an answer is never past the input or the size bounds, every shorter prefix of a
// parsed header asks for more (never done early, never an error), and a header with
// addresses survives encode → parse unchanged.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_util.hpp"
#include "korvu/minecraft/proxy_header.hpp"

using namespace korvu::minecraft;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const ProxyParse parse = parse_proxy_header(input);
  switch (parse.state) {
    case ProxyParse::State::NeedMore:
      FUZZ_CHECK(parse.need_at_most > 0);
      FUZZ_CHECK(size + parse.need_at_most <= std::max(kProxyV1MaxSize, kProxyV2DefaultMaxSize));
      return 0;
    case ProxyParse::State::Error: {
      const std::string_view message = parse.error.message();
      FUZZ_CHECK(message.starts_with("invalid PROXY protocol") || message.starts_with("PROXY protocol v") ||
                 message.starts_with("unsupported PROXY protocol"));
      return 0;
    }
    case ProxyParse::State::Done:
      break;
  }

  const ProxyHeader& header = parse.header;
  FUZZ_CHECK(header.size <= size);
  FUZZ_CHECK(header.version == 1 ? header.size <= kProxyV1MaxSize : header.size <= kProxyV2DefaultMaxSize);
  for (std::size_t n = 0; n < header.size; ++n) {
    const ProxyParse prefix = parse_proxy_header(input.first(n));
    FUZZ_CHECK(prefix.state == ProxyParse::State::NeedMore);
    if (header.version == 2) FUZZ_CHECK(n + prefix.need_at_most <= header.size);
  }
  if (!header.has_addresses) return 0;

  const bool same_family = header.source.address.family() == header.destination.address.family();
  FUZZ_CHECK(same_family);
  const auto v2 = encode_proxy_header_v2(header.source, header.destination);
  const auto v1 = encode_proxy_header_v1(header.source, header.destination);
  for (const std::span<const std::uint8_t> encoded :
       {std::span<const std::uint8_t>(v2), std::span(reinterpret_cast<const std::uint8_t*>(v1.data()), v1.size())}) {
    const ProxyParse again = parse_proxy_header(encoded);
    FUZZ_CHECK(again.state == ProxyParse::State::Done);
    FUZZ_CHECK(again.header.size == encoded.size());
    FUZZ_CHECK(again.header.source == header.source);
    FUZZ_CHECK(again.header.destination == header.destination);
  }
  return 0;
}
