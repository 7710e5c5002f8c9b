// The pure rules of the accessibility backend, kept apart from the bus so unit tests can drive
// them: how an AT-SPI role becomes the role words the app-access code compares, how action names
// are presented, and what counts as an application id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::atspi {

struct RoleWords {
  std::string role;
  std::optional<std::string> subrole;
};

// `role` is an AtspiRole value, `role_name` its AT-SPI name ("push button"), `parent_role` the
// AtspiRole of the parent (ATSPI_ROLE_INVALID when unknown).
RoleWords map_role(std::uint32_t role, std::string_view role_name, std::uint32_t parent_role);

// "AX" and the role name in CamelCase: "page tab" -> "AXPageTab".
std::string camel_case_role(std::string_view role_name);

// True for the AT-SPI action names that mean a plain press.
bool is_press_action(std::string_view name);

// The action names as presented: press-like names become "AXPress" (once, at the place of the
// first one); the others are kept as the app gives them.
std::vector<std::string> present_action_names(const std::vector<std::string>& names);

// The index of the app's action that `presented` names, if any.
std::optional<std::size_t> find_action_index(const std::vector<std::string>& names,
                                             std::string_view presented);

// Reverse-DNS syntax: at least two dot-separated parts of ASCII letters, digits, '-' and '_',
// each starting with a letter or digit, 1 to 255 bytes in all.
bool has_bundle_id_syntax(std::string_view text);

// ASCII case-insensitive equality, as application ids are compared.
bool same_app_id(std::string_view a, std::string_view b);

}  // namespace velmora::atspi
