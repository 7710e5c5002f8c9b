// Window reading: turns the front window of another running app into a flat, bounded list of
// elements (depth-first pre-order) that a Bot can read and later aim an action at.
//
// Everything here calls into other apps through ax::Accessibility and may block: run it on the
// blocking pool, never on the main thread or an async worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "platform/ax.hpp"

namespace velmora {

// Limits of one read.
inline constexpr std::uint32_t kReadTimeLimitWholeSeconds = 2;  // stop once more than this passed
inline constexpr std::size_t kReadJsonBudget = 34816;           // sum of node JSON lengths + 1
inline constexpr std::size_t kReadMaxChildren = 60;             // children read per element
inline constexpr std::size_t kReadMaxListEntries = 200;         // array entries ever looked at
inline constexpr std::size_t kReadMaxActions = 12;              // action names listed per element
inline constexpr float kReadMessagingTimeoutS = 1.5f;           // set on the app and the window
inline constexpr std::string_view kSecureTextField = "AXSecureTextField";
inline constexpr std::string_view kSecureValue = "\u2022\u2022\u2022";  // "•••"
// A terminal's screen may hold anything the user typed or was shown: an app that shows one is
// refused as a never-listed terminal is, and its text is never asked for.
inline constexpr std::string_view kTerminalRole = "AXTerminal";

// The running instance that find_running_app picked.
struct RunningApp {
  std::string bundle_id;               // the instance's own id; the asked id when it reports none
  std::string name;                    // its display name; the asked id when it reports none
  std::int32_t pid = 0;                // at least 0
  std::vector<std::string> other_ids;  // further ids it answers to (never and browser tests)
};

// What is read of one element, uncut (of a terminal, only its role).
struct NodeAttributes {
  std::string role;  // empty when not available
  std::optional<std::string> subrole;
  std::optional<std::string> title;  // AXTitle, else AXDescription
  std::optional<std::string> value;  // never asked of a secure text field
  bool enabled = true;
  bool focused = false;
  std::vector<std::string> actions;
};

// Position and size, each rounded to the nearest integer (halves away from zero).
struct Geometry {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// One element of a read. Texts are already cut; empty optional texts are left out.
struct AxNode {
  std::uint32_t id = 0;     // index in this read, 0 for the window
  std::uint32_t depth = 0;  // 0 for the window
  std::string role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> value;  // "•••" for a secure field
  bool enabled = true;
  bool focused = false;
  std::vector<std::string> actions;  // at most 12
  std::string fingerprint;           // 16 lower-case hex digits

  bool operator==(const AxNode&) const = default;
};

struct WindowInfo {
  std::string title;
};

struct AppInfo {
  std::string bundle_id;  // not cut
  std::string name;       // cut
  std::int32_t pid = 0;
};

// The plain tree of a read: what a successful local_app_run answers as `tree`.
struct WindowTree {
  std::string tree_gen;
  AppInfo app;
  WindowInfo window;
  std::vector<AxNode> nodes;
  bool truncated = false;
};

// A read that still holds the accessibility element of every node (element i belongs to node i;
// element 0 is the window). Dropping it, or turning it into its plain tree, releases them.
struct WindowSnapshot {
  std::string tree_gen;
  std::string bundle_id;
  std::string name;
  std::int32_t pid = 0;
  std::vector<std::string> other_ids;  // of the running app, as RunningApp
  std::string window_title;
  std::vector<AxNode> nodes;
  bool truncated = false;
  std::vector<ax::Element> elements;

  // The plain tree; the elements are released at once.
  WindowTree into_tree() &&;
};

// Why no snapshot was made.
enum class ReadFailure : std::uint8_t {
  NotRunning = 0,
  NoWindow = 1,
  WrongApp = 2,
  NeverListed = 3  // by one of its ids, its program, or a terminal in its window
};

using ReadWindowResult = std::variant<WindowSnapshot, ReadFailure>;

// The monotonic clock of the read's time limit; tests inject a scripted one.
using ReadClock = std::function<MonotonicClock::time_point()>;

// ---- the read ---------------------------------------------------------------------------------

// The first running, not terminated instance with this bundle id; none when there is none or when
// that instance has no process.
std::optional<RunningApp> find_running_app(ax::Accessibility& ax, std::string_view bundle_id);

// Reads the app's window within the limits. `clock` defaults to MonotonicClock::now.
ReadWindowResult read_window(ax::Accessibility& ax, std::string_view bundle_id, std::uint32_t depth,
                             std::uint32_t max_nodes, const ReadClock& clock = {});

// ---- attribute readers (over ax::Accessibility::copy_attribute_value) -------------------------

// The attribute's value, or none when it is not available.
std::optional<ax::AttributeValue> copy_attribute(ax::Accessibility& ax, const ax::Element& element,
                                                 std::string_view name);
// A string's text; a number's decimal text; "true"/"false" for a boolean; else none.
std::optional<std::string> string_attribute(ax::Accessibility& ax, const ax::Element& element,
                                            std::string_view name);
std::optional<bool> bool_attribute(ax::Accessibility& ax, const ax::Element& element,
                                   std::string_view name);
ax::Element element_attribute(ax::Accessibility& ax, const ax::Element& element,
                              std::string_view name);  // null when none
// The elements among the first 200 entries of an array value, in order; else empty.
std::vector<ax::Element> element_list_attribute(ax::Accessibility& ax, const ax::Element& element,
                                                std::string_view name);

NodeAttributes read_node_attributes(ax::Accessibility& ax, const ax::Element& element);
std::optional<Geometry> read_position_size(ax::Accessibility& ax, const ax::Element& element);

// The decimal text of a number value as string_attribute gives it.
std::string number_text(double value);

// ---- fingerprints and JSON --------------------------------------------------------------------

// 64-bit FNV-1a of the bytes, and its 16 lower-case hex digits.
std::uint64_t fnv1a64(std::string_view bytes);
std::string fnv1a64_hex(std::string_view bytes);

// "x,y,width,height" relative to `origin` when it is known (absolute otherwise); "-" without
// geometry.
std::string geometry_text(const std::optional<Geometry>& geometry,
                          const std::optional<Geometry>& origin);
// Role, subrole, title (cut; empty when left out), path and geometry text joined with U+0001.
std::string node_fingerprint(std::string_view role, std::string_view subrole,
                             std::string_view title, std::string_view path,
                             std::string_view geometry);

// Compact JSON of one node, and of a list ("[", nodes joined by ",", "]").
std::string write_node_json(const AxNode& node);
std::string write_nodes_json(const std::vector<AxNode>& nodes);
// The hash of `[title, nodes]` written by the same writer as the answer.
std::string tree_gen_of(std::string_view window_title, const std::vector<AxNode>& nodes);
// Compact JSON of a WindowTree: treeGen, app (bundleId, name, pid), window (title), nodes,
// truncated.
std::string write_window_tree(const WindowTree& tree);

}  // namespace velmora
