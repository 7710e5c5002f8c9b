#include "local_app/confirm.hpp"

namespace velmora {

bool confirm_dialog(platform::Services& services, std::string title, std::string body,
                    std::string ok_label, std::string deny_label, std::size_t command_from) {
  platform::MessageDialog dialog{std::move(title), std::move(body), std::move(ok_label),
                                 std::move(deny_label), command_from};
  return services.show_message_dialog(dialog) == platform::DialogChoice::Ok;
}

}  // namespace velmora
