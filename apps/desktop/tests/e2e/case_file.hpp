// The case file: one JSON object a line (see shell_driver.cpp), and the paths that pick parts of
// an answer.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::e2e {
struct Case {
  json::Value spec;
  std::string text;
};

// The apps a case file may start, by name: NAME -> argv.
using AppTable = std::map<std::string, std::vector<std::string>>;

std::string scalar_text(const json::Value& v);

// "[N]" picks item N; "[k=v,k2=v2]" the first object item whose fields have these texts.
const json::Value* select_item(const json::Value& array, std::string_view selector);

// Follows a path of keys ("a.b"), indexes ("[2]") and selectors ("[k=v]"); none when a step
// leads nowhere.
const json::Value* follow(const json::Value& root, std::string_view path);

// Reads the case lines of `path` (blank lines and lines starting with # are skipped); exits
// with 2 at a line that is not a JSON object.
std::vector<Case> read_cases(const char* path);

}  // namespace velmora::e2e
