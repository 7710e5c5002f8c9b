/*
 * Builds and tears down the command test harness. It creates a random temp directory and loads the
 * app and exec state from files in it. It then makes a runtime and a context that ties these to
 * the fake accessibility and the scripted services. start hands a command coroutine to the runtime
 * and bridges its result to a std::future; run waits on that future with a deadline.
 * read_request_json assembles request bodies from defaults plus caller overrides.
 */
#include "command_harness.hpp"

#include <unistd.h>

#include "core/random.hpp"

namespace velmora::testing {

CommandHarness::CommandHarness() {
  // A random suffix keeps harnesses, including concurrent ones, from sharing a state directory.
  dir = std::filesystem::temp_directory_path() / ("velmora-read-test-" + random_hex(8).value());
  std::filesystem::create_directories(dir);
  local_app = std::make_unique<LocalApp>(dir / "local-app.json",
                                         load_local_app_prefs(dir / "local-app.json"));
  local_exec = std::make_unique<LocalExec>(dir / "local-exec.json",
                                           load_device_state(dir / "local-exec.json"));
  runtime = std::make_unique<Runtime>(2, 4);
  // ctx holds references to services, ax, the runtime and both state objects. Being declared last,
  // it is destroyed before any of them.
  ctx = std::make_unique<AppContext>(AppContext{services, ax, *runtime, *local_app, *local_exec});
}

CommandHarness::~CommandHarness() {
  // The runtime is stopped before its directory is removed. remove_all takes an error_code, so a
  // failed removal does not throw from the destructor.
  runtime->shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::future<Result<std::string>> CommandHarness::start(
    std::function<asio::awaitable<Result<std::string>>(AppContext&, json::Value)> command,
    json::Value args) {
  // The promise is shared so that the coroutine frame keeps it alive after start has returned.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  // The lambda takes everything as parameters, not captures, so they are stored in the coroutine
  // frame. Captures would dangle once the temporary lambda is gone.
  runtime->spawn(
      [](AppContext& ctx, decltype(command) command, json::Value args,
         std::shared_ptr<std::promise<Result<std::string>>> promise) -> asio::awaitable<void> {
        promise->set_value(co_await command(ctx, std::move(args)));
      }(*ctx, std::move(command), std::move(args), promise));
  return future;
}

Result<std::string> CommandHarness::run(
    std::function<asio::awaitable<Result<std::string>>(AppContext&, json::Value)> command,
    json::Value args) {
  auto future = start(std::move(command), std::move(args));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the command did not answer within 10 s";
    std::abort();  // a stuck command would block the runtime's shutdown
  }
  return future.get();
}

json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // A parse failure marks the test failed and returns a default Value, so the caller can carry on.
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string read_request_json(std::string_view app, std::string_view overrides) {
  // Overriding members come first: the readers refuse a repeated key, so the defaults that they
  // replace are left out.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"requestId", R"("apr_1")"}, {"botName", R"("Ada")"},
      {"app", json::quoted(app)},  {"depth", "4"},
      {"maxNodes", "100"},         {"expiresAtMs", "99999999999999"},
  };
  std::string body(overrides);
  for (const auto& [key, value] : defaults) {
    // For overrides "depth":9, the quoted key is found, so the default depth is skipped. The body
    // becomes "depth":9,"requestId":"apr_1", and so on. The check is a plain substring search, so
    // the key text appearing anywhere in overrides, even inside a value, drops that default.
    if (overrides.find("\"" + key + "\"") != std::string_view::npos) continue;
    if (!body.empty()) body += ",";
    body += "\"" + key + "\":" + value;
  }
  return R"({"request":{)" + body + "}}";
}

}  // namespace velmora::testing
