/*
 * Bridges the callback-based dialog service into a coroutine: the dialog is moved into a one-shot
 * callable that await_reply runs with a reply handle, and only an Ok choice yields true.
 */
#include "local_app/confirm.hpp"

#include <utility>

#include "core/async.hpp"

namespace velmora {

asio::awaitable<bool> confirm_dialog(platform::Services& services, platform::MessageDialog dialog) {
  auto show = [&services, dialog = std::move(dialog)](Reply<platform::DialogChoice> reply) mutable {
    services.show_message_dialog(std::move(dialog), std::move(reply));
  };
  const platform::DialogChoice choice =
      co_await await_reply(platform::DialogChoice::Closed, std::move(show));
  co_return choice == platform::DialogChoice::Ok;
}

}  // namespace velmora
