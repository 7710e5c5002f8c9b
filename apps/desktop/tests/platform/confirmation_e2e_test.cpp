// The confirmation dialogs of the GTK layer on a real display (run_e2e.sh: Xvfb at 1280x800, no
// window manager): they stay on screen whatever their texts, ignore clicks that are not the
// user's, take input only a while after they have the focus, and come one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/gtk/confirmation.hpp"

// Last: the X11 headers' macros (None, Bool) would break the test framework's headers.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace velmora::platform::gtk {
namespace {

// Runs the main loop until `cond` holds or `ms` have passed.
bool spin_until(const std::function<bool()>& cond, int ms = 5000) {
  gint64 deadline = g_get_monotonic_time() + ms * 1000LL;
  while (!cond()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Lets the main loop run for `ms` (for things that must not happen).
void spin_for(int ms) {
  spin_until([] { return false; }, ms);
}

bool within(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

GdkRectangle root_rect(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int ox = 0, oy = 0, x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return GdkRectangle{ox + x, oy + y, a.width, a.height};
}

Display* x_display() {
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// Real input, as the X server delivers a device's: a click at the centre of `widget`, a key
// going down or up.
void xtest_click(GtkWidget* widget) {
  GdkRectangle r = root_rect(widget);
  XTestFakeMotionEvent(x_display(), -1, r.x + r.width / 2, r.y + r.height / 2, CurrentTime);
  XTestFakeButtonEvent(x_display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x_display(), 1, False, CurrentTime);
  XFlush(x_display());
}

void xtest_key(KeySym key, bool down) {
  XTestFakeKeyEvent(x_display(), XKeysymToKeycode(x_display(), key), down ? True : False,
                    CurrentTime);
  XFlush(x_display());
}

MessageDialog dialog_with(std::string title, std::string body) {
  return MessageDialog{std::move(title), std::move(body), "Run once", "Deny"};
}

class Confirmation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  // Shows one dialog through a queue and waits until it is on screen with its final size.
  ConfirmationDialog& show(MessageDialog dialog) {
    m_queue.enqueue(std::move(dialog), [this](DialogChoice c) { m_answers.push_back(c); });
    EXPECT_TRUE(spin_until([this] {
      auto* d = m_queue.current();
      return d && gtk_widget_get_mapped(d->window());
    }));
    spin_for(200);  // the window settles at its size
    return *m_queue.current();
  }

  ConfirmationQueue m_queue{[] { return static_cast<GtkWindow*>(nullptr); }};
  std::vector<DialogChoice> m_answers;
};

TEST_F(Confirmation, StaysOnScreenWhateverItsTexts) {
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string title;
    std::string body;
    std::size_t command_from;
  };
  const Case cases[] = {
      {"290 line feeds", "Run a command on this computer?", "In: /tmp" + std::string(290, '\n'),
       std::string::npos},
      {"1000 lines", "Run a command on this computer?", lines, 0},
      {"no spaces", "Run a command on this computer?", "x:\n\n" + std::string(5000, 'x'), 4},
      {"long title", std::string(2000, 'T'), "short", std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageDialog d = dialog_with(c.title, c.body);
    d.command_from = c.command_from;
    ConfirmationDialog& dialog = show(d);
    GdkWindow* window = gtk_widget_get_window(dialog.window());
    GdkRectangle frame{}, work{};
    gdk_window_get_frame_extents(window, &frame);
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), window),
                             &work);
    EXPECT_TRUE(within(frame, work))
        << frame.width << "x" << frame.height << "+" << frame.x << "+" << frame.y;
    for (GtkWidget* button : dialog.buttons()) {
      EXPECT_TRUE(gtk_widget_get_mapped(button));
      EXPECT_TRUE(within(root_rect(button), frame));
    }
    gtk_window_close(GTK_WINDOW(dialog.window()));
    ASSERT_TRUE(spin_until([this] { return m_queue.current() == nullptr; }));
  }
}

// Clicks from the program itself, accessibility-style activation and events marked as sent by
// a client leave the dialog open, however long it has had the focus.
TEST_F(Confirmation, OnlyInputAnswers) {
  ConfirmationDialog& dialog = show(dialog_with("Run a command on this computer?", "ls"));
  ASSERT_TRUE(spin_until([&] { return dialog.accepts_input(); }, 3000))
      << "the dialog never took input (focus: " << gtk_window_is_active(GTK_WINDOW(dialog.window()))
      << ")";
  GtkWidget* ok = dialog.button("Run once");
  ASSERT_NE(ok, nullptr);

  gtk_button_clicked(GTK_BUTTON(ok));
  gtk_widget_activate(ok);  // what an accessibility "click" action does
  AtkObject* accessible = gtk_widget_get_accessible(ok);
  if (ATK_IS_ACTION(accessible)) atk_action_do_action(ATK_ACTION(accessible), 0);

  // A press and release on the button's own input window, marked as sent by a client or not.
  GdkRectangle r = root_rect(ok);
  GdkWindow* input = nullptr;
  for (GList* l = gdk_window_peek_children(gtk_widget_get_window(ok)); l; l = l->next) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(l->data), &owner);
    if (owner == ok) input = GDK_WINDOW(l->data);
  }
  ASSERT_NE(input, nullptr);
  auto click = [&](bool sent) {
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(input));
      event->button.send_event = sent;
      event->button.button = 1;
      event->button.x = r.width / 2.0;
      event->button.y = r.height / 2.0;
      event->button.x_root = r.x + r.width / 2.0;
      event->button.y_root = r.y + r.height / 2.0;
      event->button.time = GDK_CURRENT_TIME;
      gdk_event_set_device(
          event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  };
  click(true);
  // Return, sent the same way.
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog.window())));
    event->key.send_event = TRUE;
    event->key.keyval = GDK_KEY_Return;
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  spin_for(600);  // past the button's own activation delay
  EXPECT_TRUE(m_answers.empty());
  EXPECT_NE(m_queue.current(), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(dialog.window()));

  // A focus move that no input caused goes back to the default button.
  gtk_widget_grab_focus(ok);
  ASSERT_TRUE(spin_until(
      [&] { return gtk_window_get_focus(GTK_WINDOW(dialog.window())) == dialog.button("Deny"); }));

  // The same click as the X server delivers input (not sent) is what answers.
  click(false);
  ASSERT_TRUE(spin_until([this] { return !m_answers.empty(); }));
  EXPECT_EQ(m_answers, std::vector<DialogChoice>{DialogChoice::Ok});
}

TEST_F(Confirmation, ClosingIsNoConsent) {
  ConfirmationDialog& dialog = show(dialog_with("Run a command on this computer?", "ls"));
  gtk_window_close(GTK_WINDOW(dialog.window()));
  ASSERT_TRUE(spin_until([this] { return !m_answers.empty(); }));
  EXPECT_EQ(m_answers, std::vector<DialogChoice>{DialogChoice::Closed});
}

// The buttons take input only once the dialog has had the focus for the delay; losing the focus
// starts the delay over.
TEST_F(Confirmation, DelayRestartsWhenFocusReturns) {
  ConfirmationDialog& dialog = show(dialog_with("Run a command on this computer?", "ls"));
  ASSERT_TRUE(spin_until([&] { return dialog.accepts_input(); }, 3000));

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(spin_until([&] { return !gtk_window_is_active(GTK_WINDOW(dialog.window())); }));
  EXPECT_FALSE(dialog.accepts_input());

  gtk_window_present(GTK_WINDOW(dialog.window()));
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(GTK_WINDOW(dialog.window())); }));
  auto focused_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(dialog.accepts_input());
  ASSERT_TRUE(spin_until([&] { return dialog.accepts_input(); }, 3000));
  EXPECT_GE(std::chrono::steady_clock::now() - focused_at,
            std::chrono::milliseconds(kConfirmationArmDelayMs - 50));
  gtk_widget_destroy(other);
  gtk_window_close(GTK_WINDOW(dialog.window()));
  ASSERT_TRUE(spin_until([this] { return !m_answers.empty(); }));
}

// A user clicking again and again where the dialog comes up (every 0.12 s, quicker than the
// delay) never answers it: each click starts the delay over. Once the clicks stop for the whole
// delay, one click answers.
TEST_F(Confirmation, ClicksDuringTheDelayRestartIt) {
  ConfirmationDialog& dialog = show(dialog_with("Run a command on this computer?", "ls"));
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(GTK_WINDOW(dialog.window())); }));
  GtkWidget* ok = dialog.button("Run once");
  auto last_click = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(dialog.accepts_input()) << "click " << i;
    xtest_click(ok);
    last_click = std::chrono::steady_clock::now();
    spin_for(120);
  }
  EXPECT_TRUE(m_answers.empty());
  EXPECT_TRUE(gtk_widget_get_visible(dialog.window()));
  ASSERT_TRUE(spin_until([&] { return dialog.accepts_input(); }, 3000));
  EXPECT_GE(std::chrono::steady_clock::now() - last_click,
            std::chrono::milliseconds(kConfirmationArmDelayMs - 50));
  // Moving the pointer does not start it over: the user must be able to reach a button.
  GdkRectangle r = root_rect(dialog.button("Deny"));
  XTestFakeMotionEvent(x_display(), -1, r.x + 2, r.y + 2, CurrentTime);
  XFlush(x_display());
  spin_for(100);
  EXPECT_TRUE(dialog.accepts_input());
  xtest_click(ok);
  ASSERT_TRUE(spin_until([this] { return !m_answers.empty(); }));
  EXPECT_EQ(m_answers, std::vector<DialogChoice>{DialogChoice::Ok});
}

// Return held down while the focus leaves the dialog and comes back never answers it, neither
// when it is let go nor when the X server repeats it after the buttons take input again; a
// fresh press does.
TEST_F(Confirmation, KeyHeldAcrossAFocusChangeNeverAnswers) {
  // While the server repeats a held key every few hundredths of a second, each repeat starts the
  // delay over; a repeat that comes later than the delay (a slow repeat rate) is made by hand
  // below, so the server's own is turned off.
  XAutoRepeatOff(x_display());
  ConfirmationDialog& dialog = show(dialog_with("Run a command on this computer?", "ls"));
  ASSERT_TRUE(spin_until([&] { return dialog.accepts_input(); }, 3000));

  // Another app's window, as far as input goes: out of reach of the dialog's modal grab.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(other));
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(spin_until([&] { return !gtk_window_is_active(GTK_WINDOW(dialog.window())); }));
  xtest_key(XK_Return, true);  // pressed in the other window
  spin_for(100);
  gtk_window_present(GTK_WINDOW(dialog.window()));
  ASSERT_TRUE(spin_until([&] { return dialog.accepts_input(); }, 3000));
  // A repeat of the held key: a further press of it, as the server delivers one.
  GdkEvent* repeat = gdk_event_new(GDK_KEY_PRESS);
  repeat->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog.window())));
  repeat->key.send_event = FALSE;
  repeat->key.keyval = GDK_KEY_Return;
  repeat->key.hardware_keycode = static_cast<guint16>(XKeysymToKeycode(x_display(), XK_Return));
  repeat->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(
      repeat, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(repeat);
  gdk_event_free(repeat);
  xtest_key(XK_Return, false);
  spin_for(300);
  EXPECT_TRUE(m_answers.empty());
  EXPECT_TRUE(gtk_widget_get_visible(dialog.window()));

  // A new press of Return picks the default button.
  ASSERT_TRUE(spin_until([&] { return dialog.accepts_input(); }, 3000));
  xtest_key(XK_Return, true);
  xtest_key(XK_Return, false);
  ASSERT_TRUE(spin_until([this] { return !m_answers.empty(); }));
  EXPECT_EQ(m_answers, std::vector<DialogChoice>{DialogChoice::Deny});
  gtk_widget_destroy(other);
  g_object_unref(group);
  XAutoRepeatOn(x_display());
}

// A command as the command dialog shows it: three lines, the second long enough to wrap.
MessageDialog command_dialog() {
  std::string second = "rsync -a --delete";
  for (int i = 0; i < 12; ++i) second += " ~/backup-" + std::to_string(i) + "-*.tar.gz";
  second += " user@backup.example:/srv/backups/";
  const std::string command = "cd ~\n" + second + "\necho done";
  MessageDialog d =
      dialog_with("Run a command on this computer?",
                  "Ada wants to run this command on this computer.\n3 lines:\n\n" + command);
  d.command_from = d.body.size() - command.size();
  return d;
}

// Rows of `image` (a strip of columns [x0, x1)) that hold ink, in runs of adjacent rows: how
// many separate marks or text rows the strip shows from top to bottom.
int ink_runs(GdkPixbuf* image, int x0, int x1, int y0, int y1) {
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  auto luma = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
  };
  const int background = luma(x0, y0);
  int runs = 0;
  bool in_run = false;
  int blank = 0;
  for (int y = y0; y < y1; ++y) {
    bool ink = false;
    for (int x = x0; x < x1 && !ink; ++x) ink = std::abs(luma(x, y) - background) > 60;
    if (ink) {
      if (!in_run) ++runs;
      in_run = true;
      blank = 0;
    } else if (in_run && ++blank > 2) {
      in_run = false;
    }
  }
  return runs;
}

GdkRectangle in_window(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return GdkRectangle{x, y, a.width, a.height};
}

// The command dialog as drawn: a mark (the line's number) in the gutter beside each line of the
// command, and none beside the rows a long line wraps into, so that they never read as lines of
// their own.
TEST_F(Confirmation, ScreenshotShowsAMarkForEachLineNotForWrappedRows) {
  ConfirmationDialog& dialog = show(command_dialog());
  GtkWidget* grid = dialog.command_lines();
  ASSERT_NE(grid, nullptr);
  GtkWidget* first_number = gtk_grid_get_child_at(GTK_GRID(grid), 0, 0);
  GtkWidget* last_text = gtk_grid_get_child_at(GTK_GRID(grid), 1, 2);
  GtkWidget* wrapped = gtk_grid_get_child_at(GTK_GRID(grid), 1, 1);
  ASSERT_TRUE(first_number && last_text && wrapped);
  const GdkRectangle gutter = in_window(first_number);
  const GdkRectangle text = in_window(wrapped);
  // The long line wraps: its text is several rows high, its number one.
  ASSERT_GE(text.height, 2 * gutter.height);
  // It used the screen's width before wrapping.
  EXPECT_GT(text.width, 700);

  GdkWindow* window = gtk_widget_get_window(dialog.window());
  GdkPixbuf* shot = nullptr;
  const GdkRectangle last = in_window(last_text);
  const int top = gutter.y, bottom = last.y + last.height;
  // Taken once the dialog has been drawn (the gutter shows ink).
  ASSERT_TRUE(spin_until([&] {
    if (shot) g_object_unref(shot);
    shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                      gdk_window_get_height(window));
    return shot && ink_runs(shot, gutter.x, gutter.x + gutter.width, top, bottom) > 0;
  }));
  if (const char* dir = g_getenv("VELMORA_E2E_SHOTS")) {
    gdk_pixbuf_save(shot, (std::string(dir) + "/command-dialog.png").c_str(), "png", nullptr,
                    nullptr);
  }
  const int marks = ink_runs(shot, gutter.x, gutter.x + gutter.width, top, bottom);
  const int rows = ink_runs(shot, text.x, text.x + text.width, top, bottom);
  g_object_unref(shot);
  EXPECT_EQ(marks, 3);
  EXPECT_GE(rows, 5);  // "cd ~", at least three rows of the long line, "echo done"

  // Screen readers meet a dialog whose texts they can read.
  AtkObject* accessible = gtk_widget_get_accessible(dialog.window());
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_DIALOG);
  EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(last_text)), "echo done");
  gtk_window_close(GTK_WINDOW(dialog.window()));
  ASSERT_TRUE(spin_until([this] { return !m_answers.empty(); }));
}

// The first frame drawn already has the final layout (the buttons below the texts, nothing
// moved later), and shows "Deny" as the default button with the focus ring.
TEST_F(Confirmation, FirstFrameIsFinalAndShowsTheDefault) {
  std::string command;
  for (int i = 0; i < 15; ++i)
    command += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
  MessageDialog d = dialog_with("Run a command on this computer?", "15 lines:\n\n" + command);
  d.command_from = d.body.size() - command.size();
  struct Frame {
    bool drawn = false;
    GdkRectangle texts{}, buttons{};
  } first;
  std::vector<DialogChoice> answers;
  ConfirmationDialog dialog(d, nullptr, [&](DialogChoice c) { answers.push_back(c); });
  GtkWidget* deny = dialog.button("Deny");
  GtkWidget* scrolled = gtk_widget_get_parent(gtk_widget_get_parent(dialog.command_lines()));
  struct Watch {
    Frame* frame;
    GtkWidget* scrolled;
    GtkWidget* buttons;
  } watch{&first, scrolled, gtk_widget_get_parent(deny)};
  g_signal_connect(dialog.window(), "draw",
                   G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                     auto* w = static_cast<Watch*>(data);
                     if (w->frame->drawn) return FALSE;
                     w->frame->drawn = true;
                     w->frame->texts = in_window(w->scrolled);
                     w->frame->buttons = in_window(w->buttons);
                     return FALSE;
                   }),
                   &watch);
  dialog.show();
  ASSERT_TRUE(spin_until([&] { return first.drawn; }));
  spin_for(300);
  const GdkRectangle texts = in_window(scrolled), buttons = in_window(watch.buttons);
  EXPECT_LE(first.texts.y + first.texts.height, first.buttons.y);
  EXPECT_EQ(first.texts.height, texts.height);
  EXPECT_EQ(first.texts.width, texts.width);
  EXPECT_EQ(first.buttons.y, buttons.y);

  EXPECT_TRUE(gtk_widget_has_default(deny));
  EXPECT_TRUE(gtk_widget_has_focus(deny));
  EXPECT_TRUE(gtk_window_get_focus_visible(GTK_WINDOW(dialog.window())));
  EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(deny),
                                          GTK_STYLE_CLASS_SUGGESTED_ACTION));
  g_signal_handlers_disconnect_by_data(dialog.window(), &watch);
}

// A second dialog waits until the first is answered; each gets its own answer, in order.
TEST_F(Confirmation, OneAtATime) {
  std::vector<std::string> order;
  m_queue.enqueue(dialog_with("first", "a"), [&](DialogChoice) { order.push_back("first"); });
  m_queue.enqueue(dialog_with("second", "b"), [&](DialogChoice) { order.push_back("second"); });
  ASSERT_TRUE(spin_until([this] { return m_queue.current() != nullptr; }));
  spin_for(300);
  auto visible = [] {
    int n = 0;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (ConfirmationDialog::of(GTK_WIDGET(l->data)) &&
          gtk_widget_get_visible(GTK_WIDGET(l->data)))
        ++n;
    g_list_free(tops);
    return n;
  };
  EXPECT_EQ(visible(), 1);
  EXPECT_EQ(m_queue.current()->title(), "first");
  EXPECT_EQ(m_queue.waiting(), 1u);

  gtk_window_close(GTK_WINDOW(m_queue.current()->window()));
  ASSERT_TRUE(spin_until([this] {
    return m_queue.current() && m_queue.current()->title() == "second" &&
           gtk_widget_get_mapped(m_queue.current()->window());
  }));
  EXPECT_EQ(visible(), 1);
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  gtk_window_close(GTK_WINDOW(m_queue.current()->window()));
  ASSERT_TRUE(spin_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace velmora::platform::gtk
