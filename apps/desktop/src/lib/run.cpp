/*
 * Wires the shell together. assemble hooks the plugins, the page-call dispatcher, setup and the
 * window-event hook into the builder. build_context_on_own_thread produces the generated
 * configuration on a thread with a large stack. app_config then turns that configuration into the
 * builder's settings, keeping the context alive inside the asset callback.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include "core/async.hpp"
#include "core/random.hpp"
#include "lib/bridge.hpp"
#include "lib/events.hpp"
#include "lib/setup.hpp"
#include "platform/ax.hpp"

namespace velmora {
namespace {

// Carries the result out of the thread start routine, which can only take and return a void
// pointer.
struct ContextSlot {
  std::shared_ptr<const GeneratedContext> context;
};

void* build_context(void* arg) {
  auto* slot = static_cast<ContextSlot*>(arg);
  slot->context = std::make_shared<const GeneratedContext>(generated_context(embedded_assets()));
  return nullptr;
}

}  // namespace

void assemble(platform::Builder& builder, CommandEnv& env, std::string asset_scheme) {
  using platform::Plugin;
  for (Plugin p : {Plugin::DeepLink, Plugin::Notification, Plugin::Opener, Plugin::WindowState,
                   Plugin::Updater, Plugin::Process, Plugin::Dialog, Plugin::GlobalShortcut})
    builder.plugin(p);
  // Setup installs the stop shortcut's handler once LocalApp is registered; no shortcut
  // is registered at start.
  builder.shortcut_handler([](std::string_view, platform::ShortcutState) {});
  // The handler captures env by reference, so the CommandEnv must outlive the built application.
  builder.invoke_handler([&env](platform::Shell& shell, platform::PageCall call) {
    handle_page_call(shell, env, std::move(call));
  });
  // The scheme is moved into the closure so that it outlives assemble's argument; setup always
  // runs with dev off.
  builder.setup([scheme = std::move(asset_scheme)](platform::Shell& shell) {
    return setup(shell, SetupOptions{scheme, false});
  });
  builder.on_window_event(&on_window_event);
}

std::shared_ptr<const GeneratedContext> build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  ContextSlot slot;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &slot);
  pthread_attr_destroy(&attr);
  // pthread_create reports failure through its return code, not errno, so rc is what os_error
  // receives.
  if (rc != 0) fatal("unable to create thread with 8MiB stack", os_error(rc));
  // Joining before reading slot makes the thread's write visible here and keeps slot alive while
  // the thread uses it.
  pthread_join(thread, nullptr);
  return std::move(slot.context);
}

platform::AppConfig app_config(std::shared_ptr<const GeneratedContext> context) {
  platform::AppConfig config;
  config.identifier = context->identifier;
  config.product_name = context->product_name;
  config.version = context->version;
  config.asset_scheme = std::string(kAssetScheme);
  config.page_script = std::string(bridge_script());
  config.deep_link_schemes = context->deep_link.desktop_schemes;
  // Only the first updater endpoint is used; with none, update_endpoint keeps its default.
  if (!context->updater.endpoints.empty()) config.update_endpoint = context->updater.endpoints[0];
  config.update_pubkey = context->updater.pubkey;
  const WindowIcon& icon = context->default_window_icon;
  config.default_window_icon = platform::RgbaImage{icon.rgba, icon.width, icon.height};
  // The lambda holds its own shared_ptr, so the assets and CSP stay alive as long as the asset
  // callback exists.
  config.serve_asset = [context](std::string_view path) {
    AssetResponse r = serve_asset(context->assets, context->csp, path);
    return platform::AssetReply{r.status, std::move(r.content_type), std::move(r.headers),
                                std::move(r.body)};
  };
  return config;
}

}  // namespace velmora
