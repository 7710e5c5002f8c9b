// Cost of the rule lookups that every request check makes: the never test and the class-word
// test. Both rule objects are built before timing starts.
#include <benchmark/benchmark.h>

#include <string>

#include "local_app/never_list.hpp"
#include "local_app_act/act_rules.hpp"

namespace {

// The id is a `const char*` fixed per capture. The untimed call with an empty id before the loop
// makes the first lookup happen outside the measurement.
void BM_is_never_listed(benchmark::State& state, const char* id) {
  benchmark::DoNotOptimize(velmora::is_never_listed(""));
  for (auto _ : state) benchmark::DoNotOptimize(velmora::is_never_listed(id));
}
BENCHMARK_CAPTURE(BM_is_never_listed, exact, "com.apple.Terminal");
BENCHMARK_CAPTURE(BM_is_never_listed, prefix, "com.jetbrains.intellij.ce");
BENCHMARK_CAPTURE(BM_is_never_listed, not_listed, "org.gnome.TextEditor");
// The exact case's id with padding and capitals, so input differing only in whitespace and case is
// timed beside it.
BENCHMARK_CAPTURE(BM_is_never_listed, padded_capitals, "  COM.APPLE.TERMINAL\t");

// The string is taken by value, so each capture keeps its own copy and every iteration passes the
// same text.
void BM_text_has_class_word(benchmark::State& state, std::string text) {
  benchmark::DoNotOptimize(velmora::text_has_class_word(""));
  for (auto _ : state) benchmark::DoNotOptimize(velmora::text_has_class_word(text));
}
BENCHMARK_CAPTURE(BM_text_has_class_word, button_title, std::string("Move to Trash"));
BENCHMARK_CAPTURE(BM_text_has_class_word, no_class_word, std::string("Open Recent Document"));
// Multi-byte UTF-8 (a three-byte quote and two-byte letters), so the test works through non-ASCII
// characters.
BENCHMARK_CAPTURE(BM_text_has_class_word, accented_title,
                  std::string("Supprimer l\u2019\u00e9l\u00e9ment"));
// 190 'x' plus the 11-byte suffix makes 201 bytes, with the words only at the end.
BENCHMARK_CAPTURE(BM_text_has_class_word, menu_path_200_units,
                  std::string(190, 'x') + " File Share");

}  // namespace

BENCHMARK_MAIN();
