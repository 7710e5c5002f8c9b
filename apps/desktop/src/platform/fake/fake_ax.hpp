// An in-memory desktop for tests, behind ax::Accessibility.
//
// Implements: running apps by bundle id (terminated instances, missing names or ids, negative
// pids), application elements, element trees built in code or from small JSON fixtures,
// attributes of every type the interface knows (and of the wrong type), attributes that are not
// available or that time out, action names (or a failing call), actions and settable values,
// trust with and without a prompt, the frontmost pid, the idle time, a scripted monotonic clock
// that attribute reads advance, a log of what was asked, and a count of live element handles.
// Does not implement: real processes, real time, notifications of changes.
//
// Thread-safe: the blocking pool calls it while the test thread scripts it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/ax.hpp"

namespace velmora::fake {

// A monotonic clock that moves only when told to (or when the fake desktop spends time).
class FakeClock {
 public:
  MonotonicClock::time_point now() const {
    return MonotonicClock::time_point(std::chrono::nanoseconds(m_ns.load()));
  }
  void advance(std::chrono::nanoseconds d) { m_ns += d.count(); }

 private:
  std::atomic<std::int64_t> m_ns{1'000'000'000'000};
};

// One scripted element. Scalar attributes live in `values`; element-valued attributes in
// `elements`; array-valued ones in `lists` (a null entry is served as an entry that is not an
// element). `children()` is the list "AXChildren".
struct FakeNode {
  std::string name;  // for logs and lookups in tests
  std::map<std::string, ax::AttributeValue, std::less<>> values;
  std::map<std::string, std::shared_ptr<FakeNode>, std::less<>> elements;
  std::map<std::string, std::vector<std::shared_ptr<FakeNode>>, std::less<>> lists;
  // Action names; none makes the call fail.
  std::optional<std::vector<std::string>> actions = std::vector<std::string>{};
  // Attributes that do not answer: each read spends the element's messaging time-out.
  std::set<std::string, std::less<>> timeouts;
  // Time that every attribute read of this element spends.
  std::chrono::nanoseconds read_cost{0};
  // Attributes that can be set (AXFocused, AXValue…).
  std::set<std::string, std::less<>> settable;
  // What perform_action answers; the hook may change the desktop (it runs with the fake's lock
  // released).
  ax::AxCode action_result = ax::kAxSuccess;
  std::function<ax::AxCode(FakeNode& node, std::string_view action)> on_action;
  // What set_attribute_* answers when the attribute is settable.
  ax::AxCode set_result = ax::kAxSuccess;

  // Filled by the fake.
  float messaging_timeout_s = 0;  // 0: never set
  std::map<std::string, int, std::less<>> asked;

  std::vector<std::shared_ptr<FakeNode>>& children() { return lists["AXChildren"]; }
  std::shared_ptr<FakeNode> add_child(std::string role, std::string title = {});
  void set(std::string_view attribute, ax::AttributeValue value);
  void set_frame(double x, double y, double width, double height);
  int times_asked(std::string_view attribute) const;
};

std::shared_ptr<FakeNode> make_node(std::string role, std::string title = {});

// A tree from JSON:
//   {"name": "ok", "role": "AXButton", "subrole": "…", "title": "…", "description": "…",
//    "value": <string | number | boolean>, "enabled": b, "focused": b,
//    "frame": [x, y, width, height], "actions": ["AXPress"] or null (the call fails),
//    "unavailable": ["AXRole", …] (removed), "timeouts": ["AXValue", …], "costMs": n,
//    "settable": ["AXValue"], "children": [node | null, …], "childCount": n (that many plain
//    AXStaticText children "c0", "c1", …, after the listed ones)}
Result<std::shared_ptr<FakeNode>> node_from_json(std::string_view text);

// A running instance as the workspace reports it, with the element tree of its process.
struct FakeApp {
  std::string lookup_id;  // the id under which running_applications finds it (any letter case)
  ax::RunningApplication info;
  std::shared_ptr<FakeNode> element;  // the application element; null: none for the pid
};

class FakeAccessibility final : public ax::Accessibility {
 public:
  FakeAccessibility();
  ~FakeAccessibility() override;

  // ---- scripting (test thread) ----
  // Adds a running app with one window that is focused, main and the only one. Answers the
  // application element.
  std::shared_ptr<FakeNode> add_app(std::string bundle_id, std::string name, std::int64_t pid,
                                    std::shared_ptr<FakeNode> window);
  void add_instance(FakeApp app);
  void remove_apps(std::string_view lookup_id);
  void set_trusted(bool trusted);
  // What the prompting check turns trust into (the user granting access in the system prompt).
  void set_trusted_after_prompt(bool trusted);
  void set_frontmost_pid(std::optional<std::int64_t> pid);
  void set_idle_seconds(double seconds);

  FakeClock& clock() { return m_clock; }
  // A ReadClock-compatible callable over the fake clock.
  std::function<MonotonicClock::time_point()> clock_fn() {
    return [this] { return m_clock.now(); };
  }

  // ---- observation ----
  int prompt_count() const { return m_prompts.load(); }
  int trust_checks() const { return m_trust_checks.load(); }
  long live_handles() const { return m_live->load(); }
  std::vector<std::string> action_log() const;
  std::vector<std::int64_t> activations() const;

  // ---- ax::Accessibility ----
  bool is_process_trusted() override;
  bool is_process_trusted_with_prompt() override;
  ax::Element create_application(std::int64_t pid) override;
  void set_messaging_timeout(const ax::Element& element, float seconds) override;
  ax::AttributeValue copy_attribute_value(const ax::Element& element,
                                          std::string_view attribute) override;
  std::optional<std::vector<std::string>> copy_action_names(const ax::Element& element) override;
  ax::AxCode perform_action(const ax::Element& element, std::string_view action) override;
  ax::AxCode set_attribute_bool(const ax::Element& element, std::string_view attribute,
                                bool value) override;
  ax::AxCode set_attribute_string(const ax::Element& element, std::string_view attribute,
                                  std::string_view value) override;
  bool is_attribute_settable(const ax::Element& element, std::string_view attribute) override;
  std::vector<ax::RunningApplication> running_applications(std::string_view bundle_id) override;
  void activate(std::int64_t pid) override;
  std::optional<std::int64_t> frontmost_pid() override;
  double seconds_since_last_input() override;

  // The scripted node behind a handle this fake gave out (null for a foreign handle).
  static std::shared_ptr<FakeNode> node_of(const ax::Element& element);

 private:
  ax::Element handle(const std::shared_ptr<FakeNode>& node);
  ax::AxCode set_attribute(const ax::Element& element, std::string_view attribute,
                           ax::AttributeValue value);

  mutable std::mutex m_mutex;
  FakeClock m_clock;
  std::shared_ptr<std::atomic<long>> m_live;
  std::vector<FakeApp> m_apps;
  bool m_trusted = true;
  std::optional<bool> m_trusted_after_prompt;
  std::atomic<int> m_prompts{0};
  std::atomic<int> m_trust_checks{0};
  std::optional<std::int64_t> m_frontmost;
  double m_idle_s = 60;
  std::vector<std::string> m_action_log;
  std::vector<std::int64_t> m_activations;
};

}  // namespace velmora::fake
