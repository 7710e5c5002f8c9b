/*
 * Reads the front window of another running app into a flat, bounded list of nodes that can be
 * hashed and written as JSON. read_window resolves the bundle id to one live instance and refuses
 * never-listed or mismatched ids. It then takes the focused, main or first window and hands it to
 * Walk. Walk pops entries from an explicit stack and turns each element into an AxNode through the
 * attribute readers, keeping element i beside node i so a later action can aim at it. Each
 * fingerprint hashes role, subrole, title, child-index path and window-relative geometry, and
 * tree_gen hashes the title with all nodes' JSON.
 */
#include "local_app/window_read.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/json.hpp"
#include "local_app/never_list.hpp"
#include "local_app/text_rules.hpp"

namespace velmora {

namespace {

// The standard 64-bit FNV-1a offset basis and prime, used by fnv1a64.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// Placed between fingerprint fields so that moving text across a field boundary, such as role "ab"
// with title "c" versus role "a" with title "bc", changes the hashed bytes, as long as neither
// text holds this byte.
constexpr char kFieldSeparator = '\x01';

// Role words are compared raw, before cutting.
bool is_secure_role(const NodeAttributes& a) {
  // Either the role or the subrole can mark a secure field; read_node_attributes checks this
  // before it would ask for a value, so a secure field's value is never copied.
  return a.role == kSecureTextField || (a.subrole && *a.subrole == kSecureTextField);
}

// An empty result counts as absent, so a title that is empty, or cut to nothing, is left out of
// the node's JSON rather than written as "".
std::optional<std::string> cut_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string cut = cap_ax_text(*text);
  if (cut.empty()) return std::nullopt;
  return cut;
}

// Only A to Z are folded, so any other byte must match exactly; used to compare bundle ids.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Nearest integer, halves away from zero; out-of-range values saturate, NaN has no value.
std::optional<std::int64_t> round_coordinate(double v) {
  // NaN would pass neither range check and would make the cast undefined, so it is turned away
  // first; infinities saturate below.
  if (std::isnan(v)) return std::nullopt;
  const double r = std::round(v);
  // std::round takes halves away from zero, e.g. 2.5 gives 3 and -2.5 gives -3; the bound is 2^63
  // as a double, since any value at or above it would overflow the cast.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // a - b can only overflow upward when b is negative, so that case saturates to the maximum and
  // the other to the minimum, e.g. a = INT64_MIN, b = 1 gives INT64_MIN.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// An element waiting on Walk's stack, with its depth and its dotted child-index path such as
// "0.2.1", which goes into the fingerprint.
struct PendingEntry {
  ax::Element element;
  std::uint32_t depth = 0;
  std::string path;
};

// Keys come in a fixed order and absent subrole, title and value are left out, so equal nodes give
// equal text; the budget, the list writer and tree_gen_of all go through this one function.
void append_node_json(json::Writer& w, const AxNode& n) {
  w.begin_object();
  w.key("id").number(n.id);
  w.key("depth").number(n.depth);
  w.key("role").string(n.role);
  if (n.subrole) w.key("subrole").string(*n.subrole);
  if (n.title) w.key("title").string(*n.title);
  if (n.value) w.key("value").string(*n.value);
  w.key("enabled").boolean(n.enabled);
  w.key("focused").boolean(n.focused);
  w.key("actions").begin_array();
  for (const auto& a : n.actions) w.string(a);
  w.end_array();
  w.key("fingerprint").string(n.fingerprint);
  w.end_object();
}

// The walk of one window, depth-first pre-order, within the read's limits.
class Walk {
 public:
  // With depth 1 only the window node is produced, and the same holds for 0, since the root is
  // visited before any depth test. start is taken by read_window before the app lookup, so the
  // time limit covers that work too.
  Walk(ax::Accessibility& ax, std::uint32_t depth, std::uint32_t max_nodes,
       std::optional<Geometry> origin, const ReadClock& clock, MonotonicClock::time_point start)
      : m_ax(ax),
        m_depth(depth),
        m_max_nodes(max_nodes),
        m_origin(origin),
        m_clock(clock),
        m_start(start) {}

  void run(ax::Element window) {
    // The window is the root at depth 0 with path "0"; the first visit that hits a limit ends the
    // loop and marks the read truncated.
    m_stack.push_back(PendingEntry{std::move(window), 0, "0"});
    while (!m_stack.empty()) {
      PendingEntry entry = std::move(m_stack.back());
      m_stack.pop_back();
      if (!visit(std::move(entry))) {
        m_truncated = true;
        break;
      }
    }
    m_stack.clear();  // entries left behind are released here
  }

  // Public so read_window can move them out; element i belongs to node i.
  std::vector<AxNode> nodes;
  std::vector<ax::Element> elements;
  bool truncated() const { return m_truncated; }
  // A terminal was met: the walk stopped there.
  bool saw_terminal() const { return m_terminal; }

 private:
  // Elapsed time is truncated to whole seconds before the comparison, so with a limit of 2 the
  // walk goes on until 3 full seconds have passed; 2.9 s counts as 2 and is not over.
  bool over_time() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_clock() - m_start);
    return elapsed.count() > static_cast<std::int64_t>(kReadTimeLimitWholeSeconds);
  }

  // False when a limit stops the walk (the entry is released by the caller).
  bool visit(PendingEntry entry) {
    // Both limits are checked before the element is read, so nothing is copied from an element
    // past a limit.
    if (nodes.size() >= m_max_nodes) return false;
    if (over_time()) return false;

    const NodeAttributes attrs = read_node_attributes(m_ax, entry.element);
    // A terminal anywhere ends the walk and, through saw_terminal, the whole read;
    // read_node_attributes asked it for its role only.
    if (attrs.role == kTerminalRole) {
      m_terminal = true;
      return false;
    }
    const std::optional<Geometry> geometry = read_position_size(m_ax, entry.element);

    AxNode node;
    // Ids follow visiting order, so a node's id is also its index in nodes and in elements.
    node.id = static_cast<std::uint32_t>(nodes.size());
    node.depth = entry.depth;
    node.role = cap_ax_text(attrs.role);
    node.subrole = cut_optional(attrs.subrole);
    node.title = cut_optional(attrs.title);
    if (is_secure_role(attrs)) {
      node.value = std::string(kSecureValue);
    } else {
      node.value = cut_optional(attrs.value);
    }
    node.enabled = attrs.enabled;
    node.focused = attrs.focused;
    // Actions past the cap are dropped without marking the read truncated.
    const std::size_t action_count = std::min(attrs.actions.size(), kReadMaxActions);
    node.actions.reserve(action_count);
    for (std::size_t i = 0; i < action_count; ++i) {
      node.actions.push_back(cap_ax_text(attrs.actions[i]));
    }
    // Geometry is taken relative to the window's origin, so moving the window keeps fingerprints,
    // while renaming a node or reordering its siblings changes them.
    node.fingerprint =
        node_fingerprint(node.role, node.subrole.value_or(""), node.title.value_or(""), entry.path,
                         geometry_text(geometry, m_origin));

    // Each node is written once only to measure it; the +1 counts one joining comma or bracket per
    // node. A node that would exceed the budget is not added, its children are never pushed, and
    // the walk ends there.
    const std::size_t length = write_node_json(node).size();
    if (m_json_total + length + 1 > kReadJsonBudget) return false;
    m_json_total += length + 1;
    nodes.push_back(std::move(node));
    elements.push_back(entry.element);

    // Children are pushed only after the node itself was accepted.
    push_children(entry);
    return true;
  }

  void push_children(const PendingEntry& entry) {
    std::vector<ax::Element> children = element_list_attribute(m_ax, entry.element, ax::kChildren);
    // Widening keeps depth + 1 from wrapping at the uint32 maximum. Hitting the depth limit marks
    // truncation only when there were children to leave out.
    if (static_cast<std::uint64_t>(entry.depth) + 1 >= m_depth) {
      if (!children.empty()) m_truncated = true;
      return;  // below the depth limit nothing is read; the children are released here
    }
    // Only the first 60 children are kept; element_list_attribute has already looked at no more
    // than 200 entries and skipped null ones.
    if (children.size() > kReadMaxChildren) {
      m_truncated = true;
      children.resize(kReadMaxChildren);
    }
    // The first child goes on top so that siblings are visited in the app's order.
    for (std::size_t i = children.size(); i-- > 0;) {
      // Child i's path is the parent's path plus ".i", e.g. "0.3" for the window's fourth kept
      // child. Indices count the filtered list, not the app's raw list.
      m_stack.push_back(PendingEntry{std::move(children[i]), entry.depth + 1,
                                     entry.path + "." + std::to_string(i)});
    }
  }

  ax::Accessibility& m_ax;
  std::uint32_t m_depth;
  std::uint32_t m_max_nodes;
  std::optional<Geometry> m_origin;
  const ReadClock& m_clock;
  MonotonicClock::time_point m_start;
  // Entries not yet visited; whatever is left when a limit stops the walk is cleared at the end of
  // run.
  std::vector<PendingEntry> m_stack;
  // Running sum of each accepted node's JSON length plus one.
  std::size_t m_json_total = 0;
  // Set by the node, time and JSON limits, the depth limit and the child cap, and also when a
  // terminal stops the walk.
  bool m_truncated = false;
  bool m_terminal = false;
};

// Prefers the focused window, then the main window, then the first listed one; null when none is
// offered, which read_window reports as NoWindow.
ax::Element pick_window(ax::Accessibility& ax, const ax::Element& app) {
  if (auto w = element_attribute(ax, app, ax::kFocusedWindow)) return w;
  if (auto w = element_attribute(ax, app, ax::kMainWindow)) return w;
  auto windows = element_list_attribute(ax, app, ax::kWindows);
  if (!windows.empty()) return std::move(windows.front());
  return nullptr;
}

}  // namespace

// Callable only on an rvalue, since it moves its strings out. The elements are cleared and their
// storage freed before anything else, and other_ids is not carried into the tree.
WindowTree WindowSnapshot::into_tree() && {
  elements.clear();
  elements.shrink_to_fit();
  WindowTree tree;
  tree.tree_gen = std::move(tree_gen);
  tree.app = AppInfo{std::move(bundle_id), std::move(name), pid};
  tree.window = WindowInfo{std::move(window_title)};
  tree.nodes = std::move(nodes);
  tree.truncated = truncated;
  return tree;
}

std::optional<RunningApp> find_running_app(ax::Accessibility& ax, std::string_view bundle_id) {
  for (const auto& instance : ax.running_applications(bundle_id)) {
    if (instance.terminated) continue;
    // The first live instance decides, even when it has no process.
    if (instance.pid < 0 || instance.pid > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    RunningApp app;
    // An instance that reports no id or name is shown under the asked id.
    app.bundle_id = instance.bundle_id.value_or(std::string(bundle_id));
    app.name = instance.localized_name.value_or(std::string(bundle_id));
    app.pid = static_cast<std::int32_t>(instance.pid);
    app.other_ids = instance.other_ids;
    return app;
  }
  return std::nullopt;
}

ReadWindowResult read_window(ax::Accessibility& ax, std::string_view bundle_id, std::uint32_t depth,
                             std::uint32_t max_nodes, const ReadClock& clock) {
  // An empty std::function would throw when called, so the real monotonic clock takes its place.
  const ReadClock now = clock ? clock : ReadClock([] { return MonotonicClock::now(); });
  const auto start = now();

  const std::optional<RunningApp> running = find_running_app(ax, bundle_id);
  if (!running) return ReadFailure::NotRunning;
  // The never-list check comes before the id comparison, so a never-listed app is reported as
  // NeverListed even when its own id differs from the asked one.
  if (any_never_listed(running->bundle_id, running->other_ids)) return ReadFailure::NeverListed;
  // Both ids pass through trim_white_space, then ASCII letters are compared without case, so
  // "COM.Example" matches "com.example".
  if (!ascii_iequal(std::string_view(trim_white_space(running->bundle_id)),
                    std::string_view(trim_white_space(bundle_id)))) {
    return ReadFailure::WrongApp;
  }

  ax::Element window;
  {
    ax::Element app = ax.create_application(running->pid);
    // No element for a live pid: nothing of the app can be reached, as if it had just quit.
    if (!app) return ReadFailure::NotRunning;
    // The timeout is set on the app before its windows are asked for, and on the window before the
    // walk.
    ax.set_messaging_timeout(app, kReadMessagingTimeoutS);
    window = pick_window(ax, app);
    if (!window) return ReadFailure::NoWindow;
    ax.set_messaging_timeout(window, kReadMessagingTimeoutS);
  }  // the application element is released here

  const NodeAttributes window_attrs = read_node_attributes(ax, window);
  // A window that is itself a terminal is refused before anything more of it is read.
  if (window_attrs.role == kTerminalRole) return ReadFailure::NeverListed;
  std::string window_title = window_attrs.title ? cap_ax_text(*window_attrs.title) : std::string();
  // The window's own geometry becomes the origin, so node 0's geometry text is "0,0,width,height".
  const std::optional<Geometry> origin = read_position_size(ax, window);

  Walk walk(ax, depth, max_nodes, origin, now, start);
  walk.run(std::move(window));
  // A terminal anywhere in the tree throws away the nodes read so far.
  if (walk.saw_terminal()) return ReadFailure::NeverListed;

  WindowSnapshot snapshot;
  // Computed from the cut title and nodes, so it changes whenever the title or any node's JSON
  // changes.
  snapshot.tree_gen = tree_gen_of(window_title, walk.nodes);
  snapshot.bundle_id = running->bundle_id;
  snapshot.name = cap_ax_text(running->name);
  snapshot.pid = running->pid;
  snapshot.other_ids = running->other_ids;
  snapshot.window_title = std::move(window_title);
  snapshot.nodes = std::move(walk.nodes);
  snapshot.truncated = walk.truncated();
  snapshot.elements = std::move(walk.elements);
  return snapshot;
}

// ---- attribute readers ------------------------------------------------------------------------

std::optional<ax::AttributeValue> copy_attribute(ax::Accessibility& ax, const ax::Element& element,
                                                 std::string_view name) {
  // A null element yields none without calling the platform.
  if (!element) return std::nullopt;
  ax::AttributeValue value = ax.copy_attribute_value(element, name);
  if (std::holds_alternative<ax::NotAvailable>(value)) return std::nullopt;
  return value;
}

std::string number_text(double value) {
  // Integral values inside the int64 range print as plain integers, e.g. 42.0 gives "42" and -0.0
  // gives "0"; 2^63 itself is excluded, as the cast would overflow.
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0 &&
      std::trunc(value) == value) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  // Shortest text that reads back as the same double, never with an exponent.
  char buffer[400];
  // 400 chars hold the longest shortest fixed forms: about 309 digits for the largest doubles and
  // 324 decimals for the smallest.
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // A failed conversion gives empty text, not none.
  if (res.ec != std::errc()) return std::string();
  return std::string(buffer, res.ptr);
}

std::optional<std::string> string_attribute(ax::Accessibility& ax, const ax::Element& element,
                                            std::string_view name) {
  auto value = copy_attribute(ax, element, name);
  if (!value) return std::nullopt;
  // Only strings, integers, doubles and booleans give text; any other kind, such as an element or
  // a point, gives none.
  if (auto* s = std::get_if<std::string>(&*value)) return std::move(*s);
  if (auto* i = std::get_if<std::int64_t>(&*value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&*value)) return number_text(*d);
  if (auto* b = std::get_if<bool>(&*value)) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::optional<bool> bool_attribute(ax::Accessibility& ax, const ax::Element& element,
                                   std::string_view name) {
  auto value = copy_attribute(ax, element, name);
  if (!value) return std::nullopt;
  // Only a real boolean counts; a number such as 1 gives none, and the caller's default applies.
  if (auto* b = std::get_if<bool>(&*value)) return *b;
  return std::nullopt;
}

ax::Element element_attribute(ax::Accessibility& ax, const ax::Element& element,
                              std::string_view name) {
  auto value = copy_attribute(ax, element, name);
  if (!value) return nullptr;
  // A value of any other kind also gives null.
  if (auto* e = std::get_if<ax::Element>(&*value)) return std::move(*e);
  return nullptr;
}

std::vector<ax::Element> element_list_attribute(ax::Accessibility& ax, const ax::Element& element,
                                                std::string_view name) {
  std::vector<ax::Element> out;
  auto value = copy_attribute(ax, element, name);
  if (!value) return out;
  auto* list = std::get_if<std::vector<ax::Element>>(&*value);
  if (!list) return out;
  // Null entries are skipped, so the result can be shorter than the entries looked at, and
  // positions shift to match.
  const std::size_t examined = std::min(list->size(), kReadMaxListEntries);
  for (std::size_t i = 0; i < examined; ++i) {
    // A null entry stands for one that is not an element.
    if ((*list)[i]) out.push_back(std::move((*list)[i]));
  }
  return out;  // entries beyond the examined ones are released with `value`
}

NodeAttributes read_node_attributes(ax::Accessibility& ax, const ax::Element& element) {
  NodeAttributes a;
  a.role = string_attribute(ax, element, ax::kRole).value_or("");
  // A terminal is asked nothing more, so none of its text is ever read.
  if (a.role == kTerminalRole) return a;
  a.subrole = string_attribute(ax, element, ax::kSubrole);
  a.title = string_attribute(ax, element, ax::kTitle);
  // The description stands in when there is no title.
  if (!a.title) a.title = string_attribute(ax, element, ax::kDescription);
  if (!is_secure_role(a)) a.value = string_attribute(ax, element, ax::kValue);
  // A missing enabled flag counts as enabled, and a missing focused flag as not focused.
  a.enabled = bool_attribute(ax, element, ax::kEnabled).value_or(true);
  a.focused = bool_attribute(ax, element, ax::kFocused).value_or(false);
  // Action names are not asked for a null element.
  if (element) {
    if (auto actions = ax.copy_action_names(element)) a.actions = std::move(*actions);
  }
  return a;
}

std::optional<Geometry> read_position_size(ax::Accessibility& ax, const ax::Element& element) {
  // Both values are fetched before either is checked. A missing value, a wrong kind or any NaN
  // coordinate gives none, and the node's geometry text becomes "-".
  auto position = copy_attribute(ax, element, ax::kPosition);
  auto size = copy_attribute(ax, element, ax::kSize);
  if (!position || !size) return std::nullopt;
  const auto* p = std::get_if<ax::Point>(&*position);
  const auto* s = std::get_if<ax::Size>(&*size);
  if (!p || !s) return std::nullopt;
  auto x = round_coordinate(p->x);
  auto y = round_coordinate(p->y);
  auto w = round_coordinate(s->width);
  auto h = round_coordinate(s->height);
  if (!x || !y || !w || !h) return std::nullopt;
  return Geometry{*x, *y, *w, *h};
}

// ---- fingerprints and JSON --------------------------------------------------------------------

std::uint64_t fnv1a64(std::string_view bytes) {
  // Each byte is XORed in before the multiply; unsigned overflow wraps modulo 2^64, as the hash
  // requires. Empty input gives the offset basis.
  std::uint64_t hash = kFnvOffset;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string fnv1a64_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t hash = fnv1a64(bytes);
  std::string out(16, '0');
  // Digits are filled from the right, one nibble at a time, so leading zeros stay and the text is
  // always 16 digits.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
    hash >>= 4;
  }
  return out;
}

std::string geometry_text(const std::optional<Geometry>& geometry,
                          const std::optional<Geometry>& origin) {
  // With geometry (110,220,40,20) and origin (100,200,...), the text is "10,20,40,20"; width and
  // height are never shifted.
  if (!geometry) return "-";
  std::int64_t x = geometry->x;
  std::int64_t y = geometry->y;
  if (origin) {
    x = saturating_sub(x, origin->x);
    y = saturating_sub(y, origin->y);
  }
  std::string out = std::to_string(x);
  out.append(",").append(std::to_string(y));
  out.append(",").append(std::to_string(geometry->width));
  out.append(",").append(std::to_string(geometry->height));
  return out;
}

std::string node_fingerprint(std::string_view role, std::string_view subrole,
                             std::string_view title, std::string_view path,
                             std::string_view geometry) {
  std::string joined;
  // The 4 counts the separators between the five fields.
  joined.reserve(role.size() + subrole.size() + title.size() + path.size() + geometry.size() + 4);
  joined.append(role).push_back(kFieldSeparator);
  joined.append(subrole).push_back(kFieldSeparator);
  joined.append(title).push_back(kFieldSeparator);
  joined.append(path).push_back(kFieldSeparator);
  joined.append(geometry);
  return fnv1a64_hex(joined);
}

std::string write_node_json(const AxNode& node) {
  json::Writer w;
  append_node_json(w, node);
  return w.take();
}

std::string write_nodes_json(const std::vector<AxNode>& nodes) {
  json::Writer w;
  w.begin_array();
  for (const auto& n : nodes) append_node_json(w, n);
  w.end_array();
  return w.take();
}

// Hashes the JSON array ["title", [nodes...]]; raw splices the already written node list into it.
std::string tree_gen_of(std::string_view window_title, const std::vector<AxNode>& nodes) {
  json::Writer w;
  w.begin_array();
  w.string(window_title);
  w.raw(write_nodes_json(nodes));
  w.end_array();
  return fnv1a64_hex(w.str());
}

std::string write_window_tree(const WindowTree& tree) {
  json::Writer w;
  w.begin_object();
  w.key("treeGen").string(tree.tree_gen);
  w.key("app").begin_object();
  w.key("bundleId").string(tree.app.bundle_id);
  w.key("name").string(tree.app.name);
  // A negative pid is written as 0, since the number is written unsigned.
  w.key("pid").number(static_cast<std::uint64_t>(std::max<std::int32_t>(tree.app.pid, 0)));
  w.end_object();
  w.key("window").begin_object();
  w.key("title").string(tree.window.title);
  w.end_object();
  w.key("nodes").raw(write_nodes_json(tree.nodes));
  w.key("truncated").boolean(tree.truncated);
  w.end_object();
  return w.take();
}

}  // namespace velmora
