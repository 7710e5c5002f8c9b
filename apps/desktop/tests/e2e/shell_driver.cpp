// End-to-end driver of the shell: starts the real shell (GTK window, WebKit page served from the
// embedded assets, the real bridge and permission table) and runs a case file of JSON lines
// against it, printing one JSON line per case. Cases:
//   {"call": KEY, "args": {...}, "window": "main", "page": "app"|"other"|"blank",
//    "acl": true (print only whether the call was admitted), "dialog": BUTTON (press it)}
//   (the string "<grant>" anywhere in args stands for the grant of the last ask answer)
//   {"step": "fetch", "url": U}          a fetch from the page; reports a policy violation
//   {"step": "inline-script"}            an inline script added to the page; did it run?
//   {"step": "navigate", "url": U}       the page sets location.href; what the policy decided
//   {"step": "open", "url": U}           window.open(U); {"step": "click-blank", ...} a link
//   {"step": "opened", "count": N}       the URLs the system handler received so far
//   {"step": "close-main"}               the main window's close, as its close button does
//   {"step": "tray", "item": TEXT}       activates the tray menu's item with that text
// Pages: "app" is the start page of the embedded origin, "other" a page of another origin put
// into the window by the driver (bypassing the navigation policy, to test the bridge alone),
// "blank" about:blank reached by the page itself. "window": "other" is a second window that the
// driver opens on the start page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "lib/bridge.hpp"
#include "lib/events.hpp"
#include "lib/navigation.hpp"
#include "lib/run.hpp"
#include "platform/ax.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace velmora::e2e {
namespace {

using platform::gtk::GtkShell;
using platform::gtk::GtkWindowEntry;

constexpr int kPollMs = 20;
constexpr int kDeadlineMs = 15000;
constexpr int kSettleMs = 2000;  // how long an expected non-event is given to happen anyway
constexpr std::string_view kStartPage = "app://localhost/index.html";
// Another origin, served by a scheme that only this driver registers.
constexpr std::string_view kOtherScheme = "velmora-e2e-other";
constexpr std::string_view kOtherOrigin = "velmora-e2e-other://elsewhere/";

// Polls `cond` on the main loop until it holds or the deadline passes, then calls `then`.
void poll_until(std::function<bool()> cond, int deadline_ms, std::function<void(bool)> then) {
  struct Poll {
    std::function<bool()> cond;
    std::function<void(bool)> then;
    gint64 deadline;
  };
  auto poll = std::make_unique<Poll>(
      Poll{std::move(cond), std::move(then), g_get_monotonic_time() + deadline_ms * 1000LL});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPollMs,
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

struct Case {
  json::Value spec;
  std::string text;
};

class Driver {
 public:
  Driver(GtkShell& shell, std::vector<Case> cases, std::size_t first)
      : m_shell(shell), m_cases(std::move(cases)), m_index(first) {}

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
    m_shell.exit(3);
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
    if (m_index >= m_cases.size()) {
      m_shell.exit(0);
      return;
    }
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

  void run_call(const json::Value& spec) {
    std::string key = spec.find("call")->text();
    const json::Value* args = spec.find("args");
    json::Writer w;
    w.begin_object().key("cmd").string(key).key("args");
    if (args) {
      w.value(*args);
    } else {
      w.raw("{}");
    }
    w.end_object();
    std::string request = w.take();
    // "<grant>" stands for the grant of the last ask answer.
    for (std::size_t at; (at = request.find("\"<grant>\"")) != std::string::npos;)
      request.replace(at, 9, m_last_grant.empty() ? "null" : json::quoted(m_last_grant));
    std::string label = text_of(spec, "window", "main");
    bool acl_only = spec.find("acl") && spec.find("acl")->is_bool() && spec.find("acl")->as_bool();
    std::string dialog_button = text_of(spec, "dialog", "");
    if (key == "plugin:process|restart") {
      // The call replaces this process; the fresh one resumes after this case.
      std::string resume = std::to_string(m_index);
      ::setenv("VELMORA_E2E_RESUME", resume.c_str(), 1);
      ::setenv("VELMORA_E2E_RESUME_KEY", key.c_str(), 1);
    }
    auto pending = std::make_shared<bool>(true);
    run_js(view_of(label), kCallJs, request, [this, key, acl_only, pending](std::string answer) {
      *pending = false;
      remember_grant(answer);
      report_call(key, acl_only, answer);
      next();
    });
    if (!dialog_button.empty()) press_when_shown(dialog_button, pending);
  }

  void report_call(const std::string& key, bool acl_only, const std::string& answer) {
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

  static GtkWidget* find_button(GtkWidget* widget, const std::string& label) {
    if (GTK_IS_BUTTON(widget)) {
      const char* text = gtk_button_get_label(GTK_BUTTON(widget));
      if (text && label == text) return widget;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next)
      found = find_button(GTK_WIDGET(c->data), label);
    g_list_free(children);
    return found;
  }

  void remember_grant(const std::string& answer) {
    auto parsed = json::parse(answer);
    if (!parsed.ok()) return;
    const json::Value* ok = parsed->find("ok");
    const json::Value* grant = ok && ok->is_object() ? ok->find("grant") : nullptr;
    if (grant && grant->is_string()) m_last_grant = grant->text();
  }

  // Presses the dialog's button through the toolkit, as a user's click would. A call that
  // answers without showing a dialog ends the wait (its answer line tells what happened).
  void press_when_shown(const std::string& label, std::shared_ptr<bool> pending) {
    auto found = std::make_shared<GtkWidget*>(nullptr);
    poll_until(
        [found, label, pending] {
          if (!*pending) return true;
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l; l = l->next) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
              continue;
            if (GtkWidget* b = find_button(GTK_WIDGET(l->data), label)) *found = b;
          }
          g_list_free(tops);
          return *found != nullptr;
        },
        kDeadlineMs,
        [this, found, label](bool ok) {
          if (!ok) return fail("no dialog with a button " + label);
          if (*found) gtk_button_clicked(GTK_BUTTON(*found));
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
    fail("unknown step " + step);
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
  std::vector<Case> m_cases;
  std::size_t m_index;
  std::vector<std::pair<std::string, bool>> m_decisions;
  std::vector<std::string> m_new_windows;
  std::string m_last_grant;
  bool m_other_registered = false;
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
  if (argc != 2) {
    std::cerr << "usage: shell_driver CASES.jsonl\n";
    return 2;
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
    driver = std::make_unique<e2e::Driver>(s, std::move(cases), first);
    driver->start();
  });
  int code = app.value()->run(&on_run_event);
  std::cout.flush();
  std::fflush(nullptr);
  _exit(code);
}
