// Role mapping, action presentation and application-id syntax (no bus involved).
#include "platform/atspi/roles.hpp"

#include <atspi/atspi-constants.h>
#include <glib.h>

#include <algorithm>

#include "platform/ax.hpp"

namespace velmora::atspi {
namespace {

// Only the 26 ASCII letters change; every other byte, including each byte of a multi-byte UTF-8
// character, passes through unchanged, so same_app_id compares non-ASCII text exactly.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// Each run of spaces, hyphens or underscores is dropped and the next character is upper-cased;
// other characters are kept as given, so "table_row  header" becomes "AXTableRowHeader" and an
// empty name gives just "AX".
std::string camel_case_role(std::string_view role_name) {
  std::string out = "AX";
  bool start = true;
  for (char c : role_name) {
    if (c == ' ' || c == '-' || c == '_') {
      start = true;
      continue;
    }
    out += start ? ascii_upper(c) : c;
    start = false;
  }
  return out;
}

// Only menus and menu items look at `parent_role`; the listed roles map to fixed words, and
// password fields and dialog-like roles also carry a subrole.
RoleWords map_role(std::uint32_t role, std::string_view role_name, std::uint32_t parent_role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return {"AXButton", std::nullopt};
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return {"AXCheckBox", std::nullopt};
    case ATSPI_ROLE_RADIO_BUTTON:
      return {"AXRadioButton", std::nullopt};
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
      return {"AXTextField", std::nullopt};
    case ATSPI_ROLE_PASSWORD_TEXT:
      return {"AXTextField", "AXSecureTextField"};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return {"AXStaticText", std::nullopt};
    case ATSPI_ROLE_MENU_BAR:
      return {"AXMenuBar", std::nullopt};
    // A menu whose parent is the menu bar is a title in the bar (an AXMenuBarItem); a submenu
    // nested in another menu is an AXMenuItem.
    case ATSPI_ROLE_MENU:
      if (parent_role == ATSPI_ROLE_MENU_BAR) return {"AXMenuBarItem", std::nullopt};
      return {"AXMenuItem", std::nullopt};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      if (parent_role == ATSPI_ROLE_MENU_BAR) return {"AXMenuBarItem", std::nullopt};
      return {"AXMenuItem", std::nullopt};
    case ATSPI_ROLE_COMBO_BOX:
      return {"AXPopUpButton", std::nullopt};
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return {"AXList", std::nullopt};
    case ATSPI_ROLE_TABLE:
      return {"AXTable", std::nullopt};
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return {"AXOutline", std::nullopt};
    case ATSPI_ROLE_SLIDER:
      return {"AXSlider", std::nullopt};
    case ATSPI_ROLE_SCROLL_BAR:
      return {"AXScrollBar", std::nullopt};
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return {"AXImage", std::nullopt};
    case ATSPI_ROLE_LINK:
      return {"AXLink", std::nullopt};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return {"AXWindow", std::nullopt};
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return {"AXWindow", "AXDialog"};
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
      return {"AXGroup", std::nullopt};
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return {"AXTabGroup", std::nullopt};
    case ATSPI_ROLE_TOOL_BAR:
      return {"AXToolbar", std::nullopt};
    case ATSPI_ROLE_SCROLL_PANE:
      return {"AXScrollArea", std::nullopt};
    case ATSPI_ROLE_APPLICATION:
      return {"AXApplication", std::nullopt};
    // Any role not listed keeps its AT-SPI name: "separator" gives "AXSeparator".
    default:
      return {camel_case_role(role_name), std::nullopt};
  }
}

namespace {

// Roles whose "activate" is a click on the control.
bool activates_by_click(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
    case ATSPI_ROLE_LINK:
      return true;
    default:
      return false;
  }
}

}  // namespace

// "click" and "press" count on any role; "activate" counts only where activates_by_click allows
// it, so "activate" on ATSPI_ROLE_ENTRY is false and keeps its own name.
bool is_press_action(std::string_view name, std::uint32_t role) {
  if (name == "click" || name == "press") return true;
  return name == "activate" && activates_by_click(role);
}

// `pressed` drops every press-like name after the first: {"activate", "click", "jump"} on a push
// button gives {"AXPress", "jump"}, while {"activate"} on an entry stays {"activate"}.
std::vector<std::string> present_action_names(const std::vector<std::string>& names,
                                              std::uint32_t role) {
  std::vector<std::string> out;
  bool pressed = false;
  for (const auto& name : names) {
    if (is_press_action(name, role)) {
      if (pressed) continue;
      pressed = true;
      out.emplace_back(ax::kPressAction);
    } else {
      out.push_back(name);
    }
  }
  return out;
}

// AXPress resolves to the first press-like name, the same one present_action_names put in its
// place, so presenting and performing agree: for the list above, "AXPress" gives 0 and "jump"
// gives 2.
std::optional<std::size_t> find_action_index(const std::vector<std::string>& names,
                                             std::uint32_t role, std::string_view presented) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (presented == ax::kPressAction ? is_press_action(names[i], role) : names[i] == presented) {
      return i;
    }
  }
  return std::nullopt;
}

namespace {

// Unicode lower case of a UTF-8 value; none for an empty value or one that is not UTF-8.
std::optional<std::string> lower_id(std::string_view value) {
  // g_utf8_strdown expects valid UTF-8, so invalid input is rejected first; an empty value adds
  // nothing.
  if (value.empty() || !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return std::nullopt;
  }
  // g_utf8_strdown returns a newly allocated string, copied into `out` and then freed.
  gchar* lowered = g_utf8_strdown(value.data(), static_cast<gssize>(value.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

}  // namespace

// `add` lower-cases each value and drops repeats, keeping the first occurrence. GTK ids, the
// desktop id, class names and instance names, in that order, decide the id. Example: gtk_ids {"",
// "Org.Example.App"}, desktop_id "org.example.app", class {"Example"} gives id "org.example.app"
// and others {"example"}, plus the executable.
std::optional<AppIds> app_ids(const AppIdSources& sources) {
  std::vector<std::string> all;
  const auto add = [&all](std::string_view value) {
    auto id = lower_id(value);
    if (id && std::find(all.begin(), all.end(), *id) == all.end()) all.push_back(std::move(*id));
  };
  // In order of precedence: the first one found is the app's id.
  for (const auto& id : sources.gtk_ids) add(id);
  add(sources.desktop_id);
  for (const auto& name : sources.class_names) add(name);
  for (const auto& name : sources.instance_names) add(name);
  // This check comes before the executable and Flatpak id are added, so neither can become the id,
  // and an app known only by its executable gets none.
  if (all.empty()) return std::nullopt;
  add(sources.executable);
  add(sources.flatpak_id);
  AppIds ids;
  ids.id = std::move(all.front());
  ids.others.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
  return ids;
}

// Each NUL-separated entry is scanned; a final entry without a NUL is still read, and a later
// entry overrides an earlier one of the same name. With FILE=/apps/org.example.Foo.desktop and
// FILE_PID=42, pid 42 gives "org.example.Foo" and pid 43 gives "".
std::string desktop_id_from_environ(std::string_view environ, std::int64_t pid) {
  constexpr std::string_view kFile = "GIO_LAUNCHED_DESKTOP_FILE=";
  constexpr std::string_view kPid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
  std::string_view file;
  bool ours = false;
  while (!environ.empty()) {
    const std::size_t end = environ.find('\0');
    const std::string_view entry = environ.substr(0, end);
    if (entry.starts_with(kFile)) file = entry.substr(kFile.size());
    // The pid is compared as text exactly, so "042" does not match 42.
    if (entry.starts_with(kPid)) ours = entry.substr(kPid.size()) == std::to_string(pid);
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  if (!ours) return {};
  // With no slash, find_last_of returns npos and npos + 1 wraps to 0, so the whole value is kept.
  file = file.substr(file.find_last_of('/') + 1);
  constexpr std::string_view kSuffix = ".desktop";
  // A name that is only ".desktop", or lacks that ending, gives "".
  if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) return {};
  file.remove_suffix(kSuffix.size());
  return std::string(file);
}

// " (deleted)" is removed before taking the last path part: "/usr/bin/foo (deleted)" gives "foo",
// a value with no slash is returned as it is, and "" gives "".
std::string executable_name(std::string_view exe_target) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe_target.ends_with(kDeleted)) exe_target.remove_suffix(kDeleted.size());
  const std::size_t slash = exe_target.find_last_of('/');
  if (slash != std::string_view::npos) exe_target.remove_prefix(slash + 1);
  return std::string(exe_target);
}

// Each line has its trailing spaces and CR and its leading spaces trimmed. A group header switches
// `in_application`, and the first name key inside [Application] wins, with spaces around '='
// dropped: "[Application]\nname = org.example.App\r\n" gives "org.example.App".
std::string flatpak_id_from_info(std::string_view info) {
  bool in_application = false;
  while (!info.empty()) {
    const std::size_t end = info.find('\n');
    std::string_view line = info.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.starts_with('[')) {
      in_application = line == "[Application]";
    } else if (in_application && line.starts_with("name")) {
      std::string_view rest = line.substr(4);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.starts_with('=')) {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        return std::string(rest);
      }
    }
    if (end == std::string_view::npos) break;
    info.remove_prefix(end + 1);
  }
  return {};
}

// Lengths must match first; then the bytes are compared with ASCII case folded, so "Org.Example"
// equals "org.example", but non-ASCII letters must match exactly.
bool same_app_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace velmora::atspi
