#include "local_app/confirm.hpp"

namespace velmora {

bool confirm_dialog(platform::Services& services, std::string title, std::string body,
                    std::string ok_label, std::string deny_label) {
  platform::MessageDialog dialog{std::move(title), std::move(body), std::move(ok_label),
                                 std::move(deny_label)};
  return services.show_message_dialog(dialog) == platform::DialogChoice::Ok;
}

}  // namespace velmora
