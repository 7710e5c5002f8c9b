// The rule documents compiled into the shell (target velmora_rules_data, header included as
// "rules/rules_data.hpp"). The bytes are those of the files of the same names in
// apps/desktop/rules/ as they were at build time; the views stay valid for the life of the
// process.
#pragma once

#include <string_view>

namespace velmora {

// never-mac-apps.json: the apps that a Bot may never read or drive.
std::string_view never_apps_document();

// local-app-act.json: browsers, class words and secret shapes.
std::string_view act_rules_document();

// never-linux-apps.json: the Linux apps that a Bot may never read or drive, in the layout of
// never-mac-apps.json and enforced beside it.
std::string_view never_linux_apps_document();

// linux-browsers.json: the Linux browsers (key `browsers`), enforced beside those of
// local-app-act.json.
std::string_view linux_browsers_document();

}  // namespace velmora
