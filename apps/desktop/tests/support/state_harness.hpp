// The shell's state for command tests, without a window: a fresh private state directory, the
// app-access and command-run state objects, the fake desktop and shell services, a real async
// runtime and the AppContext the command bodies take. Free of any test framework.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/json.hpp"
#include "local_app/state.hpp"
#include "local_exec/device.hpp"
#include "platform/app_context.hpp"
#include "platform/fake/fake_ax.hpp"
#include "platform/fake/fake_services.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

using Command = std::function<asio::awaitable<Result<std::string>>(AppContext&, json::Value)>;

struct StateOptions {
  // Without a value, each state is loaded from its (absent) file as at a first start.
  std::optional<LocalAppPrefs> prefs;
  std::optional<DeviceState> device;
  // A desktop owned by the test (it must outlive the harness); without one, the harness's own.
  fake::FakeAccessibility* ax = nullptr;
};

class StateHarness {
 public:
  explicit StateHarness(StateOptions options = {});
  // Lets any held dialog answer, then stops the runtime before the state goes.
  ~StateHarness();
  StateHarness(const StateHarness&) = delete;
  StateHarness& operator=(const StateHarness&) = delete;

  // Starts a command body on the runtime; the future answers with its result.
  std::future<Result<std::string>> start(Command command, json::Value args);

 private:
  // Declared first: the public members below are made from them.
  TempDir m_dir{"velmora-state"};
  fake::FakeAccessibility m_own_ax;

 public:
  const std::filesystem::path dir = m_dir.path();
  fake::FakeAccessibility& ax;
  platform::FakeServices services;
  std::unique_ptr<LocalApp> local_app;
  std::unique_ptr<LocalExec> local_exec;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<AppContext> ctx;
};

}  // namespace velmora::testing
