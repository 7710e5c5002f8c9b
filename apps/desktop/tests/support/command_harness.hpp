// The state harness with gtest checks: runs a command body to its end within a time limit and
// reads its answer, failing the test on a stuck command, an error or malformed JSON. Also the
// request texts that more than one command test sends.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "support/state_harness.hpp"

namespace velmora::testing {

// The parsed `text`; a failed check (and null) when it is not JSON.
json::Value parse_json(std::string_view text);

class CommandHarness : public StateHarness {
 public:
  static constexpr std::chrono::seconds kLimit{10};

  using StateHarness::start;
  using StateHarness::StateHarness;
  std::future<Result<std::string>> start(Command command, std::string_view args_json);

  // Waits for a started command; a command stuck past `limit` fails the test and aborts, since it
  // would block the runtime's shutdown.
  static Result<std::string> finish(std::future<Result<std::string>>& future,
                                    std::chrono::seconds limit = kLimit);
  Result<std::string> run(Command command, json::Value args, std::chrono::seconds limit = kLimit);
  Result<std::string> run(Command command, std::string_view args_json,
                          std::chrono::seconds limit = kLimit);
  // The answer's JSON; a failed check (and null) when the command failed.
  static json::Value answer_of(std::future<Result<std::string>>& future,
                               std::chrono::seconds limit = kLimit);
  json::Value answer(Command command, std::string_view args_json,
                     std::chrono::seconds limit = kLimit);
};

// `{"request": <request>}` of an app read, with the given members replacing the defaults of a
// valid request.
std::string read_request_json(std::string_view app = "com.example.notes",
                              std::string_view overrides = "");
// A command-run request that expires in a minute; `extra` members are appended as they are.
std::string exec_request_json(std::string_view request_id, std::string_view command,
                              std::string_view extra = "");

}  // namespace velmora::testing
