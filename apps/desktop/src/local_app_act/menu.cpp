/*
 * Walks an app's menus down a path of titles to the item to press. app_menu_bar takes the bar from
 * the application element after setting a messaging timeout on it; choose_menu_item then, level by
 * level, looks at the children of the current element, lifting items out of one AXMenu level in
 * between, and takes the first menu-bar item or menu item whose normalized title equals the
 * normalized wanted title.
 */
#include "local_app_act/menu.hpp"

#include "local_app/text_rules.hpp"
#include "local_app/window_read.hpp"

namespace velmora {
namespace {

// Set on the application element, so calls into an unresponsive app give up after 1.5 seconds.
constexpr float kMenuMessagingTimeoutS = 1.5f;
constexpr std::string_view kMenuRole = "AXMenu";
constexpr std::string_view kMenuBarItemRole = "AXMenuBarItem";
constexpr std::string_view kMenuItemRole = "AXMenuItem";

// The element's children, with a menu level between an item and its items flattened (once).
std::vector<ax::Element> menu_candidates(ax::Accessibility& ax, const ax::Element& element) {
  std::vector<ax::Element> out;
  for (auto& child : element_list_attribute(ax, element, ax::kChildren)) {
    if (string_attribute(ax, child, ax::kRole) == kMenuRole) {
      for (auto& item : element_list_attribute(ax, child, ax::kChildren)) out.push_back(item);
    } else {
      out.push_back(child);
    }
  }
  return out;
}

}  // namespace

std::string normalize_menu_title(std::string_view title) {
  std::string replaced;
  replaced.reserve(title.size());
  for (std::size_t i = 0; i < title.size();) {
    // Matching goes left to right, so "Save As...." becomes "Save As…." with one dot left over.
    if (title.substr(i, 3) == "...") {
      replaced.append("\u2026");
      i += 3;
    } else {
      replaced.push_back(title[i]);
      ++i;
    }
  }
  return std::string(trim_white_space(replaced));
}

ax::Element app_menu_bar(ax::Accessibility& ax, std::int64_t pid) {
  ax::Element app = ax.create_application(pid);
  if (!app) return nullptr;
  ax.set_messaging_timeout(app, kMenuMessagingTimeoutS);
  return element_attribute(ax, app, ax::kMenuBar);
}

std::variant<ax::Element, std::string> choose_menu_item(ax::Accessibility& ax,
                                                        const ax::Element& menu_bar,
                                                        const std::vector<std::string>& path) {
  ax::Element current = menu_bar;
  std::size_t level = 0;
  for (const std::string& wanted_raw : path) {
    ++level;
    const std::string wanted = normalize_menu_title(wanted_raw);
    ax::Element found;
    for (auto& candidate : menu_candidates(ax, current)) {
      NodeAttributes attrs = read_node_attributes(ax, candidate);
      // Only the two menu roles count, and an item without a title can never match.
      if (attrs.role != kMenuBarItemRole && attrs.role != kMenuItemRole) continue;
      if (!attrs.title) continue;
      if (normalize_menu_title(*attrs.title) == wanted) {
        found = candidate;
        break;
      }
    }
    if (!found) {
      // The level counts from 1: for the path File, Export, failing at Export reports level 2 with
      // the normalized title.
      return "no menu item \"" + wanted + "\" at level " + std::to_string(level);
    }
    current = std::move(found);
  }
  // Only an explicit false refuses; an item whose enabled state cannot be read is pressed.
  if (bool_attribute(ax, current, ax::kEnabled) == false)
    return std::string("that menu item is disabled");
  return current;
}

}  // namespace velmora
