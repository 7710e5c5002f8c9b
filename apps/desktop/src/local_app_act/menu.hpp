// The menu walk of a `menu` action: from the app's menu bar down the titles of the path to the
// item that will be pressed. Blocking (it calls into the app): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ax.hpp"

namespace velmora {

// Every "..." becomes "…" (left to right, no overlap), then white space is trimmed from both
// ends, so that a Bot's "Save As..." finds the app's "Save As…".
std::string normalize_menu_title(std::string_view title);

// The app's menu bar, or null when it has none (or the app gives no element).
ax::Element app_menu_bar(ax::Accessibility& ax, std::int64_t pid);

// The enabled menu item at the end of `path`, or the failure message.
std::variant<ax::Element, std::string> choose_menu_item(ax::Accessibility& ax,
                                                        const ax::Element& menu_bar,
                                                        const std::vector<std::string>& path);

}  // namespace velmora
