/*
 * Sends a case's bridge calls to the page and turns their answers into the driver's lines.
 * run_call fills kept values into the call's arguments and runs kCallJs in the named window's
 * view. When the answer comes, it records a grant and the values the spec saves, then prints and
 * moves on. An async call moves on at once and leaves its PendingCall in m_pending for a later
 * step. A call that names a dialog button also starts press_when_shown, which clicks that button
 * with real input unless the answer comes first.
 */
#include <cstdlib>

#include "driver.hpp"
#include "driver_page.hpp"
#include "x11_front.hpp"

namespace velmora::e2e {
Result<json::Value> Driver::substitute(const json::Value& v) {
  if (v.is_string() && v.text().size() > 2 && v.text().front() == '<' && v.text().back() == '>') {
    std::string_view inner(v.text());
    inner = inner.substr(1, inner.size() - 2);
    // std::min works because npos is the largest size_t: with neither '.' nor '[' the whole inner
    // text is the name. For example, "<tok.ok[0]>" looks up "tok" and hands ".ok[0]" to follow.
    std::size_t end = std::min(inner.find('.'), inner.find('['));
    std::string name(inner.substr(0, end));
    auto found = m_vars.find(name);
    if (found == m_vars.end()) {
      if (name == "grant") return json::Value();  // no grant was given yet
      return make_error("no kept value " + name);
    }
    const json::Value* value = follow(
        found->second, end == std::string_view::npos ? std::string_view{} : inner.substr(end));
    if (!value) return make_error("no " + std::string(inner) + " in the kept value");
    return *value;
  }
  if (v.is_array()) {
    std::vector<json::Value> items;
    // Arrays and objects are rebuilt item by item, and TRY returns the first failing item's error,
    // so one missing kept value fails the whole argument tree.
    for (const auto& item : v.items()) items.push_back(TRY(substitute(item)));
    return json::Value::array(std::move(items));
  }
  if (v.is_object()) {
    std::vector<json::Member> members;
    for (const auto& [key, item] : v.members()) members.emplace_back(key, TRY(substitute(item)));
    return json::Value::object(std::move(members));
  }
  return v;
}

void Driver::run_call(const json::Value& spec) {
  // The spec must hold a string "call". Without "args" the request carries an empty object.
  std::string key = spec.find("call")->text();
  json::Value args = json::Value::object({});
  if (const json::Value* given = spec.find("args")) {
    auto substituted = substitute(*given);
    // A missing kept value ends the step through fail before anything is sent to the page.
    if (!substituted) return fail(substituted.error().message + " in " + key);
    args = std::move(substituted).value();
  }
  json::Writer w;
  w.begin_object().key("cmd").string(key).key("args").value(args).end_object();
  std::string request = w.take();
  std::string label = text_of(spec, "window", "main");
  std::string dialog_button = text_of(spec, "dialog", "");
  std::string async_name = text_of(spec, "async", "");
  // The variables are set before the request is sent, because the call replaces this process and
  // its answer is not awaited here.
  if (key == "plugin:process|restart") {
    // The call replaces this process; the fresh one resumes after this case.
    std::string resume = std::to_string(m_index);
    ::setenv("VELMORA_E2E_RESUME", resume.c_str(), 1);
    ::setenv("VELMORA_E2E_RESUME_KEY", key.c_str(), 1);
  }
  auto call = std::make_shared<PendingCall>(PendingCall{key, spec, false, {}});
  call->started_us = g_get_monotonic_time();
  // Shared with the dialog wait: the flag turns false when the answer arrives, so a pending dialog
  // wait ends with a null dialog instead of a timeout.
  auto pending = std::make_shared<bool>(true);
  bool is_async = !async_name.empty();
  // An async call is kept under its name so a later await step can report it; the map also keeps
  // it alive.
  if (is_async) m_pending[async_name] = call;
  run_js(view_of(label), kCallJs, request, [this, call, pending, is_async](std::string answer) {
    *pending = false;
    call->done = true;
    call->answered_us = g_get_monotonic_time();
    call->answer = std::move(answer);
    // The grant is recorded before the saved values, so a "save" member named "grant" overrides
    // it.
    remember_grant(call->answer);
    keep_values(call->spec, call->answer);
    if (is_async) return;  // printed by its await step
    report_call(*call);
    report_time(*call);
    next();
  });
  if (!dialog_button.empty()) press_when_shown(dialog_button, pending);
  // A synchronous call moves on only from the answer callback. An async one moves on here, right
  // after sending.
  if (is_async) next();
}

void Driver::keep_values(const json::Value& spec, const std::string& answer) {
  const json::Value* save = spec.find("save");
  // Missing paths and unparsable answers keep nothing and leave earlier values untouched.
  if (!save || !save->is_object()) return;
  auto parsed = json::parse(answer);
  if (!parsed.ok()) return;
  for (const auto& [name, path] : save->members()) {
    const json::Value* value = path.is_string() ? follow(*parsed, path.text()) : nullptr;
    if (value) m_vars[name] = *value;
  }
}

void Driver::report_call(const PendingCall& call) {
  const std::string& key = call.key;
  const json::Value& spec = call.spec;
  std::string answer = call.answer;
  // "inTime" is spliced in by dropping the answer's opening brace, so the answer must be a JSON
  // object. For example, within_ms 500 and an answer after 480 ms turn {"ok":1} into
  // {"inTime":true,"ok":1}. A non-numeric limit counts as 0.
  if (const json::Value* within = spec.find("within_ms")) {
    const std::int64_t limit_us = static_cast<std::int64_t>(within->as_u64().value_or(0)) * 1000;
    const bool in_time = call.answered_us - call.started_us <= limit_us;
    answer = std::string("{\"inTime\":") + (in_time ? "true" : "false") + "," + answer.substr(1);
  }
  bool acl_only = spec.find("acl") && spec.find("acl")->is_bool() && spec.find("acl")->as_bool();
  const json::Value* show = spec.find("show");
  // "show" wins over "acl". Each label gets the value at its path, or "<missing>".
  if (show && show->is_object()) {
    auto parsed = json::parse(answer);
    json::Writer w;
    w.begin_object().key("call").string(key);
    for (const auto& [label, path] : show->members()) {
      const json::Value* value =
          parsed.ok() && path.is_string() ? follow(*parsed, path.text()) : nullptr;
      w.key(label);
      if (value) {
        w.value(*value);
      } else {
        w.string("<missing>");
      }
    }
    w.end_object();
    print(w.take());
    return;
  }
  if (!acl_only) {
    print("{\"call\":" + json::quoted(key) + "," + answer.substr(1));
    return;
  }
  auto parsed = json::parse(answer);
  bool refused = false;
  if (parsed.ok()) {
    const json::Value* err = parsed->find("err");
    // The call counts as refused only on exactly this ACL error text. Success and every other
    // error print admitted true.
    refused = err && err->is_string() && err->text() == "Command " + key + " not allowed by ACL";
  }
  print("{\"call\":" + json::quoted(key) + ",\"admitted\":" + (refused ? "false" : "true") + "}");
}

void Driver::report_time(const PendingCall& call) {
  const json::Value* max = call.spec.find("max_ms");
  if (!max) return;
  const std::uint64_t limit = max->as_u64().value_or(0);
  // Microseconds are truncated to whole milliseconds. For example, 1999 µs counts as 1 ms, so a
  // max_ms of 1 is met.
  const std::int64_t elapsed_ms = (call.answered_us - call.started_us) / 1000;
  json::Writer w;
  w.begin_object().key("call").string(call.key).key("maxMs").number(limit);
  w.key("inTime").boolean(elapsed_ms >= 0 && static_cast<std::uint64_t>(elapsed_ms) <= limit);
  w.end_object();
  print(w.take());
  if (static_cast<std::uint64_t>(elapsed_ms) > limit) {
    // The duration goes to stderr, so stdout keeps only the driver's lines.
    std::fprintf(stderr, "%s took %lld ms\n", call.key.c_str(), static_cast<long long>(elapsed_ms));
  }
}

void Driver::remember_grant(const std::string& answer) {
  auto parsed = json::parse(answer);
  if (!parsed.ok()) return;
  const json::Value* ok = parsed->find("ok");
  const json::Value* grant = ok && ok->is_object() ? ok->find("grant") : nullptr;
  // Only a string at ok.grant is kept, replacing any earlier grant. Error answers leave it as it
  // was.
  if (grant && grant->is_string()) m_vars["grant"] = *grant;
}

void Driver::press_when_shown(const std::string& label, std::shared_ptr<bool> pending) {
  // The front window is read before the dialog can appear, so restore_front can give focus back to
  // it once the dialog is answered.
  m_front_before = active_window_id();
  when_dialog_ready(label, true, pending, [this, label](ConfirmationDialog* dialog) {
    if (!dialog) return;  // answered without a dialog
    // Only a failed click is reported here. On success the call's answer callback prints the call
    // and moves on.
    answer_for_real(label, "", kClickTries, [this, label](bool answered) {
      if (!answered) fail("the dialog did not take a click on " + label);
    });
  });
}

}  // namespace velmora::e2e
