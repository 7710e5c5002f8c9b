/*
 * Implements the blocking side of the command harness. A command is started through the state
 * harness, its future is waited on for a time limit, and its string answer is parsed as JSON;
 * gtest checks record each failure. The two free functions build request texts: an app read
 * request with default members, and a command-run request.
 */
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace velmora::testing {

// On a parse failure the caller gets a null value, so the test carries on and fails at its later
// comparisons instead of crashing.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::future<Result<std::string>> CommandHarness::start(Command command,
                                                       std::string_view args_json) {
  return start(std::move(command), parse_json(args_json));
}

Result<std::string> CommandHarness::finish(std::future<Result<std::string>>& future,
                                           std::chrono::seconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the command did not answer within " << limit.count() << " s";
    // Aborting ends the whole test binary, not just this test.
    std::abort();
  }
  return future.get();
}

Result<std::string> CommandHarness::run(Command command, json::Value args,
                                        std::chrono::seconds limit) {
  auto future = start(std::move(command), std::move(args));
  return finish(future, limit);
}

Result<std::string> CommandHarness::run(Command command, std::string_view args_json,
                                        std::chrono::seconds limit) {
  return run(std::move(command), parse_json(args_json), limit);
}

json::Value CommandHarness::answer_of(std::future<Result<std::string>>& future,
                                      std::chrono::seconds limit) {
  auto result = finish(future, limit);
  // The streamed error() is only evaluated when the check fails, that is when there is an error to
  // read.
  EXPECT_TRUE(result.ok()) << result.error().message;
  return result.ok() ? parse_json(*result) : json::Value();
}

json::Value CommandHarness::answer(Command command, std::string_view args_json,
                                   std::chrono::seconds limit) {
  auto future = start(std::move(command), args_json);
  return answer_of(future, limit);
}

std::string read_request_json(std::string_view app, std::string_view overrides) {
  // Overriding members come first: the readers refuse a repeated key, so the defaults that they
  // replace are left out.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"requestId", R"("apr_1")"}, {"botName", R"("Ada")"},
      {"app", json::quoted(app)},  {"depth", "4"},
      {"maxNodes", "100"},         {"expiresAtMs", "99999999999999"},
  };
  // With overrides `"depth":2`, the body starts with that member, and the default depth is skipped
  // because its quoted key appears in the overrides. With empty overrides, the body starts empty,
  // so no comma leads it.
  std::string body(overrides);
  for (const auto& [key, value] : defaults) {
    if (overrides.find("\"" + key + "\"") != std::string_view::npos) continue;
    if (!body.empty()) body += ",";
    body += "\"" + key + "\":" + value;
  }
  return R"({"request":{)" + body + "}}";
}

std::string exec_request_json(std::string_view request_id, std::string_view command,
                              std::string_view extra) {
  // The expiry is taken from now_ms() when the text is built, so it is valid for 60 s from then.
  return R"({"requestId":)" + json::quoted(request_id) + R"(,"botName":"Ada","command":)" +
         json::quoted(command) + R"(,"expiresAtMs":)" + std::to_string(now_ms() + 60'000) +
         std::string(extra) + "}";
}

}  // namespace velmora::testing
