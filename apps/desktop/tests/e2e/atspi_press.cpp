// Another process of the session pressing a dialog button over the accessibility bus, as a
// hostile program would: finds the showing push button named LABEL in the app whose process id
// is PID and performs its "click" action. Prints what came of it: "done" (the toolkit performed
// the action) or "refused" (the action failed), then the role of the button's window as the bus
// gives it ("done dialog"); or "missing" (no such button).
//   atspi_press PID LABEL
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxDepth = 16;
constexpr int kMaxNodes = 4000;

bool is_showing(AtspiAccessible* node) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
  if (states) g_object_unref(states);
  return showing;
}

bool name_is(AtspiAccessible* node, const char* label) {
  gchar* name = atspi_accessible_get_name(node, nullptr);
  bool same = name && std::strcmp(name, label) == 0;
  g_free(name);
  return same;
}

// Depth first; a returned node carries a reference for the caller.
AtspiAccessible* find_button(AtspiAccessible* node, const char* label, int depth, int& budget) {
  if (--budget < 0 || depth > kMaxDepth) return nullptr;
  AtspiRole role = atspi_accessible_get_role(node, nullptr);
  if (role == ATSPI_ROLE_PUSH_BUTTON && name_is(node, label) && is_showing(node))
    return static_cast<AtspiAccessible*>(g_object_ref(node));
  // The web page's own tree is not where the shell's dialogs live.
  if (role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME) return nullptr;
  gint n = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    AtspiAccessible* found = find_button(child, label, depth + 1, budget);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

AtspiAccessible* find_in_app(int pid, const char* label) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      int budget = kMaxNodes;
      found = find_button(app, label, 0, budget);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// The role name of the window that holds `node` (the ancestor whose parent is the application).
std::string window_role(AtspiAccessible* node) {
  AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(node));
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    AtspiAccessible* parent = atspi_accessible_get_parent(at, nullptr);
    if (!parent) break;
    const bool top = atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_APPLICATION;
    if (top) {
      g_object_unref(parent);
      break;
    }
    g_object_unref(at);
    at = parent;
  }
  gchar* name = atspi_accessible_get_role_name(at, nullptr);
  std::string role = name ? name : "";
  g_free(name);
  g_object_unref(at);
  return role;
}

bool click(AtspiAccessible* button) {
  AtspiAction* action = atspi_accessible_get_action_iface(button);
  if (!action) return false;
  bool done = false;
  gint n = atspi_action_get_n_actions(action, nullptr);
  for (gint i = 0; i < n && !done; ++i) {
    gchar* name = atspi_action_get_action_name(action, i, nullptr);
    if (name && std::strcmp(name, "click") == 0) done = atspi_action_do_action(action, i, nullptr);
    g_free(name);
  }
  g_object_unref(action);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: atspi_press PID LABEL\n");
    return 2;
  }
  if (atspi_init() < 0) {
    std::fprintf(stderr, "atspi_press: no accessibility bus\n");
    return 2;
  }
  AtspiAccessible* button = find_in_app(std::atoi(argv[1]), argv[2]);
  if (!button) {
    std::puts("missing");
    return 0;
  }
  const std::string role = window_role(button);
  std::printf("%s %s\n", click(button) ? "done" : "refused", role.c_str());
  g_object_unref(button);
  return 0;
}
