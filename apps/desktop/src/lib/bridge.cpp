/*
 * Turns messages posted by a page into shell calls and supplies the page-side script that sends
 * them. handle_page_call first checks the permission table with the command, the calling window's
 * label and the page URL. For open_url it also checks the url argument against the opener scope.
 * It then tries the shell's own commands, then the plugins, and rejects anything neither claims.
 * read_bridge_message reduces a raw posted text to a command name and an args object. The injected
 * script wraps invoke and listen and turns the shell's {"ok"} / {"err"} envelopes into resolved or
 * rejected promises.
 */
#include "lib/bridge.hpp"

#include "lib/permissions.hpp"

namespace velmora {
namespace {

// Compared whole against the command name, so only this exact command gets the extra URL scope
// check before it reaches the opener plugin.
constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

// The envelope is parsed by the page script: {"ok": VALUE} or {"err": TEXT}.
constexpr std::string_view kScript = R"JS((function () {
  if (window.__VELMORA__) return;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.velmora;
  var listeners = {};
  var nextId = 1;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject("the shell bridge is not available");
    var message = { cmd: String(cmd), args: args === undefined ? {} : args };
    // The shell answers through the reply's text channel, which reaches the page as the
    // rejection's message; an answer that is not an envelope rejects as it came.
    return handler.postMessage(message).then(settle, function (e) {
      return settle(typeof e === "string" ? e : e && e.message !== undefined ? e.message : e);
    });
  }
  function settle(text) {
    var envelope;
    try { envelope = JSON.parse(text); } catch (e) { throw text; }
    var has = function (key) {
      return envelope !== null && typeof envelope === "object" &&
          Object.prototype.hasOwnProperty.call(envelope, key);
    };
    if (has("ok")) return envelope.ok;
    if (has("err")) throw envelope.err;
    throw text;
  }
  function listen(event, callback) {
    var id = nextId++;
    listeners[id] = callback;
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function () {
        delete listeners[id];
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (e) { delete listeners[id]; throw e; });
  }
  function deliver(id, event, payload) {
    var callback = listeners[id];
    if (callback) callback({ event: event, id: id, payload: payload });
  }
  Object.defineProperty(window, "__VELMORA__", {
    value: Object.freeze({ invoke: invoke, listen: listen, deliver: deliver }),
    writable: false, configurable: false
  });
})();)JS";

}  // namespace

// The view refers to a constexpr literal, so it stays valid for the whole run. The script returns
// at once when window.__VELMORA__ already exists, so a second injection into the same page keeps
// the first frozen object.
std::string_view bridge_script() {
  return kScript;
}

// Examples: {"cmd":"x"} and {"cmd":"x","args":null} both yield args {}, {"cmd":"x","args":[1]}
// fails, and {"cmd":5} fails. Keys other than cmd and args are not looked at.
Result<BridgeMessage> read_bridge_message(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value.ok() || !value->is_object()) return make_error("malformed bridge message");
  const json::Value* cmd = value->find("cmd");
  if (!cmd || !cmd->is_string()) return make_error("malformed bridge message");
  BridgeMessage message;
  message.command = cmd->text();
  const json::Value* args = value->find("args");
  // An absent or null args becomes an empty object, so every accepted message carries an object,
  // as the page script also sends {} for undefined args.
  if (!args || args->is_null()) {
    message.args = json::Value::object({});
  } else if (args->is_object()) {
    message.args = *args;
  } else {
    return make_error("malformed bridge message: args must be an object");
  }
  return message;
}

// The permission check comes before any argument is read, so an unadmitted command is rejected
// whatever it carries. Each early branch rejects and returns, so the answer is given once.
void handle_page_call(platform::Shell& shell, CommandEnv& env, platform::PageCall call) {
  if (auto admitted = check_command_permission(call.command, call.window_label, call.page_url);
      !admitted.ok()) {
    call.answer.reject(std::move(admitted).error().message);
    return;
  }
  // For example, {"url": 3} is rejected with the type message and never reaches the scope check.
  if (call.command == kOpenUrl) {
    const json::Value* url = call.args.find("url");
    if (!url || !url->is_string()) {
      call.answer.reject("invalid args `url` for command `open_url`: expected a string");
      return;
    }
    if (auto in_scope = check_open_url_scope(url->text()); !in_scope.ok()) {
      call.answer.reject(std::move(in_scope).error().message);
      return;
    }
  }
  // A true result means the call was answered, or a task now owns the answer. A false result
  // leaves the call unanswered for the plugin lookup. Whatever neither claims is rejected, e.g.
  // "command foo not found".
  if (dispatch_command(shell, env, call)) return;
  if (shell.invoke_plugin(call)) return;
  call.answer.reject("command " + call.command + " not found");
}

}  // namespace velmora
