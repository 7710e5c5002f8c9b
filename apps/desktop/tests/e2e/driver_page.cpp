#include "driver_page.hpp"

#include <memory>
#include <utility>

#include "core/json.hpp"

namespace velmora::e2e {
// Polls `cond` on the main loop until it holds or the deadline passes, then calls `then`.
void poll_until(std::function<bool()> cond, int deadline_ms, std::function<void(bool)> then,
                int interval_ms) {
  struct Poll {
    std::function<bool()> cond;
    std::function<void(bool)> then;
    gint64 deadline;
  };
  auto poll = std::make_unique<Poll>(
      Poll{std::move(cond), std::move(then), g_get_monotonic_time() + deadline_ms * 1000LL});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(interval_ms),
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        bool ok = p->cond();
        if (!ok && g_get_monotonic_time() < p->deadline) return G_SOURCE_CONTINUE;
        auto then = std::move(p->then);
        p->then = nullptr;
        then(ok);
        return G_SOURCE_REMOVE;
      },
      poll.release(), [](gpointer data) { std::unique_ptr<Poll> owned(static_cast<Poll*>(data)); });
}

// Runs an async JS function body in the view's main frame with one string argument `input`;
// the body returns a string.
void run_js(WebKitWebView* view, const std::string& body, const std::string& input,
            std::function<void(std::string)> done) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "input", "s", input.c_str());
  auto box = std::make_unique<std::function<void(std::string)>>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), g_variant_dict_end(&dict), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value) {
          char* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          text =
              std::string("{\"jsError\":") + json::quoted(error ? error->message : "unknown") + "}";
          if (error) g_error_free(error);
        }
        (*cb)(std::move(text));
      },
      box.release());
}

const std::string kCallJs = R"JS(
const request = JSON.parse(input);
const settle = t => {
  let e;
  try { e = JSON.parse(t); } catch (_) { throw t; }
  if (e && typeof e === 'object' && 'ok' in e) return e.ok;
  if (e && typeof e === 'object' && 'err' in e) throw e.err;
  throw t;
};
const viaRaw = (cmd, args) => window.webkit.messageHandlers.velmora.postMessage({cmd, args})
  .then(settle, x => settle(typeof x === 'string' ? x : x && x.message !== undefined ? x.message : x));
try {
  const bridge = window.__VELMORA__;
  const r = bridge ? await bridge.invoke(request.cmd, request.args)
                   : await viaRaw(request.cmd, request.args);
  return JSON.stringify({ok: r === undefined ? null : r});
} catch (e) {
  return JSON.stringify({err: typeof e === 'string' ? e : String(e && e.message || e)});
}
)JS";

const std::string kFetchJs = R"JS(
let violation = null;
document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
let fetched = false;
try { await fetch(input); fetched = true; } catch (e) {}
for (let i = 0; i < 100 && violation === null && !fetched; i++)
  await new Promise(r => setTimeout(r, 20));
return JSON.stringify({fetched, violation});
)JS";

const std::string kInlineJs = R"JS(
let violation = null;
document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
const s = document.createElement('script');
s.textContent = 'window.__velmoraInlineRan = true;';
document.body.appendChild(s);
for (let i = 0; i < 100 && violation === null; i++) await new Promise(r => setTimeout(r, 20));
return JSON.stringify({ran: window.__velmoraInlineRan === true, violation});
)JS";

const std::string kNavigateJs = R"JS(
let url = input;
if (url === 'blob:') url = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));
setTimeout(() => { window.location.href = url; }, 0);
return url;
)JS";

const std::string kOpenJs = R"JS(
setTimeout(() => { window.open(input); }, 0);
return input;
)JS";

const std::string kClickBlankJs = R"JS(
const a = document.createElement('a');
a.href = input; a.target = '_blank'; a.textContent = 'x';
document.body.appendChild(a);
setTimeout(() => a.click(), 0);
return input;
)JS";

// Where the settings' texts are (CSS pixels of the view), once the page has filled them from the
// shell's answers; null before. `input`, when given, is {"scroll": selector, "texts": {name:
// selector}}: the page is scrolled to put that element at the top, and those texts are measured;
// else the texts at the top of the page.
const std::string kSettingsRectsJs = R"JS(
if (!/^dev_/.test(document.getElementById('device-id').textContent)) return 'null';
const ask = input ? JSON.parse(input) : {};
const texts = ask.texts || {heading: 'h1', 'device-title': '#device-title',
  'device-id': '#device-id', 'app-title': '#app-title', 'apps-title': '#apps-title'};
if (ask.scroll) {
  const top = document.querySelector(ask.scroll);
  if (!top) return 'null';
  top.scrollIntoView({block: 'start'});
}
const boxes = {};
for (const [name, selector] of Object.entries(texts)) {
  boxes[name] = document.querySelector(selector);
  if (!boxes[name] || !boxes[name].textContent) return 'null';
}
const rects = {};
for (const [name, element] of Object.entries(boxes)) {
  const range = document.createRange();
  range.selectNodeContents(element);  // the text's own box, not the block's
  const r = range.getBoundingClientRect();
  rects[name] = [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];
}
return JSON.stringify({rects});
)JS";

// The settings page as its user reads it: the run policy's choices, the app-access switch, and
// the never list's headings, first entries and the folded macOS heading; null until the page has
// the shell's answers. With `input` (a selector), that element is clicked first, as the user
// would; and "settled" waits until no change is in progress (the controls are on again).
const std::string kSettingsJs = R"JS(
const ask = input ? JSON.parse(input) : {};
const box = document.getElementById('deny-list');
const enabled = document.getElementById('app-enabled');
if (!box.querySelector('li')) return 'null';
if (ask.settled && enabled.disabled) return 'null';
if (ask.click) document.querySelector(ask.click).click();
const always = document.querySelector('#exec-policy option[value="always"]');
const groups = [...box.querySelectorAll('h3')].map((h) => {
  const items = [...h.nextElementSibling.querySelectorAll('li')].map((li) => li.textContent);
  return {title: h.textContent, count: items.length, first: items.slice(0, 3)};
});
const mac = document.getElementById('deny-mac');
return JSON.stringify({
  always: {choice: always.textContent, disabled: always.disabled,
           beside: document.getElementById('always-note').textContent},
  switchOn: enabled.checked,
  never: {groups, last: box.lastElementChild === mac ? 'macOS' : 'Linux',
          mac: {heading: mac.querySelector('summary').textContent, open: mac.open,
                first: mac.querySelector('li').textContent,
                // folded: the heading takes all the room the section has
                shown: mac.getBoundingClientRect().height >
                       mac.querySelector('summary').getBoundingClientRect().height + 4}},
});
)JS";

const char* policy_name(WebKitHardwareAccelerationPolicy policy) {
  switch (policy) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
      return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
      return "always";
    default:
      return "on-demand";
  }
}

}  // namespace velmora::e2e
