/*
 * Checks the start-up wiring. assemble is driven against a builder that only records what it is
 * given. The recorded hooks are then called directly on a fake shell, which shows they are the
 * installed ones and not placeholders. A second test builds the configuration context on its own
 * thread and checks the values app_config takes from it. These include a window icon that shares
 * its pixel buffer with the context, and a served root page that carries a Content-Security-Policy
 * header.
 */
#include "lib/run.hpp"

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "platform/fake/fake_ax.hpp"
#include "platform/fake/fake_shell.hpp"

namespace velmora {
namespace {

// Records what start-up registers, in order.
class RecordingBuilder : public platform::Builder {
 public:
  std::vector<platform::Plugin> plugins;
  platform::InvokeHandler invoke;
  platform::SetupHook setup_hook;
  platform::WindowEventHook window_hook;
  bool shortcut_handler_given = false;

  void plugin(platform::Plugin kind) override { plugins.push_back(kind); }
  void shortcut_handler(platform::ShortcutHandler) override { shortcut_handler_given = true; }
  void invoke_handler(platform::InvokeHandler h) override { invoke = std::move(h); }
  void setup(platform::SetupHook h) override { setup_hook = std::move(h); }
  void on_window_event(platform::WindowEventHook h) override { window_hook = std::move(h); }
  // build always returns an error, so nothing here can start a real app; assemble is expected only
  // to register with the builder.
  Result<std::unique_ptr<platform::App>> build(platform::AppConfig) override {
    return make_error("not built in tests");
  }
};

TEST(Assemble, PluginsInOrderAndEveryHookInstalled) {
  fake::FakeAccessibility ax;
  Runtime runtime(1, 1);
  CommandEnv env{ax, runtime};
  RecordingBuilder b;
  assemble(b, env, "app");
  using P = platform::Plugin;
  // Whole vectors are compared, so any reordering, extra plugin or missing plugin fails the test,
  // not only a missing one.
  EXPECT_EQ(b.plugins, (std::vector<P>{P::DeepLink, P::Notification, P::Opener, P::WindowState,
                                       P::Updater, P::Process, P::Dialog, P::GlobalShortcut}));
  EXPECT_TRUE(b.shortcut_handler_given);
  ASSERT_TRUE(b.invoke && b.setup_hook && b.window_hook);

  // The installed window hook is the one that keeps `main` alive.
  platform::FakeShell shell;
  platform::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main).ok());
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
  // The hook reports its verdict through the event it is handed, so the test reads prevent_close
  // back from close after the call.
  b.window_hook(shell, "main", close);
  EXPECT_TRUE(close.prevent_close);

  // The installed page handler checks permissions before anything else.
  std::string answer;
  platform::PageCall call;
  // The command is one the permission check refuses even though it comes from a page under the app
  // scheme and names the main window.
  call.command = "plugin:event|emit";
  call.window_label = "main";
  call.page_url = "app://localhost/index.html";
  call.answer = platform::Answer([&](bool, std::string text) { answer = text; });
  b.invoke(shell, std::move(call));
  // The refusal text is compared in full, so any change to its wording must be made here too.
  EXPECT_EQ(answer, "Command plugin:event|emit not allowed by ACL");
}

TEST(Assemble, ConfigurationComesFromItsOwnThread) {
  auto context = build_context_on_own_thread();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->identifier, "ai.velmora.desktop");
  auto config = app_config(context);
  EXPECT_EQ(config.identifier, "ai.velmora.desktop");
  EXPECT_EQ(config.product_name, "velmora");
  EXPECT_EQ(config.asset_scheme, "app");
  EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"velmora"});
  EXPECT_NE(config.page_script.find("__VELMORA__"), std::string::npos);
  // The configuration's icon reaches the windows.
  EXPECT_EQ(config.default_window_icon.width, 32u);
  EXPECT_EQ(config.default_window_icon.height, 32u);
  // Comparing data pointers rather than contents shows that the configuration and the context hold
  // the same pixel buffer.
  EXPECT_EQ(config.default_window_icon.rgba.data(), context->default_window_icon.rgba.data());
  auto page = config.serve_asset("/");
  EXPECT_EQ(page.status, 200);
  bool has_policy = false;
  for (const auto& [name, value] : page.headers)
    has_policy = has_policy || name == "Content-Security-Policy";
  EXPECT_TRUE(has_policy);
}

}  // namespace
}  // namespace velmora
