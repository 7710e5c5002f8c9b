// A small GTK3 app for the accessibility backend's tests: its window is built from a JSON data
// file, so a test knows exactly which elements the backend must report.
//
// Usage: velmora_ax_fixture DATA.json [--app-id ID]
// SIGUSR1 blocks its main loop for a minute: the app hangs, as one busy with a long task does
// (it stays alive, its windows stay up, and nothing it is asked is answered meanwhile).
// Widgets: "button" (label, enabled), "entry" and "password" (name, text), "terminal" (text: a
// text view that screen readers are told is a terminal, as a terminal emulator's is), "label"
// (text; "status": true makes it the label that reports what was pressed or chosen), "grid" (name,
// count, child "label" or "button", prefix). Menus: nested {"title", "enabled", "items"}.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace {

using velmora::json::Value;

struct Fixture {
  Value data;
  GtkWidget* status = nullptr;
};

// A key's text, flag or count, or `fallback` when the key is absent or holds another kind.
std::string text_or(const Value& spec, std::string_view key, std::string fallback) {
  const Value* v = spec.find(key);
  return v && v->is_string() ? v->text() : fallback;
}

bool flag_or(const Value& spec, std::string_view key, bool fallback) {
  const Value* v = spec.find(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

int count_or(const Value& spec, std::string_view key, int fallback) {
  const Value* v = spec.find(key);
  const auto n = v ? v->as_i64() : std::nullopt;
  return n ? static_cast<int>(*n) : fallback;
}

// The items of a list under `key`; none when it is absent.
const std::vector<Value>& items_of(const Value& spec, std::string_view key) {
  static const std::vector<Value> kNone;
  const Value* v = spec.find(key);
  return v && v->is_array() ? v->items() : kNone;
}

Fixture g_fixture;

void set_status(const std::string& text) {
  if (g_fixture.status) gtk_label_set_text(GTK_LABEL(g_fixture.status), text.c_str());
}

void on_button(GtkButton* button, gpointer) {
  set_status(std::string("Status: pressed ") + gtk_button_get_label(button));
}

void on_menu_item(GtkMenuItem* item, gpointer) {
  if (gtk_menu_item_get_submenu(item)) return;
  set_status(std::string("Status: menu ") + gtk_menu_item_get_label(item));
}

void set_accessible_name(GtkWidget* widget, const Value& spec) {
  if (const Value* name = spec.find("name"); name && name->is_string()) {
    atk_object_set_name(gtk_widget_get_accessible(widget), name->text().c_str());
  }
}

GtkWidget* make_menu_item(const Value& spec) {
  GtkWidget* item = gtk_menu_item_new_with_label(text_or(spec, "title", "").c_str());
  gtk_widget_set_sensitive(item, flag_or(spec, "enabled", true));
  if (spec.find("items")) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& child : items_of(spec, "items")) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_menu_item(child));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  }
  g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), nullptr);
  return item;
}

GtkWidget* make_leaf(const std::string& kind, const std::string& text, bool enabled) {
  GtkWidget* widget =
      kind == "button" ? gtk_button_new_with_label(text.c_str()) : gtk_label_new(text.c_str());
  if (kind == "button") g_signal_connect(widget, "clicked", G_CALLBACK(on_button), nullptr);
  gtk_widget_set_sensitive(widget, enabled);
  return widget;
}

GtkWidget* make_widget(const Value& spec) {
  const std::string kind = text_or(spec, "kind", "");
  if (kind == "button" || kind == "label") {
    GtkWidget* widget = make_leaf(kind, text_or(spec, kind == "button" ? "label" : "text", ""),
                                  flag_or(spec, "enabled", true));
    if (flag_or(spec, "status", false)) g_fixture.status = widget;
    set_accessible_name(widget, spec);
    return widget;
  }
  if (kind == "entry" || kind == "password") {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text_or(spec, "text", "").c_str());
    if (kind == "password") gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    set_accessible_name(entry, spec);
    return entry;
  }
  if (kind == "terminal") {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)),
                             text_or(spec, "text", "").c_str(), -1);
    atk_object_set_role(gtk_widget_get_accessible(view), ATK_ROLE_TERMINAL);
    return view;
  }
  if (kind == "volume") {  // two actions, whose localized names differ from their own
    GtkWidget* volume = gtk_volume_button_new();
    set_accessible_name(volume, spec);
    return volume;
  }
  if (kind == "grid") {
    GtkWidget* grid = gtk_grid_new();
    const int count = count_or(spec, "count", 0);
    const int columns = count_or(spec, "columns", 13);
    const std::string child = text_or(spec, "child", "label");
    const std::string prefix = text_or(spec, "prefix", "Cell ");
    for (int i = 0; i < count; ++i) {
      gtk_grid_attach(GTK_GRID(grid), make_leaf(child, prefix + std::to_string(i + 1), true),
                      i % columns, i / columns, 1, 1);
    }
    set_accessible_name(grid, spec);
    return grid;
  }
  std::fprintf(stderr, "fixture: unknown widget kind \"%s\"\n", kind.c_str());
  return gtk_label_new("");
}

void on_activate(GtkApplication* app, gpointer) {
  const Value& data = g_fixture.data;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), text_or(data, "title", "Fixture").c_str());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (data.find("menus")) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& menu : items_of(data, "menus")) {
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_menu_item(menu));
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  for (const auto& widget : items_of(data, "widgets")) {
    gtk_box_pack_start(GTK_BOX(box), make_widget(widget), FALSE, FALSE, 0);
  }
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA.json [--app-id ID]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = velmora::json::parse(text.str());
  if (!parsed) {
    std::fprintf(stderr, "fixture: %s is not valid JSON: %s\n", argv[1],
                 parsed.error().message.c_str());
    return 2;
  }
  g_fixture.data = std::move(parsed).value();
  std::string app_id = "org.velmora.AxFixture";
  if (argc >= 4 && std::string(argv[2]) == "--app-id") app_id = argv[3];
  // Several fixtures may run at once (tests, benchmarks): each is its own instance.
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer) -> gboolean {
        g_usleep(60 * G_USEC_PER_SEC);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  char* args[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
