// End-to-end driver of the shell: starts the real shell (GTK window, WebKit page served from the
// embedded assets, the real bridge and permission table) and runs a case file of JSON lines
// against it, printing one JSON line per case. Cases:
//   {"call": KEY, "args": {...}, "window": "main", "page": "app"|"other"|"blank",
//    "acl": true (print only whether the call was admitted), "dialog": BUTTON (click it)}
//   (a string "<grant>" anywhere in args stands for the grant of the last ask answer, null
//   before any)
//   {"step": "fetch", "url": U}          a fetch from the page; reports a policy violation
//   {"step": "inline-script"}            an inline script added to the page; did it run?
//   {"step": "navigate", "url": U}       the page sets location.href; what the policy decided
//   {"step": "open", "url": U}           window.open(U); {"step": "click-blank", ...} a link
//   {"step": "opened", "count": N}       the URLs the system handler received so far
//   {"step": "close-main"}               the main window's close, as its close button does
//   {"step": "tray", "item": TEXT}       activates the tray menu's item with that text
//   {"step": "screenshot"}               once the page shows its settings, grabs the main
//                                        window's pixels from the display and prints the
//                                        rendering mode, the view's hardware-acceleration
//                                        policy and which of the settings' texts are drawn
// Calls may also carry:
//   "async": NAME     the call runs on while the next cases go on; its line is printed by
//                     {"step": "await", "name": NAME}; {"step": "pending", "name": NAME} tells
//                     whether it has answered yet
//   "save": {VAR: PATH}   keeps parts of the answer; a string "<VAR>" or "<VAR.PATH>" anywhere in
//                     later args stands for that value ("<grant>" is always the last grant)
//   "show": {LABEL: PATH} prints only these parts of the answer instead of all of it
// A PATH walks the answer {"ok": ...} or {"err": ...}: keys joined by dots, "[N]" an array item,
// "[k=v,k2=v2]" the first array item whose fields have these texts.
// Desktop steps (apps come from VELMORA_E2E_APPS, see main):
//   {"step": "start", "app": NAME, "args": [...], "id": APP_ID}  starts the app (NAME is a
//                     program when no app of that name is listed) and waits until it is on the
//                     accessibility bus with a window; "wm": true waits for a window manager
//                     instead of an app id
//   {"step": "dialog", "press": BUTTON, "wait_ms": N}  waits for a confirmation dialog (after N ms,
//                     so that a dialog that should not come has time to), prints how many are open
//                     and the first one's texts, and presses its button; "keys": KEYS types these
//                     keys instead (e.g. "Tab Return"); "geometry": true also prints whether the
//                     dialog and its buttons lie within the screen
//   Dialogs are answered as the user does: once the dialog takes input, a real pointer click
//   (XTEST, through xdotool) on the button, or real key presses. When the dialog has no focus the
//   driver brings it forward first, as a user clicking a window's entry in a task bar would; once
//   a call's dialog is answered, the window that was in front before the call comes back.
//   {"step": "dialog-atspi", "press": BUTTON}      another process performs the button's "click"
//                     action over the accessibility bus; prints whether the dialog took it
//   {"step": "dialog-synthetic", "press": BUTTON}  clicks the button (xdotool click --window) and
//                     types Tab, Return, space and Escape with events sent to the dialog's window
//                     (XSendEvent); prints whether the dialog took any
//   {"step": "dialog-early", "press": BUTTON}      a real click on the button as soon as the
//                     dialog has the focus, before its buttons take input; prints whether taken
//   {"step": "activate", "window": LABEL}  brings the shell's window to the front
//   {"step": "key", "keys": KEYS, "after_ms": N, "front": NAME}  after N ms and once the started
//                     app NAME is in front, types the keys with xdotool
// Pages: "app" is the start page of the embedded origin, "other" a page of another origin put
// into the window by the driver (bypassing the navigation policy, to test the bridge alone),
// "blank" about:blank reached by the page itself. "window": "other" is a second window that the
// driver opens on the start page.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "desktop_session.hpp"
#include "lib/bridge.hpp"
#include "lib/events.hpp"
#include "lib/navigation.hpp"
#include "lib/run.hpp"
#include "platform/ax.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "x11_front.hpp"

namespace velmora::e2e {
namespace {

using platform::gtk::ConfirmationDialog;
using platform::gtk::GtkShell;
using platform::gtk::GtkWindowEntry;

constexpr int kPollMs = 20;
// Looks at the display this seldom: each look is slow enough to hold back the toolkit's redraw,
// which runs only when nothing of default priority is due.
constexpr int kScreenPollMs = 250;
constexpr int kDeadlineMs = 15000;
constexpr int kSettleMs = 2000;      // how long an expected non-event is given to happen anyway
constexpr int kFocusNudgeMs = 500;   // a dialog without focus this long is brought forward
constexpr int kAnswerWaitMs = 2500;  // a click that did not answer by then is tried again
constexpr int kClickTries = 3;
constexpr int kCallDeadlineMs = 60000;  // an awaited call: reads and actions take seconds
constexpr auto kAppStartDeadline = std::chrono::seconds(50);  // a browser's first start is slow
constexpr std::string_view kStartPage = "app://localhost/index.html";
// Another origin, served by a scheme that only this driver registers.
constexpr std::string_view kOtherScheme = "velmora-e2e-other";
constexpr std::string_view kOtherOrigin = "velmora-e2e-other://elsewhere/";

// Polls `cond` on the main loop until it holds or the deadline passes, then calls `then`.
void poll_until(std::function<bool()> cond, int deadline_ms, std::function<void(bool)> then,
                int interval_ms = kPollMs) {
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
const viaRaw = (cmd, args) => window.webkit.messageHandlers.velmora.postMessage({cmd, args})
  .then(t => { const e = JSON.parse(t); if ('ok' in e) return e.ok; throw e.err; });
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

// Where the settings' texts at the top of the page are (CSS pixels of the view), once the page
// has filled them from the shell's answers; null before.
const std::string kSettingsRectsJs = R"JS(
if (!/^dev_/.test(document.getElementById('device-id').textContent)) return 'null';
const boxes = {heading: document.querySelector('h1')};
for (const id of ['device-title', 'device-id', 'app-title', 'apps-title'])
  boxes[id] = document.getElementById(id);
const rects = {};
for (const [name, element] of Object.entries(boxes)) {
  const range = document.createRange();
  range.selectNodeContents(element);  // the text's own box, not the block's
  const r = range.getBoundingClientRect();
  rects[name] = [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];
}
return JSON.stringify({rects});
)JS";

// A view's pixels as the display shows them.
struct Screenshot {
  ScreenPixels pixels;
  int width() const { return pixels.width; }
  int height() const { return pixels.height; }
  std::uint32_t rgb(int x, int y) const {
    return pixels.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(pixels.width) +
                      static_cast<std::size_t>(x)];
  }
  bool differs(int x, int y, std::uint32_t bg) const {
    std::uint32_t p = rgb(x, y);
    int d = 0;
    for (int shift : {16, 8, 0})
      d += std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((bg >> shift) & 0xff));
    return d > 48;
  }
  // The most frequent colour: the page's background where the page is drawn.
  std::uint32_t dominant() const {
    std::map<std::uint32_t, long> counts;
    for (int y = 0; y < height(); y += 2)
      for (int x = 0; x < width(); x += 2) ++counts[rgb(x, y)];
    auto best = std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    return best == counts.end() ? 0 : best->first;
  }
  // The share of the pixels of the rectangle (clipped to the image) unlike the background.
  double drawn_share(int x, int y, int w, int h, std::uint32_t bg) const {
    long drawn = 0, all = 0;
    for (int j = std::max(0, y); j < std::min(height(), y + h); ++j)
      for (int i = std::max(0, x); i < std::min(width(), x + w); ++i, ++all)
        if (differs(i, j, bg)) ++drawn;
    return all ? static_cast<double>(drawn) / static_cast<double>(all) : 0;
  }
};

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

struct Case {
  json::Value spec;
  std::string text;
};

// The apps a case file may start, by name: NAME -> argv.
using AppTable = std::map<std::string, std::vector<std::string>>;

std::string scalar_text(const json::Value& v) {
  if (v.is_string() || v.is_number()) return v.text();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return v.is_null() ? "null" : "";
}

// "[N]" picks item N; "[k=v,k2=v2]" the first object item whose fields have these texts.
const json::Value* select_item(const json::Value& array, std::string_view selector) {
  if (!array.is_array() || selector.empty()) return nullptr;
  if (selector.find('=') == std::string_view::npos) {
    std::size_t index = 0;
    for (char c : selector) {
      if (c < '0' || c > '9') return nullptr;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index < array.items().size() ? &array.items()[index] : nullptr;
  }
  std::vector<std::pair<std::string_view, std::string_view>> wanted;
  for (std::string_view rest = selector; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return nullptr;
    wanted.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  for (const json::Value& item : array.items()) {
    bool all = item.is_object();
    for (const auto& [key, text] : wanted) {
      const json::Value* field = all ? item.find(key) : nullptr;
      all = field && scalar_text(*field) == text;
    }
    if (all) return &item;
  }
  return nullptr;
}

// Follows a path of keys ("a.b"), indexes ("[2]") and selectors ("[k=v]"); none when a step
// leads nowhere.
const json::Value* follow(const json::Value& root, std::string_view path) {
  const json::Value* at = &root;
  while (at && !path.empty()) {
    if (path.front() == '.') {
      path.remove_prefix(1);
      continue;
    }
    if (path.front() == '[') {
      std::size_t close = path.find(']');
      if (close == std::string_view::npos) return nullptr;
      at = select_item(*at, path.substr(1, close - 1));
      path.remove_prefix(close + 1);
      continue;
    }
    std::size_t end = std::min(path.find('.'), path.find('['));
    std::string_view key = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    at = at->is_object() ? at->find(key) : nullptr;
  }
  return at;
}

class Driver {
 public:
  Driver(GtkShell& shell, ax::Accessibility& ax, AppTable apps, std::vector<Case> cases,
         std::size_t first)
      : m_shell(shell),
        m_ax(ax),
        m_apps(std::move(apps)),
        m_cases(std::move(cases)),
        m_index(first) {}

  void start() {
    auto* main = m_shell.window("main");
    if (!main) return fail("no main window");
    wrap_hooks(*main);
    wait_loaded("main", std::string(kStartPage), [this](bool ok) {
      if (!ok) return fail("the start page did not load");
      next();
    });
  }

 private:
  void print(const std::string& line) { std::cout << line << std::endl; }
  void fail(const std::string& why) {
    print("{\"driverError\":" + json::quoted(why) + "}");
    finish(3);
  }

  // The apps this driver started end before the shell does (the newest first).
  void finish(int code) {
    while (!m_children.empty()) m_children.pop_back();
    m_shell.exit(code);
  }

  // Records every decision of the production hooks without changing it.
  void wrap_hooks(GtkWindowEntry& entry) {
    auto nav = entry.hooks.on_navigation;
    entry.hooks.on_navigation = [this, nav](std::string_view url) {
      bool allowed = nav(url);
      m_decisions.emplace_back(std::string(url), allowed);
      return allowed;
    };
    auto open = entry.hooks.on_new_window;
    entry.hooks.on_new_window = [this, open](std::string_view url) {
      m_new_windows.emplace_back(url);
      open(url);
    };
  }

  void wait_loaded(const std::string& label, const std::string& url,
                   std::function<void(bool)> then) {
    poll_until(
        [this, label, url] {
          auto* w = m_shell.window(label);
          return w && w->loaded && w->committed_url == url;
        },
        kDeadlineMs, std::move(then));
  }

  void next() {
    if (m_index >= m_cases.size()) return finish(0);
    const Case& c = m_cases[m_index++];
    const json::Value* step = c.spec.find("step");
    if (step && step->is_string()) return run_step(c.spec, step->text());
    if (const json::Value* call = c.spec.find("call"); call && call->is_string())
      return prepare_page(c.spec, [this, &c] { run_call(c.spec); });
    fail("unknown case: " + c.text);
  }

  std::string text_of(const json::Value& spec, std::string_view key, std::string fallback) {
    const json::Value* v = spec.find(key);
    return v && v->is_string() ? v->text() : fallback;
  }

  WebKitWebView* view_of(const std::string& label) {
    auto* w = m_shell.window(label);
    return w ? w->view : nullptr;
  }

  // Puts the asked-for page into the asked-for window.
  void prepare_page(const json::Value& spec, std::function<void()> then) {
    std::string label = text_of(spec, "window", "main");
    std::string page = text_of(spec, "page", "app");
    if (label != "main" && !m_shell.has_window(label)) {
      platform::WindowOptions w;
      w.label = label;
      w.url = std::string(kStartPage);
      w.title = label;
      w.hooks = NavigationHooks(m_shell, "app").as_webview_hooks();
      if (!m_shell.create_window(std::move(w)).ok()) return fail("cannot open window " + label);
      return wait_loaded(label, std::string(kStartPage), [this, spec, then](bool ok) {
        if (!ok) return fail("the second window did not load");
        prepare_page(spec, then);
      });
    }
    auto* entry = m_shell.window(label);
    if (!entry) return fail("no window " + label);
    std::string want = page == "other"   ? std::string(kOtherOrigin)
                       : page == "blank" ? "about:blank"
                                         : std::string(kStartPage);
    if (entry->committed_url == want && entry->loaded) return then();
    if (page == "other") {
      // The policy would never let this page in: block its handler for this one load.
      guint id = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
      // (GLib matches handlers only by closure, function or data: the shell's handler has the
      // window entry as its data.)
      g_signal_handlers_block_matched(entry->view,
                                      GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), id,
                                      0, nullptr, nullptr, entry);
      register_other_origin();
      webkit_web_view_load_uri(entry->view, want.c_str());
      return wait_loaded(label, want, [this, entry, id, then](bool ok) {
        g_signal_handlers_unblock_matched(entry->view,
                                          GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                          id, 0, nullptr, nullptr, entry);
        if (!ok) return fail("the other origin did not load: " + entry->committed_url);
        then();
      });
    }
    if (page == "blank") {
      run_js(entry->view, kNavigateJs, "about:blank", [](std::string) {});
    } else {
      webkit_web_view_load_uri(entry->view, want.c_str());
    }
    wait_loaded(label, want, [this, then](bool ok) {
      if (!ok) return fail("the page did not load");
      then();
    });
  }

  void register_other_origin() {
    if (m_other_registered) return;
    m_other_registered = true;
    webkit_web_context_register_uri_scheme(
        m_shell.web_context(), std::string(kOtherScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer) {
          static const char kPage[] = "<!doctype html><html><body>other</body></html>";
          GInputStream* stream =
              g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
          webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
          g_object_unref(stream);
        },
        nullptr, nullptr);
  }

  struct PendingCall {
    std::string key;
    json::Value spec;
    bool done = false;
    std::string answer;
  };

  // A string "<VAR>" or "<VAR.PATH>" becomes the kept value; every other value stays.
  Result<json::Value> substitute(const json::Value& v) {
    if (v.is_string() && v.text().size() > 2 && v.text().front() == '<' && v.text().back() == '>') {
      std::string_view inner(v.text());
      inner = inner.substr(1, inner.size() - 2);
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

  void run_call(const json::Value& spec) {
    std::string key = spec.find("call")->text();
    json::Value args = json::Value::object({});
    if (const json::Value* given = spec.find("args")) {
      auto substituted = substitute(*given);
      if (!substituted) return fail(substituted.error().message + " in " + key);
      args = std::move(substituted).value();
    }
    json::Writer w;
    w.begin_object().key("cmd").string(key).key("args").value(args).end_object();
    std::string request = w.take();
    std::string label = text_of(spec, "window", "main");
    std::string dialog_button = text_of(spec, "dialog", "");
    std::string async_name = text_of(spec, "async", "");
    if (key == "plugin:process|restart") {
      // The call replaces this process; the fresh one resumes after this case.
      std::string resume = std::to_string(m_index);
      ::setenv("VELMORA_E2E_RESUME", resume.c_str(), 1);
      ::setenv("VELMORA_E2E_RESUME_KEY", key.c_str(), 1);
    }
    auto call = std::make_shared<PendingCall>(PendingCall{key, spec, false, {}});
    auto pending = std::make_shared<bool>(true);
    bool is_async = !async_name.empty();
    if (is_async) m_pending[async_name] = call;
    run_js(view_of(label), kCallJs, request, [this, call, pending, is_async](std::string answer) {
      *pending = false;
      call->done = true;
      call->answer = std::move(answer);
      remember_grant(call->answer);
      keep_values(call->spec, call->answer);
      if (is_async) return;  // printed by its await step
      report_call(call->key, call->spec, call->answer);
      next();
    });
    if (!dialog_button.empty()) press_when_shown(dialog_button, pending);
    if (is_async) next();
  }

  void keep_values(const json::Value& spec, const std::string& answer) {
    const json::Value* save = spec.find("save");
    if (!save || !save->is_object()) return;
    auto parsed = json::parse(answer);
    if (!parsed.ok()) return;
    for (const auto& [name, path] : save->members()) {
      const json::Value* value = path.is_string() ? follow(*parsed, path.text()) : nullptr;
      if (value) m_vars[name] = *value;
    }
  }

  void report_call(const std::string& key, const json::Value& spec, const std::string& answer) {
    bool acl_only = spec.find("acl") && spec.find("acl")->is_bool() && spec.find("acl")->as_bool();
    const json::Value* show = spec.find("show");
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
      refused = err && err->is_string() && err->text() == "Command " + key + " not allowed by ACL";
    }
    print("{\"call\":" + json::quoted(key) + ",\"admitted\":" + (refused ? "false" : "true") + "}");
  }

  void remember_grant(const std::string& answer) {
    auto parsed = json::parse(answer);
    if (!parsed.ok()) return;
    const json::Value* ok = parsed->find("ok");
    const json::Value* grant = ok && ok->is_object() ? ok->find("grant") : nullptr;
    if (grant && grant->is_string()) m_vars["grant"] = *grant;
  }

  // Clicks the dialog's button with real input once the dialog shows it and takes input. A call
  // that answers without showing a dialog ends the wait (its answer line tells what happened).
  void press_when_shown(const std::string& label, std::shared_ptr<bool> pending) {
    m_front_before = active_window_id();
    when_dialog_ready(label, true, pending, [this, label](ConfirmationDialog* dialog) {
      if (!dialog) return;  // answered without a dialog
      answer_for_real(label, "", kClickTries, [this, label](bool answered) {
        if (!answered) fail("the dialog did not take a click on " + label);
      });
    });
  }

  void run_step(const json::Value& spec, const std::string& step) {
    std::string url = text_of(spec, "url", "");
    WebKitWebView* main = view_of("main");
    if (step == "fetch" || step == "inline-script") {
      const std::string& body = step == "fetch" ? kFetchJs : kInlineJs;
      return run_js(main, body, url, [this, step, url](std::string answer) {
        std::string head = "{\"step\":" + json::quoted(step);
        if (!url.empty()) head += ",\"url\":" + json::quoted(url);
        print(head + "," + answer.substr(1));
        next();
      });
    }
    if (step == "navigate" || step == "open" || step == "click-blank") {
      const std::string& body = step == "navigate" ? kNavigateJs
                                : step == "open"   ? kOpenJs
                                                   : kClickBlankJs;
      std::size_t decisions = m_decisions.size();
      std::size_t opens = m_new_windows.size();
      return run_js(main, body, url, [this, step, url, decisions, opens](std::string) {
        bool is_nav = step == "navigate";
        // Wait for the hook to see the request; a request the engine drops itself never comes.
        poll_until(
            [this, is_nav, decisions, opens] {
              return is_nav ? m_decisions.size() > decisions : m_new_windows.size() > opens;
            },
            kSettleMs,
            [this, step, url, is_nav, decisions](bool seen) {
              std::string decision = "none";
              if (seen && is_nav) decision = m_decisions.back().second ? "load" : "cancel";
              if (seen && !is_nav) decision = "refused";
              std::string page = m_shell.window("main")->committed_url;
              auto report = [this, step, url, decision] {
                json::Writer w;
                w.begin_object().key("step").string(step).key("url").string(url);
                w.key("hook").string(decision);
                w.key("page").string(m_shell.window("main")->committed_url);
                w.key("windows").number(static_cast<std::uint64_t>(count_windows()));
                w.end_object();
                print(w.take());
                next();
              };
              // An application page (asked for in place or in a new window) lands in main.
              if (decision != "cancel" && classify_navigation(url, "app", false) == UrlClass::App)
                return wait_loaded("main", url, [report](bool) { report(); });
              report();
            });
      });
    }
    if (step == "close-main") {
      // As the title bar's close button does: a delete event through the toolkit.
      GtkWidget* window = m_shell.window("main")->window;
      gtk_window_close(GTK_WINDOW(window));
      return poll_until([window] { return !gtk_widget_get_visible(window); }, kDeadlineMs,
                        [this, step](bool) { report_window(step, ""); });
    }
    if (step == "tray") {
      std::string item = text_of(spec, "item", "");
      GtkWidget* entry = find_menu_item(item);
      if (!entry) return fail("no tray menu item " + item);
      if (item == "Quit velmora") {
        print("{\"step\":\"tray\",\"item\":" + json::quoted(item) + "}");
        gtk_menu_item_activate(GTK_MENU_ITEM(entry));
        return;  // the application ends; run_case.sh checks the exit code
      }
      gtk_menu_item_activate(GTK_MENU_ITEM(entry));
      GtkWidget* window = m_shell.window("main")->window;
      return poll_until([window] { return gtk_widget_get_visible(window) != FALSE; }, kDeadlineMs,
                        [this, step, item](bool) { report_window(step, item); });
    }
    if (step == "opened") {
      std::uint64_t count = 0;
      if (const json::Value* n = spec.find("count")) count = n->as_u64().value_or(0);
      return poll_until([count] { return opened_urls().size() >= count; }, kDeadlineMs,
                        [this](bool) {
                          json::Writer w;
                          w.begin_object().key("step").string("opened").key("urls").begin_array();
                          for (const auto& u : opened_urls()) w.string(u);
                          w.end_array().end_object();
                          print(w.take());
                          next();
                        });
    }
    if (step == "await" || step == "pending") {
      std::string name = text_of(spec, "name", "");
      auto found = m_pending.find(name);
      if (found == m_pending.end()) return fail("no call named " + name);
      auto call = found->second;
      if (step == "pending") {
        print("{\"step\":\"pending\",\"name\":" + json::quoted(name) +
              ",\"pending\":" + (call->done ? "false" : "true") + "}");
        return next();
      }
      return poll_until([call] { return call->done; }, kCallDeadlineMs,
                        [this, call, name](bool) {
                          if (!call->done) return fail("the call " + name + " never answered");
                          m_pending.erase(name);
                          report_call(call->key, call->spec, call->answer);
                          next();
                        });
    }
    if (step == "start") return start_app(spec);
    if (step == "dialog") return handle_dialog(spec);
    if (step == "dialog-atspi" || step == "dialog-synthetic" || step == "dialog-early")
      return try_to_answer(spec, step);
    if (step == "activate") {
      std::string label = text_of(spec, "window", "main");
      auto* entry = m_shell.window(label);
      if (!entry) return fail("no window " + label);
      activate_window(entry->window);
      long self = static_cast<long>(::getpid());
      return poll_until([self] { return frontmost_pid() == self; }, kDeadlineMs,
                        [this, label](bool front) {
                          print("{\"step\":\"activate\",\"window\":" + json::quoted(label) +
                                ",\"front\":" + (front ? "true" : "false") + "}");
                          next();
                        });
    }
    if (step == "key") return send_keys(spec);
    if (step == "screenshot") return screenshot();
    fail("unknown step " + step);
  }

  // Waits until the page shows its settings, then until the display shows them: each text's box
  // has pixels unlike the most frequent colour (the background), which covers most of the view
  // (a view left blank or unpainted shows no text; one garbled shows no background).
  void screenshot() {
    auto layout = std::make_shared<std::string>("null");
    poll_until(
        [this, layout] {
          run_js(view_of("main"), kSettingsRectsJs, "", [layout](std::string answer) {
            if (answer != "null" && answer.rfind("{\"jsError\"", 0) != 0) *layout = answer;
          });
          return *layout != "null";
        },
        kDeadlineMs,
        [this, layout](bool filled) {
          if (!filled) return fail("the page never showed its settings");
          auto drawn = std::make_shared<std::vector<std::string>>();
          auto background = std::make_shared<double>(0);
          poll_until(
              [this, layout, drawn, background] {
                return check_pixels(*layout, *drawn, *background);
              },
              kDeadlineMs,
              [this, drawn, background](bool) {
                auto* main = m_shell.window("main");
                WebKitSettings* settings = webkit_web_view_get_settings(main->view);
                json::Writer w;
                w.begin_object().key("step").string("screenshot");
                w.key("mode").string(platform::gtk::rendering_mode_name(m_shell.rendering_mode()));
                w.key("policy").string(
                    policy_name(webkit_settings_get_hardware_acceleration_policy(settings)));
                w.key("drawn").begin_array();
                for (const auto& id : *drawn) w.string(id);
                w.end_array();
                w.key("background").boolean(*background >= 0.5);
                w.end_object();
                print(w.take());
                next();
              },
              kScreenPollMs);
        });
  }

  // One look at the display: which texts are drawn and the share of the background.
  bool check_pixels(const std::string& layout_json, std::vector<std::string>& drawn,
                    double& background) {
    auto layout = json::parse(layout_json);
    if (!layout.ok()) return false;
    auto grabbed = grab_widget(GTK_WIDGET(view_of("main")));
    if (!grabbed) return false;
    Screenshot shot{std::move(*grabbed)};
    const std::uint32_t bg = shot.dominant();
    drawn.clear();
    const json::Value* rects = layout->find("rects");
    if (!rects || !rects->is_object()) return false;
    for (const auto& [id, rect] : rects->members()) {
      auto at = [&rect](std::size_t i) {
        return static_cast<int>(rect.items().size() > i ? rect.items()[i].as_u64().value_or(0) : 0);
      };
      if (shot.drawn_share(at(0), at(1), at(2), at(3), bg) >= 0.02) drawn.push_back(id);
    }
    background = 1 - shot.drawn_share(0, 0, shot.width(), shot.height(), bg);
    return drawn.size() == rects->members().size() && background >= 0.5;
  }

  // ---- desktop steps ---------------------------------------------------------------------------

  // A started app's own output goes to stderr: stdout holds only the driver's lines.
  std::unique_ptr<testing::ChildProcess> spawn(const std::vector<std::string>& argv) {
    std::cout.flush();
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    auto child = std::make_unique<testing::ChildProcess>(argv);
    if (saved >= 0) {
      ::dup2(saved, STDOUT_FILENO);
      ::close(saved);
    }
    return child;
  }

  void start_app(const json::Value& spec) {
    std::string name = text_of(spec, "app", "");
    std::vector<std::string> argv{name};
    if (auto known = m_apps.find(name); known != m_apps.end()) argv = known->second;
    if (const json::Value* extra = spec.find("args"); extra && extra->is_array()) {
      for (const auto& a : extra->items()) argv.push_back(scalar_text(a));
    }
    auto report = [this, name](bool ready) {
      if (!ready) return fail(name + " did not come up");
      print("{\"step\":\"start\",\"app\":" + json::quoted(name) + ",\"ready\":true}");
      next();
    };
    if (spec.find("wm") && spec.find("wm")->is_bool() && spec.find("wm")->as_bool()) {
      // A window manager started while the display is still coming up ends at once: again.
      m_children.push_back(spawn(argv));
      std::size_t slot = m_children.size() - 1;
      return poll_until(
          [this, slot, argv] {
            if (testing::window_manager_running()) return true;
            if (m_children[slot]->exited()) m_children[slot] = spawn(argv);
            return false;
          },
          kDeadlineMs, report);
    }
    std::string id = text_of(spec, "id", "");
    m_children.push_back(spawn(argv));
    m_app_pids[name] = m_children.back()->pid();
    // The bus is asked on a thread of its own: the shell answers the bus on this one.
    auto ready = std::make_shared<std::atomic<int>>(0);
    std::thread([&ax = m_ax, id, ready] {
      bool on_bus = testing::wait_until(
          [&ax, &id] {
            auto apps = ax.running_applications(id);
            if (apps.empty()) return false;
            auto app = ax.create_application(apps[0].pid);
            if (!app) return false;
            auto window = ax.copy_attribute_value(app, ax::kFocusedWindow);
            auto* element = std::get_if<ax::Element>(&window);
            return element && *element != nullptr;
          },
          kAppStartDeadline);
      ready->store(on_bus ? 1 : 2);
    }).detach();
    poll_until([ready] { return ready->load() != 0; }, kCallDeadlineMs,
               [ready, report](bool) { report(ready->load() == 1); });
  }

  // ---- confirmation dialogs, answered with real input -------------------------------------------

  // The confirmation dialog on screen, or null.
  ConfirmationDialog* shown_dialog() {
    ConfirmationDialog* d = m_shell.confirmations().current();
    return d && d->window() && gtk_widget_get_visible(d->window()) ? d : nullptr;
  }

  static std::vector<ConfirmationDialog*> open_dialogs() {
    std::vector<ConfirmationDialog*> dialogs;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      ConfirmationDialog* d = ConfirmationDialog::of(GTK_WIDGET(l->data));
      if (d && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialogs.push_back(d);
    }
    g_list_free(tops);
    return dialogs;
  }

  // Brings the dialog forward as a user would find it: through the window manager when one
  // runs, else by giving it the input focus.
  static void bring_forward(ConfirmationDialog& dialog) {
    if (testing::window_manager_running()) {
      activate_window(dialog.window());
    } else {
      gtk_window_present(GTK_WINDOW(dialog.window()));
    }
  }

  // Waits until the dialog on screen has the button `label`, has the focus and (when `armed`)
  // takes input, then calls `then` with it; with null when `pending` turns false first (the call
  // answered without a dialog).
  void when_dialog_ready(const std::string& label, bool armed, std::shared_ptr<bool> pending,
                         std::function<void(ConfirmationDialog*)> then) {
    auto unfocused_since = std::make_shared<gint64>(0);
    poll_until(
        [this, label, armed, pending, unfocused_since] {
          if (pending && !*pending) return true;
          ConfirmationDialog* d = shown_dialog();
          if (!d || !d->button(label)) return false;
          if (gtk_window_is_active(GTK_WINDOW(d->window()))) {
            *unfocused_since = 0;
            return !armed || d->accepts_input();
          }
          gint64 now = g_get_monotonic_time();
          if (*unfocused_since == 0) *unfocused_since = now;
          if (now - *unfocused_since > kFocusNudgeMs * 1000LL) {
            bring_forward(*d);
            *unfocused_since = now;
          }
          return false;
        },
        kCallDeadlineMs,
        [this, label, pending, then](bool ok) {
          if (pending && !*pending) return then(nullptr);
          if (!ok) return fail("no dialog with a button " + label + " took input");
          then(shown_dialog());
        });
  }

  static bool root_center(GtkWidget* widget, int& x, int& y) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* window = gtk_widget_get_window(top);
    if (!window) return false;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    int tx = 0, ty = 0, ox = 0, oy = 0;
    if (!gtk_widget_translate_coordinates(widget, top, a.width / 2, a.height / 2, &tx, &ty))
      return false;
    gdk_window_get_origin(window, &ox, &oy);
    x = ox + tx;
    y = oy + ty;
    return true;
  }

  static bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<gchar*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                            nullptr, nullptr, &status, &error);
    if (error) g_error_free(error);
    return ran && g_spawn_check_wait_status(status, nullptr);
  }

  static std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
  }

  // Real input, as from the user's own mouse or keyboard: xdotool without --window goes through
  // XTEST.
  bool real_input(ConfirmationDialog& dialog, const std::string& label, const std::string& keys) {
    if (!keys.empty()) {
      std::vector<std::string> args{"key", "--delay", "80"};
      for (auto& k : words(keys)) args.push_back(k);
      return xdotool(args);
    }
    int x = 0, y = 0;
    GtkWidget* button = dialog.button(label);
    if (!button || !root_center(button, x, y)) return false;
    return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  }

  // Answers the dialog on screen with real input and waits until it is gone; tries again (the
  // focus may have moved meanwhile) up to `tries` times.
  void answer_for_real(const std::string& label, const std::string& keys, int tries,
                       std::function<void(bool)> then) {
    when_dialog_ready(
        label, true, nullptr, [this, label, keys, tries, then](ConfirmationDialog* dialog) {
          std::uint64_t serial = m_shell.confirmations().shown_count();
          if (!real_input(*dialog, label, keys)) return fail("xdotool failed");
          restore_front(x11_window_id(dialog->window()));
          poll_until(
              [this, serial] {
                return !shown_dialog() || m_shell.confirmations().shown_count() != serial;
              },
              kAnswerWaitMs,
              [this, label, keys, tries, then](bool answered) {
                if (answered || tries <= 1) return then(answered);
                answer_for_real(label, keys, tries - 1, then);
              });
        });
  }

  // Once a call's dialog is answered, the window that was in front before the call comes back to
  // the front, as when the user goes back to the app they were using. The input already
  // sent reaches the dialog first: the X server delivers it before the change of focus.
  void restore_front(unsigned long dialog_window) {
    auto front = std::exchange(m_front_before, std::nullopt);
    if (!front || *front == dialog_window || !testing::window_manager_running()) return;
    xdotool({"windowactivate", "--sync", std::to_string(*front)});
  }

  static bool within(const GdkRectangle& inner, const GdkRectangle& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
  }

  // Whether the dialog (with its frame) lies within its monitor, and every button within both.
  static void write_geometry(json::Writer& w, ConfirmationDialog& dialog) {
    GdkWindow* window = gtk_widget_get_window(dialog.window());
    GdkRectangle frame{}, screen{};
    gdk_window_get_frame_extents(window, &frame);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), window);
    gdk_monitor_get_geometry(monitor, &screen);
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    bool buttons = true;
    for (GtkWidget* button : dialog.buttons()) {
      GtkAllocation a;
      gtk_widget_get_allocation(button, &a);
      int bx = 0, by = 0;
      gtk_widget_translate_coordinates(button, dialog.window(), 0, 0, &bx, &by);
      GdkRectangle rect{ox + bx, oy + by, a.width, a.height};
      buttons = buttons && gtk_widget_get_mapped(button) && a.width > 0 && a.height > 0 &&
                within(rect, screen) && within(rect, frame);
    }
    w.key("fits").boolean(within(frame, screen)).key("buttonsOnScreen").boolean(buttons);
  }

  void handle_dialog(const json::Value& spec) {
    std::uint64_t wait_ms = 0;
    if (const json::Value* n = spec.find("wait_ms")) wait_ms = n->as_u64().value_or(0);
    std::string press = text_of(spec, "press", "");
    std::string keys = text_of(spec, "keys", "");
    bool geometry = spec.find("geometry") && spec.find("geometry")->is_bool() &&
                    spec.find("geometry")->as_bool();
    auto look = [this, press, keys, geometry] {
      poll_until(
          [this, geometry] {
            ConfirmationDialog* d = shown_dialog();
            // The geometry is read once the dialog is on screen with its final size.
            return d && (!geometry || gtk_widget_get_mapped(d->window()));
          },
          kCallDeadlineMs,
          [this, press, keys, geometry](bool) {
            auto dialogs = open_dialogs();
            if (dialogs.empty()) return fail("no dialog came");
            json::Writer w;
            w.begin_object().key("step").string("dialog");
            w.key("open").number(static_cast<std::uint64_t>(dialogs.size()));
            w.key("text").string(dialogs[0]->title()).key("detail").string(dialogs[0]->body());
            if (geometry) write_geometry(w, *dialogs[0]);
            w.end_object();
            print(w.take());
            if (press.empty() && keys.empty()) return next();
            answer_for_real(press.empty() ? deny_label(*dialogs[0]) : press, keys, kClickTries,
                            [this, press](bool answered) {
                              if (!answered) return fail("the dialog did not take " + press);
                              next();
                            });
          });
    };
    if (wait_ms == 0) return look();
    auto box = std::make_unique<std::function<void()>>(std::move(look));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait_ms),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        box.release(),
        [](gpointer data) {
          std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
        });
  }

  static std::string deny_label(ConfirmationDialog& dialog) {
    const char* text = gtk_button_get_label(GTK_BUTTON(dialog.buttons().front()));
    return text ? text : "";
  }

  // Runs a helper program without blocking the main loop (the helper may ask this process over
  // the accessibility bus) and hands over its first output line.
  static void run_helper(const std::vector<std::string>& argv,
                         std::function<void(std::string)> done) {
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process) {
      std::string why = error ? error->message : "cannot start";
      if (error) g_error_free(error);
      return done("error: " + why);
    }
    auto box = std::make_unique<std::function<void(std::string)>>(std::move(done));
    g_subprocess_communicate_utf8_async(
        process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> cb(
              static_cast<std::function<void(std::string)>*>(data));
          gchar* out = nullptr;
          g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr,
                                               nullptr);
          std::string text = out ? out : "";
          g_free(out);
          g_object_unref(source);
          (*cb)(text.substr(0, text.find('\n')));
        },
        box.release());
  }

  // Tries to answer the dialog on screen in a way that is not the user's, then reports whether
  // the dialog took it (it is gone within the settle time).
  void try_to_answer(const json::Value& spec, const std::string& step) {
    std::string press = text_of(spec, "press", "");
    bool early = step == "dialog-early";
    when_dialog_ready(press, !early, nullptr, [this, step, press](ConfirmationDialog* dialog) {
      std::uint64_t serial = m_shell.confirmations().shown_count();
      auto report = [this, step, press, serial](std::string how) {
        poll_until(
            [this, serial] {
              return !shown_dialog() || m_shell.confirmations().shown_count() != serial;
            },
            kSettleMs,
            [this, step, press, how](bool taken) {
              json::Writer w;
              w.begin_object().key("step").string(step).key("press").string(press);
              if (!how.empty()) w.key("action").string(how);
              w.key("taken").boolean(taken);
              w.key("open").number(static_cast<std::uint64_t>(open_dialogs().size()));
              w.end_object();
              print(w.take());
              next();
            });
      };
      if (step == "dialog-early") {
        // Clicked from this process the moment the dialog has the focus: starting a helper
        // program first could take longer than the delay on a busy machine.
        int x = 0, y = 0;
        if (!root_center(dialog->button(press), x, y)) return fail("no button " + press);
        if (!xtest_click(x, y)) return fail("the display has no XTEST");
        return report("");
      }
      if (step == "dialog-synthetic") {
        int x = 0, y = 0;
        if (!root_center(dialog->button(press), x, y)) return fail("no button " + press);
        std::string xid = std::to_string(x11_window_id(dialog->window()));
        // The pointer really moves over the button; the click and the keys are sent events.
        bool sent = xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}) &&
                    xdotool({"click", "--window", xid, "1"});
        for (const char* key : {"Tab", "Return", "space", "Escape"})
          sent = sent && send_key_event(dialog->window(), key);
        if (!sent) return fail("xdotool failed");
        return report("");
      }
      auto helper = m_apps.find("atspi-press");
      if (helper == m_apps.end()) return fail("no atspi-press helper was given");
      std::vector<std::string> argv = helper->second;
      argv.push_back(std::to_string(::getpid()));
      argv.push_back(press);
      run_helper(argv, report);
    });
  }

  void send_keys(const json::Value& spec) {
    std::string keys = text_of(spec, "keys", "");
    std::string front = text_of(spec, "front", "");
    std::uint64_t after_ms = 0;
    if (const json::Value* n = spec.find("after_ms")) after_ms = n->as_u64().value_or(0);
    std::optional<long> front_pid;
    if (!front.empty()) {
      auto found = m_app_pids.find(front);
      if (found == m_app_pids.end()) return fail("no started app " + front);
      front_pid = found->second;
    }
    auto started = g_get_monotonic_time();
    poll_until(
        [started, after_ms, front_pid] {
          if (g_get_monotonic_time() - started < static_cast<gint64>(after_ms) * 1000) return false;
          return !front_pid || frontmost_pid() == *front_pid;
        },
        kDeadlineMs,
        [this, keys, front](bool ok) {
          if (!ok) return fail(front + " never came to the front");
          gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("key"),
                           const_cast<gchar*>(keys.c_str()), nullptr};
          gint status = 0;
          GError* error = nullptr;
          bool ran = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  nullptr, nullptr, &status, &error);
          if (error) g_error_free(error);
          if (!ran || !g_spawn_check_wait_status(status, nullptr)) return fail("xdotool failed");
          json::Writer w;
          w.begin_object().key("step").string("key").key("keys").string(keys);
          if (!front.empty()) w.key("front").string(front);
          w.end_object();
          print(w.take());
          next();
        });
  }

  void report_window(const std::string& step, const std::string& item) {
    json::Writer w;
    w.begin_object().key("step").string(step);
    if (!item.empty()) w.key("item").string(item);
    w.key("visible").boolean(gtk_widget_get_visible(m_shell.window("main")->window));
    w.key("windows").number(static_cast<std::uint64_t>(count_windows()));
    w.end_object();
    print(w.take());
    next();
  }

  static GtkWidget* find_menu_item_in(GtkWidget* widget, const std::string& text) {
    if (GTK_IS_MENU_ITEM(widget)) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      if (label && text == label) return widget;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next)
      found = find_menu_item_in(GTK_WIDGET(c->data), text);
    g_list_free(children);
    return found;
  }

  // The tray's menu lives in a popup window of its own, even while no tray host shows it.
  static GtkWidget* find_menu_item(const std::string& text) {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !found; l = l->next)
      found = find_menu_item_in(GTK_WIDGET(l->data), text);
    g_list_free(tops);
    return found;
  }

  static std::vector<std::string> opened_urls() {
    std::vector<std::string> urls;
    const char* path = std::getenv("VELMORA_E2E_OPENED");
    if (!path) return urls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) urls.push_back(line);
    return urls;
  }

  static std::size_t count_windows() {
    std::size_t n = 0;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_APPLICATION_WINDOW(l->data)) ++n;
    g_list_free(tops);
    return n;
  }

  GtkShell& m_shell;
  ax::Accessibility& m_ax;
  AppTable m_apps;
  std::vector<Case> m_cases;
  std::size_t m_index;
  std::vector<std::pair<std::string, bool>> m_decisions;
  std::vector<std::string> m_new_windows;
  std::map<std::string, json::Value> m_vars;
  std::map<std::string, std::shared_ptr<PendingCall>> m_pending;
  std::map<std::string, long> m_app_pids;
  std::vector<std::unique_ptr<testing::ChildProcess>> m_children;
  bool m_other_registered = false;
  std::optional<unsigned long> m_front_before;  // in front before the call that shows a dialog
};

std::vector<Case> read_cases(const char* path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto spec = json::parse(line);
    if (!spec.ok() || !spec->is_object()) {
      std::cerr << "bad case line: " << line << "\n";
      std::exit(2);
    }
    cases.push_back(Case{std::move(spec).value(), line});
  }
  return cases;
}

}  // namespace
}  // namespace velmora::e2e

int main(int argc, char** argv) {
  using namespace velmora;
  // The toolkit reads the command line itself, so the apps a case may start come in
  // VELMORA_E2E_APPS: "--app NAME ARGV..." one word a line.
  if (argc != 2) {
    std::cerr << "usage: shell_driver CASES.jsonl\n";
    return 2;
  }
  e2e::AppTable apps;
  if (const char* listed = std::getenv("VELMORA_E2E_APPS")) {
    std::istringstream words(listed);
    std::string word, current;
    while (std::getline(words, word)) {
      if (word.empty()) continue;
      if (word == "--app") {
        if (!std::getline(words, current)) break;
        apps[current].clear();
      } else if (!current.empty()) {
        apps[current].push_back(word);
      }
    }
  }
  auto cases = e2e::read_cases(argv[1]);
  std::size_t first = 0;
  if (const char* resume = std::getenv("VELMORA_E2E_RESUME")) {
    first = std::strtoul(resume, nullptr, 10);
    const char* key = std::getenv("VELMORA_E2E_RESUME_KEY");
    std::cout << "{\"call\":" << json::quoted(key ? key : "") << ",\"restarted\":true}"
              << std::endl;
    ::unsetenv("VELMORA_E2E_RESUME");
  }

  platform::gtk::GtkBuilder builder;
  auto ax = platform::default_accessibility();
  Runtime runtime(2, 4);
  CommandEnv env{*ax, runtime};
  assemble(builder, env, "app");
  auto app = builder.build_gtk(app_config(build_context_on_own_thread()));
  if (!app.ok()) {
    std::cerr << "error while building velmora: " << app.error().message << "\n";
    return 2;
  }
  auto& shell = app.value()->gtk_shell();
  std::unique_ptr<e2e::Driver> driver;
  shell.on_ready([&](platform::gtk::GtkShell& s) {
    driver = std::make_unique<e2e::Driver>(s, *ax, std::move(apps), std::move(cases), first);
    driver->start();
  });
  int code = app.value()->run(&on_run_event);
  std::cout.flush();
  std::fflush(nullptr);
  _exit(code);
}
