#include "platform/gtk/confirmation.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>

#include "platform/glib_ptr.hpp"

namespace velmora::platform::gtk {
namespace {

constexpr char kDialogKey[] = "velmora-confirmation";
constexpr int kBodyWidth = 520;  // pixels of text per line, when the screen allows
constexpr int kMinBodyWidth = 160;
constexpr int kWidthReserve = 160;   // the icon, margins and window frame beside the texts
constexpr int kHeightReserve = 220;  // title bar, margins and the buttons below the texts
constexpr int kMinBodyHeight = 96;
constexpr int kApproxCharPixels = 10;  // wider than an average character of the usual fonts
constexpr int kGutterSpacing = 8;      // between a line's number and its text
constexpr double kDisarmedOpacity = 0.45;
constexpr double kGutterAlpha = 0.55;

// The work area of the monitor the dialog will stand on: the parent's, else the primary one.
GdkRectangle work_area(GtkWindow* parent) {
  GdkRectangle area{0, 0, 1280, 800};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = nullptr;
  GdkWindow* parent_window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  if (parent_window) monitor = gdk_display_get_monitor_at_window(display, parent_window);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A label that wraps anywhere: at spaces where it can, inside a word where it must. Its width
// in characters (a little under `width` pixels) bounds what it asks for, so that no line, however
// long, widens the dialog, and the toolkit never lays it out one character a line to measure it.
GtkWidget* wrapping_label(const std::string& text, int width) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  const int chars = std::max(1, width / kApproxCharPixels);
  gtk_label_set_width_chars(GTK_LABEL(label), chars);
  gtk_label_set_max_width_chars(GTK_LABEL(label), chars);
  return label;
}

// The pixel width of `text` in the widget's font, set in monospace: what a command's columns
// take.
using FontPtr = Handle<PangoFontDescription, &pango_font_description_free>;
using AttrListPtr = Handle<PangoAttrList, &pango_attr_list_unref>;

int monospace_width(GtkWidget* widget, const std::string& text) {
  auto layout = ObjectPtr<PangoLayout>::adopt(gtk_widget_create_pango_layout(widget, text.c_str()));
  auto font = FontPtr::adopt(pango_font_description_copy(
      pango_context_get_font_description(pango_layout_get_context(layout.get()))));
  pango_font_description_set_family(font.get(), "monospace");
  pango_layout_set_font_description(layout.get(), font.get());
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout.get(), &width, &height);
  return width;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Attributes for a text that may break inside a word: no hyphen is drawn at such a break, since
// a hyphen that the text does not hold would change what a command reads.
AttrListPtr unhyphenated() {
  auto attrs = AttrListPtr::adopt(pango_attr_list_new());
  pango_attr_list_insert(attrs.get(), pango_attr_insert_hyphens_new(FALSE));
  return attrs;
}

bool is_answer_key(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
    case GDK_KEY_Escape:
      return true;
    default:
      return false;
  }
}

// Key and pointer events that the X server delivered as input, not ones that a client sent.
bool is_input_event(const GdkEvent* event) {
  if (!event || event->any.send_event) return false;
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return true;
    default:
      return false;
  }
}

// The event that GTK is handling right now was input (a copy is asked for and freed).
bool handling_input() {
  GdkEvent* event = gtk_get_current_event();
  bool input = is_input_event(event);
  if (event) gdk_event_free(event);
  return input;
}

// The hardware key codes that are down now, as the X server sees them (none off X11).
std::vector<guint16> keys_down(GtkWidget* window) {
  std::vector<guint16> down;
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return down;
  std::array<char, 32> map{};
  XQueryKeymap(GDK_DISPLAY_XDISPLAY(display), map.data());
  for (std::size_t byte = 0; byte < map.size(); ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (static_cast<unsigned char>(map[byte]) & (1u << bit)) {
        down.push_back(static_cast<guint16>(byte * 8 + bit));
      }
    }
  }
  return down;
}

bool inside(GtkWidget* widget, double x_root, double y_root) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* top_window = gtk_widget_get_window(top);
  if (!top_window) return false;
  int left = 0, top_y = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &left, &top_y)) return false;
  gdk_window_get_origin(top_window, &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  double x = x_root - (ox + left);
  double y = y_root - (oy + top_y);
  return x >= 0 && y >= 0 && x < a.width && y < a.height;
}

}  // namespace

// ---- one dialog ------------------------------------------------------------------------------

ConfirmationDialog::ConfirmationDialog(const MessageDialog& dialog, GtkWindow* parent,
                                       std::function<void(DialogChoice)> on_answer)
    : m_title(dialog.title), m_body(dialog.body), m_on_answer(std::move(on_answer)) {
  build(dialog, parent);
}

ConfirmationDialog::~ConfirmationDialog() {
  if (m_arm_timer) g_source_remove(m_arm_timer);
  if (m_refocus) g_source_remove(m_refocus);
  if (m_refit) g_source_remove(m_refit);
  if (!m_window) return;
  for (auto& [button, choice] : m_choices) g_signal_handlers_disconnect_by_data(button, this);
  if (m_texts) g_signal_handlers_disconnect_by_data(m_texts, this);
  g_signal_handlers_disconnect_by_data(m_window, this);
  gtk_widget_destroy(m_window);
}

ConfirmationDialog* ConfirmationDialog::of(GtkWidget* toplevel) {
  return static_cast<ConfirmationDialog*>(g_object_get_data(G_OBJECT(toplevel), kDialogKey));
}

GtkWidget* ConfirmationDialog::button(std::string_view label) const {
  for (const auto& [button, choice] : m_choices) {
    const char* text = gtk_button_get_label(GTK_BUTTON(button));
    if (text && label == text) return button;
  }
  return nullptr;
}

std::vector<GtkWidget*> ConfirmationDialog::buttons() const {
  std::vector<GtkWidget*> all;
  for (const auto& [button, choice] : m_choices) all.push_back(button);
  return all;
}

DialogChoice ConfirmationDialog::choice_of(GtkWidget* button) const {
  for (const auto& [b, choice] : m_choices) {
    if (b == button) return choice;
  }
  return DialogChoice::Closed;
}

void ConfirmationDialog::build(const MessageDialog& dialog, GtkWindow* parent) {
  GdkRectangle area = work_area(parent);
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(m_window), kDialogKey, this);
  GtkWindow* window = GTK_WINDOW(m_window);
  gtk_window_set_title(window, dialog.title.c_str());
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_modal(window, TRUE);
  if (parent) gtk_window_set_transient_for(window, parent);
  // Centred on the monitor, and kept there as the texts settle their height, so that it never
  // reaches past the screen's edge.
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  // Screen readers announce it as a dialog, not as a plain window.
  atk_object_set_role(gtk_widget_get_accessible(m_window), ATK_ROLE_DIALOG);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 18);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), build_texts(dialog, area), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(outer), row, TRUE, TRUE, 0);

  m_buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(m_buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(m_buttons), 6);
  m_default = add_button(m_buttons, dialog.deny_label, DialogChoice::Deny);
  add_button(m_buttons, dialog.ok_label, DialogChoice::Ok);
  add_button(m_buttons, "Cancel", DialogChoice::Cancel);
  gtk_box_pack_end(GTK_BOX(outer), m_buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(m_window), outer);
  // Hidden widgets ask for no room: the contents are shown (the window not yet) to be measured.
  gtk_widget_show_all(outer);
  size_texts();

  gtk_widget_set_can_default(m_default, TRUE);
  gtk_window_set_default(window, m_default);
  // The default button looks it from the first frame, and has the focus ring (show()).
  gtk_style_context_add_class(gtk_widget_get_style_context(m_default),
                              GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_widget_set_opacity(m_buttons, kDisarmedOpacity);

  g_signal_connect(m_window, "notify::is-active", G_CALLBACK(&on_active_changed), this);
  g_signal_connect(m_window, "key-press-event", G_CALLBACK(&on_key_press), this);
  g_signal_connect(m_window, "key-release-event", G_CALLBACK(&on_key_release), this);
  // Presses and releases anywhere on the dialog, not only on its buttons, restart the delay.
  gtk_widget_add_events(m_window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(m_window, "button-press-event", G_CALLBACK(&on_window_button), this);
  g_signal_connect(m_window, "button-release-event", G_CALLBACK(&on_window_button), this);
  g_signal_connect_after(m_window, "set-focus", G_CALLBACK(&on_set_focus), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(&on_delete), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(&on_destroy), this);
  g_signal_connect(m_window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<ConfirmationDialog*>(self)->disarm();
                   }),
                   this);
}

// The title and the body in a scrolled area as tall as their text, at most what the screen
// leaves for it. A command (the body from `command_from` on) shows in a monospace font, one row
// of a grid per line of it: its number in a gutter, then its text, which wraps under itself, so
// that a wrapped row never reads as a line of its own. It takes the width its longest line needs,
// up to what the screen allows, before it wraps.
GtkWidget* ConfirmationDialog::build_texts(const MessageDialog& dialog, GdkRectangle area) {
  const int widest = std::max(kMinBodyWidth, area.width - kWidthReserve);
  const int prose_width = std::min(kBodyWidth, widest);
  m_max_text_height = std::max(kMinBodyHeight, area.height - kHeightReserve);
  const bool has_command = dialog.command_from < dialog.body.size();
  std::string prose = has_command ? dialog.body.substr(0, dialog.command_from) : dialog.body;
  if (has_command) {
    while (!prose.empty() && prose.back() == '\n') prose.pop_back();
  }

  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  GtkWidget* title = wrapping_label(dialog.title, prose_width);
  AttrListPtr title_attrs = unhyphenated();
  pango_attr_list_insert(title_attrs.get(), pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(title_attrs.get(), pango_attr_scale_new(1.15));
  gtk_label_set_attributes(GTK_LABEL(title), title_attrs.get());
  gtk_box_pack_start(GTK_BOX(texts), title, FALSE, FALSE, 0);

  if (!has_command || !prose.empty()) {
    GtkWidget* body = wrapping_label(prose, prose_width);
    gtk_label_set_attributes(GTK_LABEL(body), unhyphenated().get());
    gtk_box_pack_start(GTK_BOX(texts), body, FALSE, FALSE, 0);
  }
  if (has_command) {
    m_command = build_command(dialog.body.substr(dialog.command_from), widest);
    gtk_box_pack_start(GTK_BOX(texts), m_command, FALSE, FALSE, 0);
  }
  m_prose_width = prose_width;
  m_widest = widest;

  m_scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(m_scrolled);
  gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // A scroll bar that takes its own room shows that there is more to read.
  gtk_scrolled_window_set_overlay_scrolling(scrolled, FALSE);
  gtk_scrolled_window_set_propagate_natural_width(scrolled, TRUE);
  gtk_scrolled_window_set_max_content_height(scrolled, m_max_text_height);
  gtk_container_add(GTK_CONTAINER(m_scrolled), texts);
  m_texts = texts;
  // Should the toolkit give them another width after all, they are fitted again then.
  g_signal_connect(texts, "size-allocate",
                   G_CALLBACK(+[](GtkWidget*, GdkRectangle* allocation, gpointer self) {
                     static_cast<ConfirmationDialog*>(self)->refit(allocation->width);
                   }),
                   this);
  return m_scrolled;
}

// The texts' width (a command's longest line, within what the screen allows) and the height they
// take at it, measured once they are in the window and have its style: the window's first frame
// has its final layout.
void ConfirmationDialog::size_texts() {
  int width = m_prose_width;
  if (m_command) {
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(m_command, &minimum, &natural);
    width = std::min(m_widest, std::max(width, natural));
  }
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(m_scrolled);
  gtk_scrolled_window_set_min_content_width(scrolled, width);
  gtk_scrolled_window_set_max_content_width(scrolled, width);
  fit_height(width);
}

// One grid row per line of the command: the line's number, dimmed, then its text.
GtkWidget* ConfirmationDialog::build_command(const std::string& command, int widest) {
  const std::vector<std::string> lines = split_lines(command);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), kGutterSpacing);
  const std::string last_number = std::to_string(lines.size());
  const int gutter = monospace_width(grid, last_number);
  const int column = std::max(1, monospace_width(grid, "0"));
  const int text_width = std::max(kMinBodyWidth, widest - gutter - kGutterSpacing);
  const int chars = std::max(1, text_width / column);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    GtkWidget* number = gtk_label_new(std::to_string(i + 1).c_str());
    auto number_attrs = AttrListPtr::adopt(pango_attr_list_new());
    pango_attr_list_insert(number_attrs.get(), pango_attr_family_new("monospace"));
    pango_attr_list_insert(number_attrs.get(), pango_attr_foreground_alpha_new(
                                                   static_cast<guint16>(kGutterAlpha * 65535)));
    gtk_label_set_attributes(GTK_LABEL(number), number_attrs.get());
    gtk_label_set_xalign(GTK_LABEL(number), 1.0f);
    gtk_label_set_yalign(GTK_LABEL(number), 0.0f);
    gtk_widget_set_valign(number, GTK_ALIGN_START);
    gtk_label_set_width_chars(GTK_LABEL(number), static_cast<gint>(last_number.size()));

    GtkWidget* text = gtk_label_new(lines[i].c_str());
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
    gtk_label_set_yalign(GTK_LABEL(text), 0.0f);
    gtk_label_set_max_width_chars(GTK_LABEL(text), chars);
    gtk_widget_set_hexpand(text, TRUE);
    AttrListPtr attrs = unhyphenated();
    pango_attr_list_insert(attrs.get(), pango_attr_family_new("monospace"));
    gtk_label_set_attributes(GTK_LABEL(text), attrs.get());

    gtk_grid_attach(GTK_GRID(grid), number, 0, static_cast<gint>(i), 1, 1);
    gtk_grid_attach(GTK_GRID(grid), text, 1, static_cast<gint>(i), 1, 1);
  }
  return grid;
}

// The text area is as tall as the texts at `width`, at most the room the screen leaves.
void ConfirmationDialog::fit_height(int width) {
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height_for_width(m_texts, width, &minimum, &natural);
  int height = std::min(std::max(minimum, natural), m_max_text_height);
  if (height == m_text_height) return;
  m_text_height = height;
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(m_scrolled), height);
}

// Changing a size while sizes are being handed out is not allowed: the change waits for idle.
void ConfirmationDialog::refit(int width) {
  if (width <= 0 || width == m_fitted_width || m_refit) return;
  m_fitted_width = width;
  m_refit = g_idle_add(
      +[](gpointer d) -> gboolean {
        auto* self = static_cast<ConfirmationDialog*>(d);
        self->m_refit = 0;
        self->fit_height(self->m_fitted_width);
        return G_SOURCE_REMOVE;
      },
      this);
}

GtkWidget* ConfirmationDialog::add_button(GtkWidget* box, const std::string& label,
                                          DialogChoice choice) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  // Only our own press and release handlers answer: "clicked", which accessibility actions and
  // programmatic activation also emit, has no handler.
  g_signal_connect(button, "button-press-event", G_CALLBACK(&on_button_press), this);
  g_signal_connect(button, "button-release-event", G_CALLBACK(&on_button_release), this);
  gtk_container_add(GTK_CONTAINER(box), button);
  m_choices.emplace_back(button, choice);
  return button;
}

void ConfirmationDialog::show() {
  m_moving_focus = true;
  gtk_widget_show_all(m_window);
  gtk_widget_grab_focus(m_default);
  gtk_window_set_focus_visible(GTK_WINDOW(m_window), TRUE);
  m_moving_focus = false;
  gtk_window_present(GTK_WINDOW(m_window));
}

void ConfirmationDialog::answer(DialogChoice choice) {
  if (m_answered) return;
  m_answered = true;
  disarm();
  if (m_window) gtk_widget_hide(m_window);
  auto done = std::move(m_on_answer);
  m_on_answer = nullptr;
  if (done) done(choice);
}

void ConfirmationDialog::arm() {
  m_arm_timer = 0;
  if (m_answered || !m_window || !gtk_widget_get_mapped(m_window) ||
      !gtk_window_is_active(GTK_WINDOW(m_window)))
    return;
  // A key that is down now was pressed before the buttons took input (perhaps in another
  // window, before the focus came here): neither it nor its repeats ever answer.
  for (guint16 code : keys_down(m_window)) m_keys.try_emplace(code, Key{false});
  m_armed = true;
  gtk_widget_set_opacity(m_buttons, 1.0);
}

void ConfirmationDialog::start_delay() {
  if (m_arm_timer) g_source_remove(m_arm_timer);
  m_arm_timer = g_timeout_add(
      kConfirmationArmDelayMs,
      +[](gpointer d) -> gboolean {
        static_cast<ConfirmationDialog*>(d)->arm();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Input on the dialog before its buttons take it: the user is busy with something (clicking
// on, typing into what was under the dialog), so the whole delay starts over.
void ConfirmationDialog::restart_delay(const GdkEvent* event) {
  if (m_armed || m_answered || !m_arm_timer || !is_input_event(event)) return;
  start_delay();
}

void ConfirmationDialog::disarm() {
  m_armed = false;
  if (m_arm_timer) g_source_remove(m_arm_timer);
  m_arm_timer = 0;
  m_pressed = nullptr;
  m_keys.clear();
  if (m_buttons) gtk_widget_set_opacity(m_buttons, kDisarmedOpacity);
}

bool ConfirmationDialog::takes(const GdkEvent* event) const {
  return m_armed && is_input_event(event);
}

// Shown and focused: the buttons take input once the delay has passed; losing the focus
// starts it over.
void ConfirmationDialog::on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<ConfirmationDialog*>(data);
  if (!gtk_window_is_active(GTK_WINDOW(window))) return self->disarm();
  if (self->m_armed || self->m_arm_timer) return;
  self->start_delay();
}

// Keys answer on release, and only when their press was input seen while the buttons took
// input: a key held down before the dialog came, or repeating, never answers it. Keys that a
// client sent do nothing at all, and neither does any key before the buttons take input (a Tab
// typed ahead cannot move the focus to another button).
gboolean ConfirmationDialog::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<ConfirmationDialog*>(data);
  if (event->send_event) return TRUE;
  self->restart_delay(reinterpret_cast<GdkEvent*>(event));
  if (is_answer_key(event->keyval)) {
    self->m_keys.try_emplace(event->hardware_keycode,
                             Key{self->takes(reinterpret_cast<GdkEvent*>(event))});
    return TRUE;
  }
  return self->m_armed ? FALSE : TRUE;
}

gboolean ConfirmationDialog::on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<ConfirmationDialog*>(data);
  if (event->send_event) return TRUE;
  self->restart_delay(reinterpret_cast<GdkEvent*>(event));
  if (!is_answer_key(event->keyval)) return FALSE;
  auto held = self->m_keys.find(event->hardware_keycode);
  if (held == self->m_keys.end()) return TRUE;
  bool counts = held->second.counts && self->takes(reinterpret_cast<GdkEvent*>(event));
  self->m_keys.erase(held);
  if (!counts) return TRUE;
  if (event->keyval == GDK_KEY_Escape) {
    self->answer(DialogChoice::Cancel);
    return TRUE;
  }
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(self->m_window));
  DialogChoice focused = focus ? self->choice_of(focus) : DialogChoice::Closed;
  bool enter = event->keyval != GDK_KEY_space && event->keyval != GDK_KEY_KP_Space;
  if (focused != DialogChoice::Closed) {
    self->answer(focused);
  } else if (enter) {
    self->answer(DialogChoice::Deny);  // the default button
  }
  return TRUE;
}

// A pointer click answers when both its press and its release were input on the same button
// while the buttons took input. Any other press is swallowed: the button neither looks pressed
// nor takes the focus.
gboolean ConfirmationDialog::on_button_press(GtkWidget* button, GdkEventButton* event,
                                             gpointer data) {
  auto* self = static_cast<ConfirmationDialog*>(data);
  if (!self->takes(reinterpret_cast<GdkEvent*>(event))) {
    self->restart_delay(reinterpret_cast<GdkEvent*>(event));
    self->m_pressed = nullptr;
    return TRUE;
  }
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  self->m_pressed = button;
  return FALSE;
}

gboolean ConfirmationDialog::on_button_release(GtkWidget* button, GdkEventButton* event,
                                               gpointer data) {
  auto* self = static_cast<ConfirmationDialog*>(data);
  if (event->send_event) return TRUE;
  self->restart_delay(reinterpret_cast<GdkEvent*>(event));
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  bool counts = self->m_pressed == button && self->takes(reinterpret_cast<GdkEvent*>(event)) &&
                inside(button, event->x_root, event->y_root);
  self->m_pressed = nullptr;
  if (counts) self->answer(self->choice_of(button));
  return FALSE;
}

gboolean ConfirmationDialog::on_window_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<ConfirmationDialog*>(data)->restart_delay(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

// The focus moves between the buttons only by the user's keys or clicks; a move that input did
// not cause (an accessibility request, say) goes back to the default button, so that a later
// Return cannot pick a button the user did not choose.
void ConfirmationDialog::on_set_focus(GtkWindow*, GtkWidget* widget, gpointer data) {
  auto* self = static_cast<ConfirmationDialog*>(data);
  if (self->m_moving_focus || !widget || widget == self->m_default) return;
  if (self->choice_of(widget) == DialogChoice::Closed || handling_input()) return;
  if (self->m_refocus) return;
  self->m_refocus = g_idle_add(
      +[](gpointer d) -> gboolean {
        auto* dialog = static_cast<ConfirmationDialog*>(d);
        dialog->m_refocus = 0;
        dialog->m_moving_focus = true;
        gtk_widget_grab_focus(dialog->m_default);
        dialog->m_moving_focus = false;
        return G_SOURCE_REMOVE;
      },
      self);
}

// Closing the window (its title bar, the window manager) answers Closed, which is no consent.
gboolean ConfirmationDialog::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ConfirmationDialog*>(data)->answer(DialogChoice::Closed);
  return TRUE;
}

void ConfirmationDialog::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<ConfirmationDialog*>(data);
  self->m_window = nullptr;
  self->m_buttons = nullptr;
  self->m_command = nullptr;
  self->answer(DialogChoice::Closed);
}

// ---- the queue -------------------------------------------------------------------------------

ConfirmationQueue::~ConfirmationQueue() {
  if (m_next_source) g_source_remove(m_next_source);
  m_current.reset();
  if (m_current_done) m_current_done(DialogChoice::Closed);
  for (auto& w : m_waiting) w.done(DialogChoice::Closed);
}

void ConfirmationQueue::enqueue(MessageDialog dialog, Done done) {
  m_waiting.push_back(Waiting{std::move(dialog), std::move(done)});
  if (!m_current && !m_next_source) show_next();
}

void ConfirmationQueue::show_next() {
  m_current.reset();
  if (m_waiting.empty()) return;
  ++m_shown;
  Waiting next = std::move(m_waiting.front());
  m_waiting.pop_front();
  m_current_done = std::move(next.done);
  m_current = std::make_unique<ConfirmationDialog>(next.dialog, m_parent ? m_parent() : nullptr,
                                                   [this](DialogChoice c) { finished(c); });
  m_current->show();
}

void ConfirmationQueue::finished(DialogChoice choice) {
  auto done = std::move(m_current_done);
  m_current_done = nullptr;
  if (done) done(choice);
  // The answered dialog is still inside its own event handler: it goes, and the next one
  // comes, once that has returned.
  m_next_source = g_idle_add(
      +[](gpointer q) -> gboolean {
        auto* queue = static_cast<ConfirmationQueue*>(q);
        queue->m_next_source = 0;
        queue->show_next();
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace velmora::platform::gtk
