// The two rule documents compiled into the shell (target velmora_rules_data, header included as
// "rules/rules_data.hpp"). The bytes are those of apps/desktop/rules/never-mac-apps.json and
// apps/desktop/rules/local-app-act.json as they were at build time; the views stay valid for the
// life of the process.
#pragma once

#include <string_view>

namespace velmora {

// never-mac-apps.json: the apps that a Bot may never read or drive.
std::string_view never_apps_document();

// local-app-act.json: browsers, class words and secret shapes.
std::string_view act_rules_document();

}  // namespace velmora
