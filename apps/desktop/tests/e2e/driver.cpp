/*
 * Drives the shell through the cases of a case file one at a time, printing one JSON line per step
 * on standard output. start wraps the main window's hooks and waits for the start page. Each
 * finished step then calls next, which takes the following case and either runs a named step or
 * prepares a page and runs a call. Waits go through poll_until with deadlines, so the main loop
 * keeps handling events meanwhile. fail prints a driverError line and ends the shell with code 3.
 */
#include "driver.hpp"

#include <csignal>
#include <iostream>

#include "desktop_tools.hpp"
#include "driver_page.hpp"
#include "lib/navigation.hpp"
#include "x11_front.hpp"

namespace velmora::e2e {
void Driver::start() {
  auto* main = m_shell.window("main");
  // fail ends the run, so every path that calls it returns without calling next.
  if (!main) return fail("no main window");
  wrap_hooks(*main);
  // The start page must be loaded and committed before the first case, so each case begins from a
  // known page.
  wait_loaded("main", std::string(kStartPage), [this](bool ok) {
    if (!ok) return fail("the start page did not load");
    next();
  });
}

void Driver::print(const std::string& line) {
  // std::endl flushes each line, so a reader of the pipe sees every report as soon as it is
  // printed.
  std::cout << line << std::endl;
}

void Driver::fail(const std::string& why) {
  print("{\"driverError\":" + json::quoted(why) + "}");
  // Exit code 3 sets a driver failure apart from 0, which finish gets after the last case.
  finish(3);
}

void Driver::finish(int code) {
  while (!m_children.empty()) m_children.pop_back();
  m_shell.exit(code);
}

void Driver::wrap_hooks(GtkWindowEntry& entry) {
  // The shell's own hook is kept and called inside the wrapper, so the policy still decides and
  // the driver only records each URL with the answer it got.
  auto nav = entry.hooks.on_navigation;
  entry.hooks.on_navigation = [this, nav](std::string_view url) {
    bool allowed = nav(url);
    m_decisions.emplace_back(std::string(url), allowed);
    return allowed;
  };
  auto open = entry.hooks.on_new_window;
  // Each new-window request is recorded before the shell's handler sees it; run_step compares the
  // count before and after a script runs.
  entry.hooks.on_new_window = [this, open](std::string_view url) {
    m_new_windows.emplace_back(url);
    open(url);
  };
}

void Driver::wait_loaded(const std::string& label, const std::string& url,
                         std::function<void(bool)> then) {
  poll_until(
      [this, label, url] {
        auto* w = m_shell.window(label);
        // The window is looked up by label on every poll, so one created after the wait began is
        // still found; it must be loaded and have committed exactly `url`.
        return w && w->loaded && w->committed_url == url;
      },
      kDeadlineMs, std::move(then));
}

void Driver::next() {
  // Running past the last case ends the run with code 0.
  if (m_index >= m_cases.size()) return finish(0);
  // m_index moves forward before the case runs, so a step that calls next from its callback gets
  // the following case.
  const Case& c = m_cases[m_index++];
  const json::Value* step = c.spec.find("step");
  if (step && step->is_string()) return run_step(c.spec, step->text());
  // A case with a string call first gets its window and page ready; the call runs only once
  // prepare_page calls back.
  if (const json::Value* call = c.spec.find("call"); call && call->is_string())
    return prepare_page(c.spec, [this, &c] { run_call(c.spec); });
  // A case with neither a string step nor a string call stops the run and names its raw text.
  fail("unknown case: " + c.text);
}

std::string Driver::text_of(const json::Value& spec, std::string_view key, std::string fallback) {
  const json::Value* v = spec.find(key);
  // A missing key and a non-string value both give the fallback; {"window":3} with fallback "main"
  // gives "main".
  return v && v->is_string() ? v->text() : fallback;
}

// Null when no window has the label; callers pass the view straight to run_js.
WebKitWebView* Driver::view_of(const std::string& label) {
  auto* w = m_shell.window(label);
  return w ? w->view : nullptr;
}

void Driver::prepare_page(const json::Value& spec, std::function<void()> then) {
  std::string label = text_of(spec, "window", "main");
  std::string page = text_of(spec, "page", "app");
  // A window other than main is created on first use and loaded with the start page; prepare_page
  // then runs again and finds the window this time.
  if (label != "main" && !m_shell.has_window(label)) {
    platform::WindowOptions w;
    w.label = label;
    w.url = std::string(kStartPage);
    w.title = label;
    // The new window gets the shell's "app" navigation hooks but not the driver's wrapping, so its
    // decisions are not recorded in m_decisions.
    w.hooks = NavigationHooks(m_shell, "app").as_webview_hooks();
    if (!m_shell.create_window(std::move(w)).ok()) return fail("cannot open window " + label);
    return wait_loaded(label, std::string(kStartPage), [this, spec, then](bool ok) {
      if (!ok) return fail("the second window did not load");
      prepare_page(spec, then);
    });
  }
  auto* entry = m_shell.window(label);
  if (!entry) return fail("no window " + label);
  // "other" picks the registered other origin, "blank" picks about:blank, and anything else picks
  // the start page.
  std::string want = page == "other"   ? std::string(kOtherOrigin)
                     : page == "blank" ? "about:blank"
                                       : std::string(kStartPage);
  // A window that already shows the wanted page is not reloaded, so several calls on one page
  // share it.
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
    // The handler is unblocked in the callback whether or not the load arrived, so later loads
    // meet the policy again.
    return wait_loaded(label, want, [this, entry, id, then](bool ok) {
      g_signal_handlers_unblock_matched(entry->view,
                                        GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                        id, 0, nullptr, nullptr, entry);
      if (!ok) return fail("the other origin did not load: " + entry->committed_url);
      then();
    });
  }
  if (page == "blank") {
    // about:blank is reached by page script, through the page's own navigation, not through
    // load_uri.
    run_js(entry->view, kNavigateJs, "about:blank", [](std::string) {});
  } else {
    webkit_web_view_load_uri(entry->view, want.c_str());
  }
  wait_loaded(label, want, [this, then](bool ok) {
    if (!ok) return fail("the page did not load");
    then();
  });
}

void Driver::register_other_origin() {
  // The scheme is registered at most once per driver; later "other" pages reuse it.
  if (m_other_registered) return;
  m_other_registered = true;
  webkit_web_context_register_uri_scheme(
      m_shell.web_context(), std::string(kOtherScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer) {
        static const char kPage[] = "<!doctype html><html><body>other</body></html>";
        GInputStream* stream =
            g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
        // Every request of the scheme gets the same fixed page; the length leaves out the array's
        // terminating null.
        webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
}

void Driver::run_step(const json::Value& spec, const std::string& step) {
  std::string url = text_of(spec, "url", "");
  WebKitWebView* main = view_of("main");
  if (step == "fetch" || step == "inline-script") {
    const std::string& body = step == "fetch" ? kFetchJs : kInlineJs;
    return run_js(main, body, url, [this, step, url](std::string answer) {
      std::string head = "{\"step\":" + json::quoted(step);
      if (!url.empty()) head += ",\"url\":" + json::quoted(url);
      // The script answers with a JSON object; substr(1) drops its opening brace so step and url
      // become its first members, turning {"ok":true} into {"step":"fetch","ok":true}.
      print(head + "," + answer.substr(1));
      next();
    });
  }
  if (step == "navigate" || step == "open" || step == "click-blank") {
    const std::string& body = step == "navigate" ? kNavigateJs
                              : step == "open"   ? kOpenJs
                                                 : kClickBlankJs;
    // Counts taken before the script runs; any later growth counts as the hook seeing this
    // request.
    std::size_t decisions = m_decisions.size();
    std::size_t opens = m_new_windows.size();
    return run_js(main, body, url, [this, step, url, decisions, opens](std::string) {
      bool is_nav = step == "navigate";
      // Wait for the hook to see the request; a request the engine drops itself never comes.
      poll_until(
          [this, is_nav, decisions, opens] {
            // navigate waits on the navigation hook, while open and click-blank wait on the
            // new-window hook.
            return is_nav ? m_decisions.size() > decisions : m_new_windows.size() > opens;
          },
          kSettleMs,
          [this, step, url, is_nav](bool seen) {
            std::string decision = "none";
            // Only navigate gets load or cancel; a new-window request that was seen is reported as
            // refused, and "none" means no hook fired within kSettleMs.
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
            // Otherwise the report is made at once with whatever main has committed.
            report();
          });
    });
  }
  if (step == "close-main") {
    // As the title bar's close button does: a delete event through the toolkit.
    GtkWidget* window = m_shell.window("main")->window;
    gtk_window_close(GTK_WINDOW(window));
    // The report comes after the window hides or the deadline passes; its visible field tells
    // which.
    return poll_until([window] { return !gtk_widget_get_visible(window); }, kDeadlineMs,
                      [this, step](bool) { report_window(step, ""); });
  }
  if (step == "tray") {
    std::string item = text_of(spec, "item", "");
    GtkWidget* entry = find_menu_item(item);
    if (!entry) return fail("no tray menu item " + item);
    // Quit ends the application, so its line is printed before the item is activated and next is
    // never called.
    if (item == "Quit velmora") {
      print("{\"step\":\"tray\",\"item\":" + json::quoted(item) + "}");
      gtk_menu_item_activate(GTK_MENU_ITEM(entry));
      return;  // the application ends; run_case.sh checks the exit code
    }
    gtk_menu_item_activate(GTK_MENU_ITEM(entry));
    GtkWidget* window = m_shell.window("main")->window;
    // Any other item is judged by whether the main window becomes visible within the deadline.
    return poll_until([window] { return gtk_widget_get_visible(window) != FALSE; }, kDeadlineMs,
                      [this, step, item](bool) { report_window(step, item); });
  }
  if (step == "opened") {
    std::uint64_t count = 0;
    // A missing or non-number count gives 0, which is met at once.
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
    // Names come from earlier calls kept in m_pending; an unknown name stops the run.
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
                        // The call is forgotten only once it has answered, so a second await of
                        // the same name fails.
                        m_pending.erase(name);
                        report_call(*call);
                        report_time(*call);
                        next();
                      });
  }
  if (step == "start") return start_app(spec);
  if (step == "hang") {
    // The fixture app blocks its main loop on SIGUSR1.
    std::string app = text_of(spec, "app", "");
    auto found = m_app_pids.find(app);
    if (found == m_app_pids.end()) return fail("no started app " + app);
    // A nonzero result from kill, for instance when the process is gone, stops the run.
    if (::kill(static_cast<pid_t>(found->second), SIGUSR1) != 0) return fail("no " + app);
    print("{\"step\":\"hang\",\"app\":" + json::quoted(app) + "}");
    return next();
  }
  if (step == "dialog") return handle_dialog(spec);
  if (step == "dialog-atspi" || step == "dialog-synthetic" || step == "dialog-early" ||
      step == "dialog-burst")
    return try_to_answer(spec, step);
  if (step == "activate") {
    std::string label = text_of(spec, "window", "main");
    auto* entry = m_shell.window(label);
    if (!entry) return fail("no window " + label);
    activate_window(entry->window);
    // The step passes when the frontmost window belongs to this very process.
    long self = static_cast<long>(::getpid());
    return poll_until([self] { return frontmost_pid() == self; }, kDeadlineMs,
                      [this, label](bool front) {
                        print("{\"step\":\"activate\",\"window\":" + json::quoted(label) +
                              ",\"front\":" + (front ? "true" : "false") + "}");
                        next();
                      });
  }
  if (step == "key") return send_keys(spec);
  if (step == "screenshot") return screenshot(spec);
  if (step == "settings") return settings(spec);
  if (step == "stop") return stop_app(spec);
  if (step == "a11y-restart") return restart_accessibility_bus();
  fail("unknown step " + step);
}

namespace {

// The layout question for kSettingsRectsJs: empty (the top of the page) unless the step names
// what to scroll to and which texts to look for.
std::string layout_question(const json::Value& spec) {
  const json::Value* scroll = spec.find("scroll");
  const json::Value* texts = spec.find("texts");
  // With neither key the question is empty; a non-string scroll or a non-object texts is left out,
  // and non-string selectors are skipped.
  if (!scroll && !texts) return "";
  json::Writer w;
  w.begin_object();
  if (scroll && scroll->is_string()) w.key("scroll").string(scroll->text());
  if (texts && texts->is_object()) {
    w.key("texts").begin_object();
    for (const auto& [name, selector] : texts->members())
      if (selector.is_string()) w.key(name).string(selector.text());
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// Keeps the view's pixels as a PNG file, for a person to look at.
void save_png(const ScreenPixels& shot, const std::string& file) {
  std::vector<guchar> bytes;
  bytes.reserve(shot.rgb.size() * 3);
  for (std::uint32_t p : shot.rgb)
    for (int shift : {16, 8, 0}) bytes.push_back(static_cast<guchar>((p >> shift) & 0xff));
  // The pixbuf borrows bytes and has no destroy function, so bytes must outlive it until the save
  // below.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, shot.width, shot.height,
                               shot.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

}  // namespace

void Driver::settings(const json::Value& spec) {
  json::Writer q;
  q.begin_object();
  if (const json::Value* click = spec.find("click"); click && click->is_string())
    q.key("click").string(click->text());
  const json::Value* settled = spec.find("settled");
  q.key("settled").boolean(settled && settled->is_bool() && settled->as_bool());
  q.end_object();
  auto question = std::make_shared<std::string>(q.take());
  auto answer = std::make_shared<std::string>("null");
  auto asking = std::make_shared<bool>(false);  // one question at a time: a click is made once
  poll_until(
      [this, question, answer, asking] {
        // A new question goes out only after the previous answer came back, so a click in the
        // question is not repeated on every poll.
        if (!*asking) {
          *asking = true;
          run_js(view_of("main"), kSettingsJs, *question, [answer, asking](std::string a) {
            *asking = false;
            // A "null" answer means not ready yet; any other answer, an error object included,
            // ends the polling.
            if (a != "null") *answer = a;
          });
        }
        return *answer != "null";
      },
      kDeadlineMs,
      [this, answer](bool found) {
        if (!found) return fail("the settings page never showed its never list");
        if (answer->rfind("{\"jsError\"", 0) == 0) return fail("settings: " + *answer);
        // Spliced as in run_step: the answer's opening brace is dropped and the step member put
        // first.
        print("{\"step\":\"settings\"," + answer->substr(1));
        next();
      });
}

void Driver::screenshot(const json::Value& spec) {
  auto layout = std::make_shared<std::string>("null");
  const std::string question = layout_question(spec);
  const std::string save = text_of(spec, "save", "");
  poll_until(
      [this, layout, question] {
        run_js(view_of("main"), kSettingsRectsJs, question, [layout](std::string answer) {
          // Error answers are ignored, so polling goes on until the page gives a layout.
          if (answer != "null" && answer.rfind("{\"jsError\"", 0) != 0) *layout = answer;
        });
        return *layout != "null";
      },
      kDeadlineMs,
      [this, layout, save](bool filled) {
        if (!filled) return fail("the page never showed its settings");
        auto drawn = std::make_shared<std::vector<std::string>>();
        auto background = std::make_shared<double>(0);
        poll_until(
            [this, layout, drawn, background] {
              // Repeats the pixel check every kScreenPollMs until every rect is drawn and the
              // background holds, or the deadline passes; the report is printed either way.
              return check_pixels(*layout, *drawn, *background);
            },
            kDeadlineMs,
            [this, drawn, background, save](bool) {
              if (!save.empty())
                if (auto grabbed = grab_widget(GTK_WIDGET(view_of("main"))))
                  save_png(*grabbed, save);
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
              // true at 0.5 or more, the same threshold that check_pixels requires.
              w.key("background").boolean(*background >= 0.5);
              w.end_object();
              print(w.take());
              next();
            },
            kScreenPollMs);
      });
}

bool Driver::check_pixels(const std::string& layout_json, std::vector<std::string>& drawn,
                          double& background) {
  auto layout = json::parse(layout_json);
  if (!layout.ok()) return false;
  auto grabbed = grab_widget(GTK_WIDGET(view_of("main")));
  if (!grabbed) return false;
  Screenshot shot{std::move(*grabbed)};
  // bg from dominant() is the colour every share below is measured against.
  const std::uint32_t bg = shot.dominant();
  drawn.clear();
  const json::Value* rects = layout->find("rects");
  if (!rects || !rects->is_object()) return false;
  for (const auto& [id, value] : rects->members()) {
    const json::Value& rect = value;
    // Reads item i of the rect array as a number; a short array or a non-number gives 0, so
    // [10,20] yields 0 for items 2 and 3.
    auto at = [&rect](std::size_t i) {
      return static_cast<int>(rect.items().size() > i ? rect.items()[i].as_u64().value_or(0) : 0);
    };
    // A rect counts as drawn when drawn_share gives 0.02 or more.
    if (shot.drawn_share(at(0), at(1), at(2), at(3), bg) >= 0.02) drawn.push_back(id);
  }
  background = 1 - shot.drawn_share(0, 0, shot.width(), shot.height(), bg);
  // The check passes only when every rect in the layout is drawn and background reaches 0.5.
  return drawn.size() == rects->members().size() && background >= 0.5;
}

void Driver::report_window(const std::string& step, const std::string& item) {
  json::Writer w;
  w.begin_object().key("step").string(step);
  if (!item.empty()) w.key("item").string(item);
  // The report gives the main window's visibility and the number of application windows after the
  // step.
  w.key("visible").boolean(gtk_widget_get_visible(m_shell.window("main")->window));
  w.key("windows").number(static_cast<std::uint64_t>(count_windows()));
  w.end_object();
  print(w.take());
  next();
}

}  // namespace velmora::e2e
