// The page bridge: every call a page makes is checked against the permission table first (the
// calling window's label and the calling page's URL come from the webview, never from the
// message), then goes to the shell's dispatcher or to a plugin; anything else is not found.
#pragma once

#include <string_view>

#include "lib/dispatcher.hpp"
#include "platform/shell.hpp"

namespace velmora {

// The name of the page's message handler (window.webkit.messageHandlers.NAME).
inline constexpr std::string_view kBridgeHandler = "velmora";

// Decides one page call and answers it exactly once (here or through what it hands it to).
void handle_page_call(platform::Shell& shell, CommandEnv& env, platform::PageCall call);

// The page-side script injected into every page before its own scripts: it defines
// `window.__VELMORA__.invoke(cmd, args)` (a promise of the parsed answer, rejected with the
// error text) and `listen(event, callback)` / the event delivery used by the shell.
std::string_view bridge_script();

// Reads the raw message a page posted: `{"cmd": string, "args": object}` (args may be absent).
struct BridgeMessage {
  std::string command;
  json::Value args;
};
Result<BridgeMessage> read_bridge_message(std::string_view json_text);

}  // namespace velmora
