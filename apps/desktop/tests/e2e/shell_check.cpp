// Compares the driver's output with the expected lines. An expected line matches the actual
// line of the same number exactly, except for two placeholders: "<dev_id>" stands for "dev_"
// and 32 lower-case hexadecimal digits, "<*>" for any text.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Empty lines and lines starting with '#' are dropped, so the line numbers reported count only the
// kept lines.
std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// Recursive match: "<*>" tries every remainder from the whole rest down to the empty one, e.g.
// want "a<*>c" against "abbc" tries "bbc", "bc", then "c", which matches.
bool matches(std::string_view want, std::string_view got) {
  constexpr std::string_view kDevId = "<dev_id>";
  constexpr std::string_view kAny = "<*>";
  if (want.empty()) return got.empty();
  if (want.starts_with(kAny)) {
    for (std::size_t i = 0; i <= got.size(); ++i)
      if (matches(want.substr(kAny.size()), got.substr(i))) return true;
    return false;
  }
  if (want.starts_with(kDevId)) {
    // "dev_" plus 32 hex digits makes 36 characters; upper-case hex digits fail.
    if (got.size() < 36 || !got.starts_with("dev_")) return false;
    for (char c : got.substr(4, 32))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return matches(want.substr(kDevId.size()), got.substr(36));
  }
  if (got.empty() || want[0] != got[0]) return false;
  return matches(want.substr(1), got.substr(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: shell_check EXPECTED ACTUAL\n";
    return 2;
  }
  auto want = read_lines(argv[1]);
  auto got = read_lines(argv[2]);
  int failures = 0;
  // Runs to the longer list; a line missing on either side prints as "<nothing>" and always counts
  // as a failure.
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    std::string w = i < want.size() ? want[i] : "<nothing>";
    std::string g = i < got.size() ? got[i] : "<nothing>";
    if (i < want.size() && i < got.size() && matches(w, g)) continue;
    ++failures;
    std::cerr << "line " << i + 1 << "\n  expected: " << w << "\n  actual:   " << g << "\n";
  }
  if (failures) std::cerr << failures << " line(s) differ\n";
  // Exit status 0 when all lines match, 1 when any differ, 2 for wrong usage.
  return failures ? 1 : 0;
}
