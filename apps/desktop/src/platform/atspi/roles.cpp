// Role mapping, action presentation and application-id syntax (no bus involved).
#include "platform/atspi/roles.hpp"

#include <atspi/atspi-constants.h>

#include "platform/ax.hpp"

namespace velmora::atspi {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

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
    default:
      return {camel_case_role(role_name), std::nullopt};
  }
}

bool is_press_action(std::string_view name) {
  return name == "click" || name == "press" || name == "activate";
}

std::vector<std::string> present_action_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  bool pressed = false;
  for (const auto& name : names) {
    if (is_press_action(name)) {
      if (pressed) continue;
      pressed = true;
      out.emplace_back(ax::kPressAction);
    } else {
      out.push_back(name);
    }
  }
  return out;
}

std::optional<std::size_t> find_action_index(const std::vector<std::string>& names,
                                             std::string_view presented) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (presented == ax::kPressAction ? is_press_action(names[i]) : names[i] == presented) return i;
  }
  return std::nullopt;
}

bool has_bundle_id_syntax(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !is_ascii_alnum(part.front())) return false;
    for (char c : part.substr(1)) {
      if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

bool same_app_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace velmora::atspi
