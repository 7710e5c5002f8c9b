/*
 * Serves a scripted in-memory accessibility desktop for tests. FakeNode trees are built in code or
 * parsed from JSON by node_from_value, and they hold scalar values, element links, lists, action
 * names, settable names and timing rules. FakeAccessibility answers the ax::Accessibility calls
 * from those trees under m_mutex, and each call counts reads on the node, logs actions and sets,
 * and advances the fake clock by read costs and time-outs. Each element it hands out is a
 * FakeHandle that shares the node and bumps a live counter also held by the fake, so live_handles
 * shows how many remain. Apps are found by pid for application elements and by case-insensitive
 * lookup id for running_applications.
 */
#include "platform/fake/fake_ax.hpp"

#include <algorithm>
#include <utility>

#include "core/json.hpp"

namespace velmora::fake {

namespace {

// The system's messaging time-out of an element nobody set one on.
constexpr float kDefaultMessagingTimeoutS = 6.0f;

// One reference to a scripted node, counted while it lives (like a retained system element).
class FakeHandle final : public ax::ElementRef {
 public:
  // The counter rises here and falls in the destructor, so it equals the number of live handles;
  // copying is deleted because a copy would skip the increment yet still decrement.
  FakeHandle(std::shared_ptr<FakeNode> node, std::shared_ptr<std::atomic<long>> live)
      : m_node(std::move(node)), m_live(std::move(live)) {
    ++*m_live;
  }
  ~FakeHandle() override { --*m_live; }
  FakeHandle(const FakeHandle&) = delete;
  FakeHandle& operator=(const FakeHandle&) = delete;
  const std::shared_ptr<FakeNode>& node() const { return m_node; }

 private:
  std::shared_ptr<FakeNode> m_node;
  std::shared_ptr<std::atomic<long>> m_live;
};

// Folds only A–Z to lower case, so other bytes must match exactly; different lengths are unequal
// before any byte is compared.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Truncates toward zero after scaling in double: 0.5 gives 500'000'000 ns and 6.0 gives
// 6'000'000'000 ns.
std::chrono::nanoseconds seconds_ns(float s) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(s) * 1e9));
}

// Stops at the first item that is not a string, so a partly valid list yields only an error; an
// empty array gives an empty vector.
Result<std::vector<std::string>> read_string_list(const json::Value& v, std::string_view key) {
  if (!v.is_array()) return Error{"fixture `" + std::string(key) + "`: expected a list"};
  std::vector<std::string> out;
  for (const auto& item : v.items()) {
    if (!item.is_string()) return Error{"fixture `" + std::string(key) + "`: expected strings"};
    out.push_back(item.text());
  }
  return out;
}

// Whole numbers are tried as int64 first, so 3 stays an integer while 2.5 becomes a double;
// arrays, objects and null are rejected.
Result<ax::AttributeValue> read_scalar(const json::Value& v) {
  if (v.is_string()) return ax::AttributeValue(v.text());
  if (v.is_bool()) return ax::AttributeValue(v.as_bool());
  if (v.is_number()) {
    if (auto i = v.as_i64()) return ax::AttributeValue(*i);
    return ax::AttributeValue(v.as_double());
  }
  return Error{"fixture: a value must be a string, number or boolean"};
}

// The root is level 0 and each nested child adds one, so a node at level 65 fails.
Result<std::shared_ptr<FakeNode>> node_from_value(const json::Value& v, int level) {
  if (level > 64) return Error{"fixture: nested too deeply"};
  if (!v.is_object()) return Error{"fixture: a node must be an object"};
  auto node = std::make_shared<FakeNode>();
  // Only recorded inside the loop; the synthetic children are added after it, so they follow any
  // listed "children" wherever "childCount" appears in the object.
  std::size_t child_count = 0;
  for (const auto& [key, value] : v.members()) {
    if (key == "name") {
      if (!value.is_string()) return Error{"fixture `name`: expected a string"};
      node->name = value.text();
    } else if (key == "role" || key == "subrole" || key == "title" || key == "description") {
      if (!value.is_string()) return Error{"fixture `" + key + "`: expected a string"};
      // Capitalises the letter after "AX": "role" gives "AXrole", and index 2 'r' minus 32 is 'R',
      // so the key becomes "AXRole".
      std::string attr = "AX" + key;
      attr[2] = static_cast<char>(attr[2] - 32);
      node->set(attr, value.text());
    } else if (key == "value") {
      node->set(ax::kValue, TRY(read_scalar(value)));
    } else if (key == "enabled" || key == "focused") {
      if (!value.is_bool()) return Error{"fixture `" + key + "`: expected a boolean"};
      node->set(key == "enabled" ? ax::kEnabled : ax::kFocused, value.as_bool());
    } else if (key == "frame") {
      if (!value.is_array() || value.items().size() != 4) {
        return Error{"fixture `frame`: expected [x, y, width, height]"};
      }
      double f[4];
      for (std::size_t i = 0; i < 4; ++i) {
        if (!value.items()[i].is_number()) return Error{"fixture `frame`: expected numbers"};
        f[i] = value.items()[i].as_double();
      }
      node->set_frame(f[0], f[1], f[2], f[3]);
    } else if (key == "actions") {
      // Null leaves actions empty (nullopt), which copy_action_names returns as a failing call;
      // any list, even an empty one, makes that call succeed.
      if (value.is_null()) {
        node->actions.reset();
      } else {
        node->actions = TRY(read_string_list(value, key));
      }
    } else if (key == "unavailable") {
      // Only checked here; the erase after the loop also removes values that keys later in the
      // object set, such as "role".
      TRY(read_string_list(value, key));  // applied last, so key order does not matter
    } else if (key == "timeouts") {
      for (auto& name : TRY(read_string_list(value, key))) node->timeouts.insert(std::move(name));
    } else if (key == "settable") {
      for (auto& name : TRY(read_string_list(value, key))) node->settable.insert(std::move(name));
    } else if (key == "costMs") {
      auto ms = value.as_u64();
      if (!ms) return Error{"fixture `costMs`: expected a whole number"};
      node->read_cost = std::chrono::milliseconds(*ms);
    } else if (key == "children") {
      if (!value.is_array()) return Error{"fixture `children`: expected a list"};
      for (const auto& child : value.items()) {
        // A null entry stays a null pointer in AXChildren, and reading the list later turns it
        // into a null Element.
        if (child.is_null()) {
          node->children().push_back(nullptr);
        } else {
          node->children().push_back(TRY(node_from_value(child, level + 1)));
        }
      }
    } else if (key == "childCount") {
      auto n = value.as_u64();
      // Zero is accepted and adds nothing; anything above 100000 is refused.
      if (!n || *n > 100000) return Error{"fixture `childCount`: expected a small whole number"};
      child_count = static_cast<std::size_t>(*n);
    } else {
      return Error{"fixture: unknown key `" + key + "`"};
    }
  }
  for (std::size_t i = 0; i < child_count; ++i) {
    // Example: with one listed child and childCount 2, AXChildren holds the listed child, then
    // AXStaticText children named and titled "c0" and "c1".
    node->add_child("AXStaticText", "c" + std::to_string(i))->name = "c" + std::to_string(i);
  }
  // Erases only from `values`; element links and lists of the same name are not touched.
  if (const auto* gone = v.find("unavailable")) {
    for (const auto& name : TRY(read_string_list(*gone, "unavailable"))) node->values.erase(name);
  }
  return node;
}

}  // namespace

// ---- FakeNode ---------------------------------------------------------------------------------

std::shared_ptr<FakeNode> make_node(std::string role, std::string title) {
  // With an empty title the role doubles as the name and no title attribute is stored, so
  // make_node("AXButton") is named "AXButton".
  auto node = std::make_shared<FakeNode>();
  node->name = title.empty() ? role : title;
  node->set(ax::kRole, std::move(role));
  if (!title.empty()) node->set(ax::kTitle, std::move(title));
  return node;
}

// The child is shared between the parent's AXChildren list and the caller, who can go on scripting
// it.
std::shared_ptr<FakeNode> FakeNode::add_child(std::string role, std::string title) {
  auto child = make_node(std::move(role), std::move(title));
  children().push_back(child);
  return child;
}

// The lookup uses the transparent comparator with the string_view, so a std::string is built only
// when a new key is inserted; an existing key has its value replaced.
void FakeNode::set(std::string_view attribute, ax::AttributeValue value) {
  auto it = values.find(attribute);
  if (it == values.end()) {
    values.emplace(std::string(attribute), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

// Stored as two attributes, a point under the position key and a size under the size key.
void FakeNode::set_frame(double x, double y, double width, double height) {
  set(ax::kPosition, ax::Point{x, y});
  set(ax::kSize, ax::Size{width, height});
}

// Zero for attributes never read; action-name reads count under "(actions)".
int FakeNode::times_asked(std::string_view attribute) const {
  auto it = asked.find(attribute);
  return it == asked.end() ? 0 : it->second;
}

// Parse errors get a "fixture: " prefix; the tree is then built from level 0.
Result<std::shared_ptr<FakeNode>> node_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return Error{"fixture: " + parsed.error().message};
  return node_from_value(*parsed, 0);
}

// ---- FakeAccessibility ------------------------------------------------------------------------

FakeAccessibility::FakeAccessibility() : m_live(std::make_shared<std::atomic<long>>(0)) {}
FakeAccessibility::~FakeAccessibility() = default;

std::shared_ptr<FakeNode> FakeAccessibility::add_app(std::string bundle_id, std::string name,
                                                     std::int64_t pid,
                                                     std::shared_ptr<FakeNode> window) {
  // A given window is served as the focused window, the main window and the only entry of the
  // windows list; without one, these read as not available.
  auto app = make_node("AXApplication", name);
  if (window) {
    app->elements[std::string(ax::kFocusedWindow)] = window;
    app->elements[std::string(ax::kMainWindow)] = window;
    app->lists[std::string(ax::kWindows)] = {window};
  }
  // lookup_id takes a copy before the bundle id is moved into info, so running_applications and
  // remove_apps can still match it.
  FakeApp instance;
  instance.lookup_id = bundle_id;
  instance.info.bundle_id = std::move(bundle_id);
  instance.info.localized_name = std::move(name);
  instance.info.pid = pid;
  instance.element = app;
  add_instance(std::move(instance));
  return app;
}

void FakeAccessibility::add_instance(FakeApp app) {
  std::lock_guard lk(m_mutex);
  m_apps.push_back(std::move(app));
}

void FakeAccessibility::remove_apps(std::string_view lookup_id) {
  std::lock_guard lk(m_mutex);
  // Removes every instance whose lookup id is exactly equal, letter case included, unlike the
  // case-insensitive running_applications.
  std::erase_if(m_apps, [&](const FakeApp& a) { return a.lookup_id == lookup_id; });
}

void FakeAccessibility::set_trusted(bool trusted) {
  std::lock_guard lk(m_mutex);
  m_trusted = trusted;
}

void FakeAccessibility::set_trusted_after_prompt(bool trusted) {
  std::lock_guard lk(m_mutex);
  m_trusted_after_prompt = trusted;
}

void FakeAccessibility::set_frontmost_pid(std::optional<std::int64_t> pid) {
  std::lock_guard lk(m_mutex);
  m_frontmost = pid;
}

void FakeAccessibility::set_idle_seconds(double seconds) {
  std::lock_guard lk(m_mutex);
  m_idle_s = seconds;
}

std::vector<std::string> FakeAccessibility::action_log() const {
  std::lock_guard lk(m_mutex);
  return m_action_log;
}

std::vector<std::int64_t> FakeAccessibility::activations() const {
  std::lock_guard lk(m_mutex);
  return m_activations;
}

bool FakeAccessibility::is_process_trusted() {
  // The atomic counter is bumped before locking, so every call is counted.
  ++m_trust_checks;
  std::lock_guard lk(m_mutex);
  return m_trusted;
}

// Answers the trust held before the prompt and only then applies the scripted result: with trust
// false and after-prompt true, the first call answers false and the next true.
bool FakeAccessibility::is_process_trusted_with_prompt() {
  ++m_prompts;
  std::lock_guard lk(m_mutex);
  const bool answer = m_trusted;
  if (!m_trusted && m_trusted_after_prompt) m_trusted = *m_trusted_after_prompt;
  return answer;
}

std::shared_ptr<FakeNode> FakeAccessibility::node_of(const ax::Element& element) {
  // Handles from another implementation fail the cast and give null, which each element call
  // treats as an invalid element.
  auto* h = dynamic_cast<const FakeHandle*>(element.get());
  return h ? h->node() : nullptr;
}

// Each call makes a new handle, so two reads of one link give two Elements for one node and raise
// the live count twice.
ax::Element FakeAccessibility::handle(const std::shared_ptr<FakeNode>& node) {
  if (!node) return nullptr;
  return std::make_shared<FakeHandle>(node, m_live);
}

ax::Element FakeAccessibility::create_application(std::int64_t pid) {
  std::lock_guard lk(m_mutex);
  for (const auto& app : m_apps) {
    // The first match wins; terminated instances and instances without an element are skipped, and
    // no match gives a null Element.
    if (!app.info.terminated && app.info.pid == pid && app.element) return handle(app.element);
  }
  return nullptr;
}

void FakeAccessibility::set_messaging_timeout(const ax::Element& element, float seconds) {
  auto node = node_of(element);
  if (!node) return;
  std::lock_guard lk(m_mutex);
  // Stored on the node, so it applies to every handle of that node; a value of 0 or less keeps the
  // default for time-outs.
  node->messaging_timeout_s = seconds;
}

ax::AttributeValue FakeAccessibility::copy_attribute_value(const ax::Element& element,
                                                           std::string_view attribute) {
  auto node = node_of(element);
  if (!node) return ax::NotAvailable{};
  std::lock_guard lk(m_mutex);
  // Counting and the read cost come before the outcome, so reads that time out or find nothing are
  // also counted and cost time.
  ++node->asked[std::string(attribute)];
  m_clock.advance(node->read_cost);
  // Example: read_cost 10 ms and no messaging time-out set gives a timed-out read that advances
  // the clock by 10 ms plus 6 s and answers not available.
  if (node->timeouts.count(attribute)) {
    const float t =
        node->messaging_timeout_s > 0 ? node->messaging_timeout_s : kDefaultMessagingTimeoutS;
    m_clock.advance(seconds_ns(t));
    return ax::NotAvailable{};
  }
  // Checked in the order values, elements, lists, so a name in values hides the same name in the
  // others.
  if (auto it = node->values.find(attribute); it != node->values.end()) return it->second;
  if (auto it = node->elements.find(attribute); it != node->elements.end()) {
    // A null link reads as not available, while null entries in a list come out as null handles.
    if (!it->second) return ax::NotAvailable{};
    return handle(it->second);
  }
  if (auto it = node->lists.find(attribute); it != node->lists.end()) {
    std::vector<ax::Element> out;
    out.reserve(it->second.size());
    for (const auto& child : it->second) out.push_back(handle(child));
    return out;
  }
  return ax::NotAvailable{};
}

std::optional<std::vector<std::string>> FakeAccessibility::copy_action_names(
    const ax::Element& element) {
  auto node = node_of(element);
  if (!node) return std::nullopt;
  std::lock_guard lk(m_mutex);
  ++node->asked["(actions)"];
  m_clock.advance(node->read_cost);
  return node->actions;
}

ax::AxCode FakeAccessibility::perform_action(const ax::Element& element, std::string_view action) {
  auto node = node_of(element);
  if (!node) return ax::kAxInvalidElement;
  // The hook and result are copied under the lock and the hook runs after it is released, so the
  // hook can script the fake again.
  std::function<ax::AxCode(FakeNode&, std::string_view)> hook;
  ax::AxCode result = ax::kAxSuccess;
  {
    std::lock_guard lk(m_mutex);
    // Logged as "<action> <node name>" before the support check, so refused actions are logged
    // too.
    m_action_log.push_back(std::string(action) + " " + node->name);
    const bool known = node->actions && std::find(node->actions->begin(), node->actions->end(),
                                                  action) != node->actions->end();
    // A node with nullopt actions or an unlisted name answers unsupported without running the
    // hook.
    if (!known) return ax::kAxActionUnsupported;
    hook = node->on_action;
    result = node->action_result;
  }
  if (hook) return hook(*node, action);
  return result;
}

ax::AxCode FakeAccessibility::set_attribute(const ax::Element& element, std::string_view attribute,
                                            ax::AttributeValue value) {
  auto node = node_of(element);
  if (!node) return ax::kAxInvalidElement;
  std::lock_guard lk(m_mutex);
  // The value is appended only when it is a string, and the entry is logged even when the set is
  // refused.
  std::string entry = "set " + std::string(attribute) + " " + node->name;
  if (auto* s = std::get_if<std::string>(&value)) entry += " " + *s;
  m_action_log.push_back(std::move(entry));
  // Unsettable attributes answer unsupported first; a scripted set_result other than success is
  // returned without storing; only then is the value stored.
  if (!node->settable.count(attribute)) return ax::kAxAttributeUnsupported;
  if (node->set_result != ax::kAxSuccess) return node->set_result;
  node->set(attribute, std::move(value));
  return ax::kAxSuccess;
}

ax::AxCode FakeAccessibility::set_attribute_bool(const ax::Element& element,
                                                 std::string_view attribute, bool value) {
  // Both typed setters go through set_attribute, so they share logging, checks and storage.
  return set_attribute(element, attribute, value);
}

ax::AxCode FakeAccessibility::set_attribute_string(const ax::Element& element,
                                                   std::string_view attribute,
                                                   std::string_view value) {
  return set_attribute(element, attribute, std::string(value));
}

bool FakeAccessibility::is_attribute_settable(const ax::Element& element,
                                              std::string_view attribute) {
  auto node = node_of(element);
  if (!node) return false;
  std::lock_guard lk(m_mutex);
  return node->settable.count(attribute) > 0;
}

std::vector<ax::RunningApplication> FakeAccessibility::running_applications(
    std::string_view bundle_id) {
  std::lock_guard lk(m_mutex);
  std::vector<ax::RunningApplication> out;
  for (const auto& app : m_apps) {
    // Matches lookup_id in any letter case and keeps terminated instances, which
    // create_application skips.
    if (ascii_iequal(app.lookup_id, bundle_id)) out.push_back(app.info);
  }
  return out;
}

void FakeAccessibility::activate(std::int64_t pid) {
  std::lock_guard lk(m_mutex);
  // Only records the pid; the frontmost pid stays as scripted.
  m_activations.push_back(pid);
}

std::optional<std::int64_t> FakeAccessibility::frontmost_pid() {
  std::lock_guard lk(m_mutex);
  return m_frontmost;
}

// Answers the scripted value, which the fake clock does not change.
double FakeAccessibility::seconds_since_last_input() {
  std::lock_guard lk(m_mutex);
  return m_idle_s;
}

}  // namespace velmora::fake
