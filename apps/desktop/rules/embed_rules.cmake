# Writes a C++ source that holds the bytes of the rule documents. Run with
# -DNEVER_APPS=<file> -DACT_RULES=<file> -DNEVER_LINUX_APPS=<file> -DLINUX_BROWSERS=<file>
# -DOUTPUT=<file>. Bytes are written as numbers, so no
# content of a document can end or escape the array.
function(velmora_byte_array file name out_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 16 bytes to keep the file readable (CMake's regular
  # expressions have no counted repetition, so the line pattern is spelled out).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
  set(${out_var}
      "constexpr unsigned char ${name}[${size} + 1] = {\n  ${bytes}0x00};\nconstexpr std::size_t ${name}Size = ${size};\n"
      PARENT_SCOPE)
endfunction()

velmora_byte_array(${NEVER_APPS} kNeverApps never_arr)
velmora_byte_array(${ACT_RULES} kActRules act_arr)
velmora_byte_array(${NEVER_LINUX_APPS} kNeverLinuxApps never_linux_arr)
velmora_byte_array(${LINUX_BROWSERS} kLinuxBrowsers linux_browsers_arr)

set(content "// Generated from the rule documents; do not edit.
#include \"rules/rules_data.hpp\"

#include <cstddef>

namespace velmora {
namespace {
${never_arr}
${act_arr}
${never_linux_arr}
${linux_browsers_arr}
}  // namespace

std::string_view never_apps_document() {
  return {reinterpret_cast<const char*>(kNeverApps), kNeverAppsSize};
}

std::string_view act_rules_document() {
  return {reinterpret_cast<const char*>(kActRules), kActRulesSize};
}

std::string_view never_linux_apps_document() {
  return {reinterpret_cast<const char*>(kNeverLinuxApps), kNeverLinuxAppsSize};
}

std::string_view linux_browsers_document() {
  return {reinterpret_cast<const char*>(kLinuxBrowsers), kLinuxBrowsersSize};
}

}  // namespace velmora
")

# Only touch the output when it changes, so dependants are not rebuilt for nothing.
file(WRITE ${OUTPUT}.tmp "${content}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
