// A command's output bytes as text.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// UTF-8 text with every invalid sequence (a maximal ill-formed subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora
