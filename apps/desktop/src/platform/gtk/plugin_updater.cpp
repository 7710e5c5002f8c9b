// Updater plugin commands.
// Implements: check (fetches the signed update manifest from the configured endpoint; answers
// null or the newer version) and download_and_install (downloads the update found by the last
// check, verifies its minisign signature against the compiled-in key, then replaces the
// installed program, and the command runner's supervisor with it, each in one rename). Both run on
// a thread of their own, never on the main loop. Does not implement: restarting (the process plugin
// does, when the user asks).
#include <array>
#include <memory>
#include <thread>

#include "platform/gtk/plugin_helpers.hpp"
#include "platform/gtk/plugins.hpp"
#include "platform/http/soup_http.hpp"
#include "plugins/process.hpp"
#include "plugins/updater.hpp"
#include "spawn_disclaim/supervisor_path.hpp"

namespace velmora::platform::gtk {
namespace {

// One updater for the process, made from the generated configuration on first use.
std::shared_ptr<updater::Updater> the_updater(const GtkShell& shell) {
  static const std::shared_ptr<updater::Updater> kInstance = [&shell] {
    updater::UpdaterConfig config;
    config.endpoints = {shell.config().update_endpoint};
    config.pubkey = shell.config().update_pubkey;
    config.current_version = shell.config().version;
    config.install_path = process::program_path();
    config.supervisor_path = spawn::installed_supervisor(config.install_path);
#ifdef VELMORA_UPDATER_LOOPBACK_HTTP
    config.allow_loopback_http = true;  // test builds only
#endif
    config.http = http::make_soup_client();
    return std::make_shared<updater::Updater>(std::move(config));
  }();
  return kInstance;
}

// Runs `job` on its own thread and answers the call with its outcome on the main loop.
template <class Job>
void run_detached(PageCall& call, std::shared_ptr<updater::Updater> u, Job job) {
  std::thread([answer = call.answer, u = std::move(u), job = std::move(job)]() mutable {
    Result<std::string> outcome = job(*u);
    GtkShell::post_to_main([answer, outcome = std::move(outcome)] {
      if (outcome.ok())
        answer.resolve(outcome.value());
      else
        answer.reject(outcome.error().message);
    });
  }).detach();
}

void check(GtkShell& shell, PageCall& call) {
  run_detached(call, the_updater(shell), [](updater::Updater& u) -> Result<std::string> {
    auto found = TRY(u.check());
    return updater::write_check_answer(found);
  });
}

void download_and_install(GtkShell& shell, PageCall& call) {
  run_detached(call, the_updater(shell), [](updater::Updater& u) -> Result<std::string> {
    TRY(u.download_and_install());
    return std::string("null");
  });
}

constexpr std::array kCommands = {
    PluginCommand{"plugin:updater|check", &check},
    PluginCommand{"plugin:updater|download_and_install", &download_and_install}};

}  // namespace

std::span<const PluginCommand> updater_commands() {
  return kCommands;
}

}  // namespace velmora::platform::gtk
