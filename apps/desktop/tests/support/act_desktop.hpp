// A small desktop for the action tests: one app with a window holding a Send button, a text
// field, a password field, a disabled button and a label, read once so that the tests can aim
// at its nodes by fingerprint.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "local_app/records.hpp"
#include "local_app/state.hpp"
#include "local_app/window_read.hpp"
#include "platform/fake/fake_ax.hpp"

namespace velmora::testing {

inline constexpr std::string_view kApp = "org.example.Notes";
inline constexpr std::int64_t kPid = 42;

struct ActDesktop {
  ActDesktop() {
    window = fake::make_node("AXWindow", "Draft");
    window->set_frame(0, 0, 400, 300);
    send = window->add_child("AXButton", "Send");
    send->actions = std::vector<std::string>{"AXPress"};
    send->set_frame(10, 10, 80, 20);
    field = window->add_child("AXTextField", "To");
    field->settable = {"AXValue", "AXFocused"};
    field->set(ax::kValue, std::string("bob"));
    field->set_frame(10, 40, 200, 20);
    secret = window->add_child("AXTextField", "Password");
    secret->set(ax::kSubrole, std::string("AXSecureTextField"));
    secret->settable = {"AXValue", "AXFocused"};
    secret->set_frame(10, 70, 200, 20);
    disabled = window->add_child("AXButton", "Delete");
    disabled->actions = std::vector<std::string>{"AXPress"};
    disabled->set(ax::kEnabled, false);
    disabled->set_frame(10, 100, 80, 20);
    label = window->add_child("AXStaticText", "Hello");
    label->set_frame(10, 130, 80, 20);
    app = ax.add_app(std::string(kApp), "Notes", kPid, window);
    ax.set_frontmost_pid(kPid);
    reread();
  }

  // Reads the window as a Bot's read would, and keeps that read as the last one.
  void reread() {
    auto r = read_window(ax, kApp, kDepth, kMaxNodes, ax.clock_fn());
    ASSERT_TRUE(std::holds_alternative<WindowSnapshot>(r));
    tree = std::get<WindowSnapshot>(std::move(r)).into_tree();
    last_read = LastRead{tree.tree_gen, kDepth, kMaxNodes};
  }

  const AxNode& node_titled(std::string_view title) const {
    for (const auto& n : tree.nodes) {
      if (n.title == title) return n;
    }
    ADD_FAILURE() << "no node " << title;
    return tree.nodes.front();
  }

  // An action request's text as the web client sends it, aimed at the node titled `title`;
  // `extra_action` members go into the action, `extra` members after the expiry.
  std::string request_text(std::string_view verb, std::string_view title,
                           std::string_view extra_action = {}, std::string_view extra = {},
                           std::string_view expires_at_ms = "99999999999999") const {
    const AxNode& n = node_titled(title);
    return R"({"requestId":"apr_1","botName":"Scout","app":")" + std::string(kApp) +
           R"(","treeGen":")" + tree.tree_gen + R"(","action":{"verb":")" + std::string(verb) +
           R"(","id":)" + std::to_string(n.id) + std::string(extra_action) +
           R"(},"target":{"id":)" + std::to_string(n.id) + R"(,"role":)" + json::quoted(n.role) +
           R"(,"title":)" + json::quoted(n.title.value_or("")) + R"(,"fingerprint":")" +
           n.fingerprint + R"("},"expiresAtMs":)" + std::string(expires_at_ms) +
           std::string(extra) + "}";
  }
  ActRequest request(std::string_view verb, std::string_view title, std::string extra_action = {},
                     std::string extra = {}) const {
    return parse_request(request_text(verb, title, extra_action, extra));
  }

  ActRequest menu_request(std::string path_json) const {
    return parse_request(R"({"requestId":"apr_2","botName":"Scout","app":")" + std::string(kApp) +
                         R"(","treeGen":")" + tree.tree_gen +
                         R"(","action":{"verb":"menu","path":)" + path_json +
                         R"(},"expiresAtMs":99999999999999})");
  }

  static ActRequest parse_request(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    auto request = read_act_request(*value);
    EXPECT_TRUE(request.ok()) << text << ": " << (request.ok() ? "" : request.error().message);
    return std::move(*request);
  }

  static constexpr std::uint32_t kDepth = 4;
  static constexpr std::uint32_t kMaxNodes = 100;

  fake::FakeAccessibility ax;
  std::shared_ptr<fake::FakeNode> app, window, send, field, secret, disabled, label;
  WindowTree tree;
  LastRead last_read;
};

}  // namespace velmora::testing
