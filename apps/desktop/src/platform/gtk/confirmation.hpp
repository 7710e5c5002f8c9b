// The shell's confirmation dialogs on GTK 3: one on screen at a time, answered only by the
// user's own input.
// Implements: a first-in first-out queue of dialogs (a dialog asked for while another is open
// waits its turn); a dialog window that stays within the monitor's work area whatever its texts
// (texts wrap anywhere, the texts scroll inside a bounded area, the buttons stay in view, a
// command shows in a monospace font, as wide as the screen allows, each of its lines numbered in
// a gutter so that a wrapped row never reads as a new line; the default button, "Deny", looks
// it and has the focus ring from the first frame, which already has the final layout; the window
// is a dialog to screen readers); answering only from key and pointer events that the X
// server delivered as input (events another client sent with XSendEvent, accessibility actions
// and programmatic clicks are ignored, and a focus move that input did not cause is undone); a
// delay after the dialog is shown and focused before its buttons take input, restarted each time
// it regains focus and by every key or pointer-button press or release on it before it ends
// (pointer motion does not restart it); keys held down when the buttons start taking input never
// answer, nor do their repeats.
// Does not implement: telling XTEST input from a physical device (X11 cannot), detecting another
// window drawn over the dialog.
// All of it runs on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services.hpp"

namespace velmora::platform::gtk {

// How long a shown, focused dialog must see no key or button input before its buttons take any:
// long enough that a click or key press meant for what was under it cannot answer it.
inline constexpr unsigned kConfirmationArmDelayMs = 700;

// One dialog on screen. It answers once, through `on_answer`; the owner then destroys it.
class ConfirmationDialog {
 public:
  ConfirmationDialog(const MessageDialog& dialog, GtkWindow* parent,
                     std::function<void(DialogChoice)> on_answer);
  ~ConfirmationDialog();
  ConfirmationDialog(const ConfirmationDialog&) = delete;
  ConfirmationDialog& operator=(const ConfirmationDialog&) = delete;

  void show();

  // For tests and the end-to-end driver.
  GtkWidget* window() const { return m_window; }
  const std::string& title() const { return m_title; }
  const std::string& body() const { return m_body; }
  // The button bearing `label`, or null; all buttons in their on-screen order.
  GtkWidget* button(std::string_view label) const;
  std::vector<GtkWidget*> buttons() const;
  // The grid of the command's lines (numbers in column 0, texts in column 1), or null.
  GtkWidget* command_lines() const { return m_command; }
  // The delay has passed since the dialog was last shown and focused.
  bool accepts_input() const { return m_armed; }
  // The dialog on screen that `toplevel` is, or null.
  static ConfirmationDialog* of(GtkWidget* toplevel);

 private:
  struct Key {
    bool counts = false;  // its press was input, seen while the dialog took input
  };

  void build(const MessageDialog& dialog, GtkWindow* parent);
  GtkWidget* build_texts(const MessageDialog& dialog, GdkRectangle workarea);
  GtkWidget* build_command(const std::string& command, int widest);
  void size_texts();
  void fit_height(int width);
  void refit(int width);
  GtkWidget* add_button(GtkWidget* box, const std::string& label, DialogChoice choice);
  void answer(DialogChoice choice);
  void arm();
  void disarm();
  void start_delay();
  void restart_delay(const GdkEvent* event);
  bool takes(const GdkEvent* event) const;
  DialogChoice choice_of(GtkWidget* button) const;

  static void on_active_changed(GObject* window, GParamSpec*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_button_press(GtkWidget* button, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget* button, GdkEventButton* event, gpointer self);
  static gboolean on_window_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_set_focus(GtkWindow*, GtkWidget* widget, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  std::string m_title;
  std::string m_body;
  std::function<void(DialogChoice)> m_on_answer;
  GtkWidget* m_window = nullptr;  // owned: destroyed with this object
  GtkWidget* m_buttons = nullptr;
  GtkWidget* m_scrolled = nullptr;
  GtkWidget* m_texts = nullptr;
  GtkWidget* m_command = nullptr;
  int m_max_text_height = 0;  // the most the screen leaves for the texts
  int m_prose_width = 0;      // the width that texts other than a command wrap at
  int m_widest = 0;           // the most the screen leaves for the texts' width
  int m_text_height = -1;
  int m_fitted_width = -1;
  guint m_refit = 0;
  std::vector<std::pair<GtkWidget*, DialogChoice>> m_choices;  // in their on-screen order
  GtkWidget* m_default = nullptr;                              // the deny button
  bool m_armed = false;
  bool m_answered = false;
  bool m_moving_focus = false;  // the dialog moves its own focus
  guint m_arm_timer = 0;
  guint m_refocus = 0;
  GtkWidget* m_pressed = nullptr;  // the button a counting pointer press went to
  std::map<guint16, Key> m_keys;   // answering keys held down, by hardware key code
};

// The dialogs of the application, one on screen at a time, in the order they were asked for.
class ConfirmationQueue {
 public:
  using Done = std::function<void(DialogChoice)>;
  // Gives the window a dialog stands over when it is shown (may be null).
  explicit ConfirmationQueue(std::function<GtkWindow*()> parent) : m_parent(std::move(parent)) {}
  // Every dialog still waiting answers Closed.
  ~ConfirmationQueue();
  ConfirmationQueue(const ConfirmationQueue&) = delete;
  ConfirmationQueue& operator=(const ConfirmationQueue&) = delete;

  // Shows the dialog now when none is on screen, else once those before it are answered;
  // `done` gets the answer.
  void enqueue(MessageDialog dialog, Done done);
  // The dialog on screen, or null.
  ConfirmationDialog* current() const { return m_current.get(); }
  std::size_t waiting() const { return m_waiting.size(); }
  // How many dialogs have been put on screen so far.
  std::uint64_t shown_count() const { return m_shown; }

 private:
  struct Waiting {
    MessageDialog dialog;
    Done done;
  };
  void show_next();
  void finished(DialogChoice choice);

  std::function<GtkWindow*()> m_parent;
  std::deque<Waiting> m_waiting;
  std::unique_ptr<ConfirmationDialog> m_current;
  Done m_current_done;
  guint m_next_source = 0;
  std::uint64_t m_shown = 0;
};

}  // namespace velmora::platform::gtk
