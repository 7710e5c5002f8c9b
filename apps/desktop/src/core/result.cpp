#include "core/result.hpp"

#include <cstring>

namespace velmora {

Error os_error(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error{std::string(text) + " (os error " + std::to_string(code) + ")", code};
}

}  // namespace velmora
