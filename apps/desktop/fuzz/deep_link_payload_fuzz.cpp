// The deep-link plugin's payload reader: what it accepts is written as a payload again and reads
// back as the same URLs; the start-argument filter keeps a subset of its input, in order.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "plugins/deep_link.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto urls = deep_link::read_url_payload(text);
  if (urls) {
    auto again = deep_link::read_url_payload(deep_link::write_url_payload(*urls));
    FUZZ_CHECK(again && *again == *urls);
  }

  // The same bytes as start arguments, one per line.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto kept = deep_link::urls_from_args(args);
  std::size_t next = 0;
  for (const auto& url : kept) {
    while (next < args.size() && args[next] != url) ++next;
    FUZZ_CHECK(next < args.size());
    ++next;
  }
  return 0;
}
