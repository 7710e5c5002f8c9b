// Start-up: assembles the webview application shell (plugins, dispatcher, setup hook, window-event
// hook), builds the generated configuration on its own 8 MiB thread, builds the application and
// runs its event loop on the main thread until the process ends.
#pragma once

#include <memory>

#include "lib/dispatcher.hpp"
#include "lib/generated_context.hpp"
#include "platform/shell.hpp"

namespace velmora {

inline constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;
// The async runtime's threads: its workers and the pool for blocking calls.
inline constexpr unsigned kRuntimeWorkers = 2;
inline constexpr unsigned kRuntimeBlockingThreads = 4;

// Registers the eight plugins in their order and installs the dispatcher (over `env`), setup
// and the window-event hook.
void assemble(platform::Builder& builder, CommandEnv& env, std::string asset_scheme);

// Builds the configuration on a thread with an 8 MiB stack and waits for it; fatal when the
// thread cannot be started.
std::shared_ptr<const GeneratedContext> build_context_on_own_thread();

// What the builder takes from the configuration: identity, the asset server, plugin settings.
platform::AppConfig app_config(std::shared_ptr<const GeneratedContext> context);

// The process's entry into the shell: never returns.
[[noreturn]] void run();

}  // namespace velmora
