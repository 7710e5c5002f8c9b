// How many characters the text decoder sees in a text, for the targets whose property is that a
// transformation never adds characters.
#pragma once

#include <cstddef>
#include <string_view>

#include "local_app/text_rules.hpp"

namespace velmora::fuzz {

inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (Utf8Char c : Utf8Chars(text)) {
    (void)c;
    ++n;
  }
  return n;
}

}  // namespace velmora::fuzz
