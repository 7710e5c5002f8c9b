// The shared set-up of the end-to-end tests against the fixture app: a window manager, the app
// started from fixture_app/fixture.json and waited for on the accessibility bus, the backend,
// and small readers over it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_session.hpp"
#include "platform/atspi/atspi_backend.hpp"

namespace velmora::atspi {

inline constexpr const char* kFixtureId = "org.velmora.AxFixture";

inline std::unique_ptr<AtspiAccessibility> make_backend() {
  auto created = AtspiAccessibility::create();
  if (!created.ok()) return nullptr;
  return std::move(created).value();
}

inline std::optional<std::string> text_of(ax::Accessibility& ax, const ax::Element& el,
                                          std::string_view name) {
  auto v = ax.copy_attribute_value(el, name);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

inline std::optional<bool> flag_of(ax::Accessibility& ax, const ax::Element& el,
                                   std::string_view name) {
  auto v = ax.copy_attribute_value(el, name);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

inline ax::Element element_of(ax::Accessibility& ax, const ax::Element& el, std::string_view name) {
  auto v = ax.copy_attribute_value(el, name);
  if (auto* e = std::get_if<ax::Element>(&v)) return *e;
  return nullptr;
}

inline std::vector<ax::Element> children_of(ax::Accessibility& ax, const ax::Element& el) {
  auto v = ax.copy_attribute_value(el, ax::kChildren);
  if (auto* list = std::get_if<std::vector<ax::Element>>(&v)) return *list;
  return {};
}

// The first element, depth first, with this role and (unless empty) this title.
inline ax::Element find(ax::Accessibility& ax, const ax::Element& root, std::string_view role,
                        std::string_view title, int depth = 12) {
  if (!root || depth < 0) return nullptr;
  if (text_of(ax, root, ax::kRole) == role &&
      (title.empty() || text_of(ax, root, ax::kTitle) == title)) {
    return root;
  }
  for (const auto& child : children_of(ax, root)) {
    if (auto found = find(ax, child, role, title, depth - 1)) return found;
  }
  return nullptr;
}

// True when an element under `root` holds the keyboard focus: the window manager has given its
// window the focus and the toolkit has told the bus so.
inline bool holds_focus(ax::Accessibility& ax, const ax::Element& root, int depth = 12) {
  if (!root || depth < 0) return false;
  if (flag_of(ax, root, ax::kFocused) == true) return true;
  for (const auto& child : children_of(ax, root)) {
    if (holds_focus(ax, child, depth - 1)) return true;
  }
  return false;
}

class FixtureApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using namespace std::chrono_literals;
    s_ax = make_backend();
    ASSERT_TRUE(s_ax);
    // Apps join the accessibility bus only once accessibility is on for the session.
    s_ax->is_process_trusted_with_prompt();
    ASSERT_TRUE(testing::wait_until([] { return s_ax->is_process_trusted(); }, 60s))
        << "accessibility was not on for the session after 60 s";
    s_wm = std::make_unique<testing::ChildProcess>();
    ASSERT_TRUE(testing::start_window_manager(*s_wm, {"openbox", "--sm-disable"}, 90s))
        << "no display taking clients with openbox running on it after 90 s";
    s_app = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{VELMORA_AX_FIXTURE, VELMORA_AX_FIXTURE_DATA});
    // The tests read the app as a user finds it: on the bus, its window shown and active, and its
    // focus widget focused. A first start in a fresh system (caches to build, the accessibility
    // bus to start) on a busy machine can take long; the deadline is for a hung app.
    ASSERT_TRUE(testing::wait_until(
        [] {
          auto apps = s_ax->running_applications(kFixtureId);
          if (apps.empty()) return false;
          auto app = s_ax->create_application(apps[0].pid);
          auto window = app ? element_of(*s_ax, app, ax::kFocusedWindow) : nullptr;
          return window && holds_focus(*s_ax, window);
        },
        120s))
        << "the fixture app did not come with an active window holding the focus within 120 s";
  }
  static void TearDownTestSuite() {
    s_app.reset();
    s_wm.reset();
    s_ax.reset();
  }

  ax::Element app() { return s_ax->create_application(s_app->pid()); }
  ax::Element window() { return element_of(*s_ax, app(), ax::kFocusedWindow); }

  static inline std::unique_ptr<AtspiAccessibility> s_ax;
  static inline std::unique_ptr<testing::ChildProcess> s_wm;
  static inline std::unique_ptr<testing::ChildProcess> s_app;
};

}  // namespace velmora::atspi
