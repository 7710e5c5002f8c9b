// The pure rules of the accessibility backend, kept apart from the bus so unit tests can drive
// them: how an AT-SPI role becomes the role words the app-access code compares, how action names
// are presented, and which application id a running app is reported under.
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

// True for the AT-SPI action names that click a control of this AtspiRole: "click" and "press"
// on any element, "activate" only on buttons, menu items, check boxes, radio buttons, toggle
// buttons and links. A text entry's or text area's "activate" is Enter in the field (it can
// submit a form or send a message), so it is no press.
bool is_press_action(std::string_view name, std::uint32_t role);

// The action names as presented: press-like names become "AXPress" (once, at the place of the
// first one); the others are kept as the app gives them.
std::vector<std::string> present_action_names(const std::vector<std::string>& names,
                                              std::uint32_t role);

// The index of the app's action that `presented` names, if any (AXPress by the same rule).
std::optional<std::size_t> find_action_index(const std::vector<std::string>& names,
                                             std::uint32_t role, std::string_view presented);

// What a running app tells of itself, from which its application id is taken. All of it is
// chosen by the app (a hostile app may claim any of it): the id only names the app, and the
// never and browser tests look at every id the app answers to.
struct AppIdSources {
  std::vector<std::string> gtk_ids;         // _GTK_APPLICATION_ID of its windows, in order
  std::string desktop_id;                   // the desktop file it was launched from, or ""
  std::vector<std::string> class_names;     // the class part of each window's WM_CLASS
  std::vector<std::string> instance_names;  // the instance part of each window's WM_CLASS
  // What the app cannot choose: the name of the file its process runs, and for a sandboxed
  // (Flatpak) app the id its sandbox was made for. Never the app's id, only further ids.
  std::string executable = {};
  std::string flatpak_id = {};
};

struct AppIds {
  std::string id;                   // the application id the backend reports
  std::vector<std::string> others;  // every other id it answers to, distinct, lower-cased
};

// The application id of a running app, the first of: the GTK application id of its first window
// that has one; the id of the desktop file it was launched from; the WM_CLASS class of its first
// window that has one. Lower-cased (Unicode), so that one app always reports one id whatever
// case its sources use. Values that are not UTF-8 are skipped. None when no source gives one
// (such an app cannot be reached by id). The executable's name and the Flatpak id come last
// among the others.
std::optional<AppIds> app_ids(const AppIdSources& sources);

// The file name of a process's executable from the target of its /proc/PID/exe link ("" when
// there is none); a file replaced since the process started reads "name (deleted)".
std::string executable_name(std::string_view exe_target);

// The application id in a sandbox's /.flatpak-info (the name key of its [Application] group),
// or "" when the text has none.
std::string flatpak_id_from_info(std::string_view info);

// The desktop-file id from a process's launch environment: GIO_LAUNCHED_DESKTOP_FILE, counted
// only when GIO_LAUNCHED_DESKTOP_FILE_PID names the process itself (children inherit both, and
// a child is not the app that was launched). `environ` is the NUL-separated environment.
std::string desktop_id_from_environ(std::string_view environ, std::int64_t pid);

// ASCII case-insensitive equality, as application ids are compared.
bool same_app_id(std::string_view a, std::string_view b);

}  // namespace velmora::atspi
