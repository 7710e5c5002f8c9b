/* Two plain libatspi walks of an app's front window, as baselines for the backend's read. Both
 * read, per element: role, name, description, states, screen extents, action names (the
 * untranslated ones), text, and the first 60 children, depth first.
 *
 *   per-node: every fact asked of each element with libatspi's own calls.
 *   bulk:     org.a11y.atspi.Cache.GetItems once (role, name, description, states, interfaces,
 *             tree shape), then only extents, action names and text per element; children whose
 *             order the answer cannot prove are asked with GetChildren.
 *
 * Usage: raw_walks per-node|bulk PID RUNS   -> prints "nodes=N ms=M" per run. */
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Caps the children visited per element in both walks: only the first 60 are walked, however many
   an element reports. */
#define MAX_CHILDREN 60
/* Capacity of the items array allocated in get_items; cache entries beyond it are left unread, and
   their elements fall back to per-element calls in walk_bulk. */
#define MAX_NODES 100000

/* Monotonic milliseconds, so a run's duration is unaffected by changes to the wall clock. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* Every value read is added here; being volatile, the additions cannot be dropped, so the reads
   that feed them stay in the measured work. */
static volatile size_t sink;

/* ---- per-node walk ---- */

static int walk_per_node(AtspiAccessible* acc, int depth) {
  /* One error slot is reused for every call and cleared after each, because GLib calls expect an
     unset error slot to write into. */
  GError* error = NULL;
  int nodes = 1;
  AtspiRole role = atspi_accessible_get_role(acc, &error);
  g_clear_error(&error);
  gchar* name = atspi_accessible_get_name(acc, &error);
  g_clear_error(&error);
  gchar* description = atspi_accessible_get_description(acc, &error);
  g_clear_error(&error);
  AtspiStateSet* states = atspi_accessible_get_state_set(acc);
  sink += role + (name ? strlen(name) : 0) + (description ? strlen(description) : 0);
  g_free(name);
  g_free(description);
  if (states) g_object_unref(states);

  /* Extents are asked only of elements that expose the component interface; the interface object
     is released after use. */
  AtspiComponent* component = atspi_accessible_get_component_iface(acc);
  if (component) {
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    g_clear_error(&error);
    if (rect) sink += rect->x + rect->width;
    g_free(rect);
    g_object_unref(component);
  }
  AtspiAction* action = atspi_accessible_get_action_iface(acc);
  if (action) {
    gint n = atspi_action_get_n_actions(action, &error);
    g_clear_error(&error);
    for (gint i = 0; i < n; ++i) {
      gchar* action_name = atspi_action_get_action_name(action, i, &error);
      g_clear_error(&error);
      if (action_name) sink += strlen(action_name);
      g_free(action_name);
    }
    g_object_unref(action);
  }
  /* Password fields are never asked for their text. */
  if (role != ATSPI_ROLE_PASSWORD_TEXT) {
    AtspiText* text = atspi_accessible_get_text_iface(acc);
    if (text) {
      /* Offsets 0 to -1 ask for the whole text. */
      gchar* content = atspi_text_get_text(text, 0, -1, &error);
      g_clear_error(&error);
      if (content) sink += strlen(content);
      g_free(content);
      g_object_unref(text);
    }
  }
  /* Elements at depth 50 are counted but their children are not walked, so at most 51 levels are
     visited. */
  if (depth < 50) {
    gint count = atspi_accessible_get_child_count(acc, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count && i < MAX_CHILDREN; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &error);
      g_clear_error(&error);
      /* A child that could not be fetched is skipped and not counted. */
      if (!child) continue;
      nodes += walk_per_node(child, depth + 1);
      g_object_unref(child);
    }
  }
  return nodes;
}

/* ---- bulk walk over D-Bus ---- */

typedef struct {
  /* Owned copies of the element's object path and its parent's path, freed in free_bulk. */
  char* path;
  char* parent;
  /* Position among the parent's children and the child count, as the cache reports them;
     children_of trusts them only when they agree. */
  int index;
  int child_count;
  unsigned role;
  unsigned interfaces; /* 1 component, 2 action, 4 text */
} Item;

/* Per-run state of the bulk walk: the connection and bus name to call, and the items parsed from
   one GetItems answer. */
typedef struct {
  DBusConnection* bus;
  const char* name;
  Item* items;
  size_t count;
  /* Keys point at each item's own path string, so the table frees no keys and must be freed before
     the items. */
  GHashTable* by_path;  /* path -> Item* */
  /* Keys are the items' parent strings; each value array holds children in the order the answer
     lists them, not by index, and is freed with the table. */
  GHashTable* children; /* parent path -> GPtrArray of Item* */
} Bulk;

/* Sends one blocking method call with a 1500 ms time-out and returns the reply, or NULL on
   failure; the caller owns the reply. Passing DBUS_TYPE_INVALID as first_type sends no arguments. */
static DBusMessage* call(Bulk* b, const char* path, const char* iface, const char* method,
                         int first_type, ...) {
  DBusMessage* m = dbus_message_new_method_call(b->name, path, iface, method);
  if (first_type != DBUS_TYPE_INVALID) {
    va_list args;
    va_start(args, first_type);
    dbus_message_append_args_valist(m, first_type, args);
    va_end(args);
  }
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(b->bus, m, 1500, NULL);
  dbus_message_unref(m);
  return reply;
}

/* An object reference is a struct of bus name and object path; the name is skipped and the path
   returned. The path points into the message and lives only as long as it. */
static void read_ref(DBusMessageIter* it, const char** path) {
  DBusMessageIter s;
  const char* name;
  dbus_message_iter_recurse(it, &s);
  dbus_message_iter_get_basic(&s, &name);
  dbus_message_iter_next(&s);
  dbus_message_iter_get_basic(&s, path);
}

/* Parses each cached element in answer order: its own reference, one skipped field, the parent
   reference, index, child count, interface names, name, role and description; later fields are not
   read. */
static DBusMessage* get_items(Bulk* b) {
  DBusMessage* reply =
      call(b, "/org/a11y/atspi/cache", ATSPI_DBUS_INTERFACE_CACHE, "GetItems", DBUS_TYPE_INVALID);
  if (!reply) return NULL;
  DBusMessageIter it, arr;
  dbus_message_iter_init(reply, &it);
  dbus_message_iter_recurse(&it, &arr);
  /* calloc zeroes every item, so the interface bits start at 0 before the flags are or-ed in. */
  b->items = calloc(MAX_NODES, sizeof(Item));
  b->by_path = g_hash_table_new(g_str_hash, g_str_equal);
  b->children =
      g_hash_table_new_full(g_str_hash, g_str_equal, NULL, (GDestroyNotify)g_ptr_array_unref);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT && b->count < MAX_NODES) {
    DBusMessageIter f, ifaces;
    const char *self, *parent, *name, *description, *iface;
    /* The slot is claimed before its fields are read, so count also covers a struct that is only
       partly filled. */
    Item* item = &b->items[b->count++];
    dbus_message_iter_recurse(&arr, &f);
    read_ref(&f, &self);
    dbus_message_iter_next(&f);
    dbus_message_iter_next(&f);
    read_ref(&f, &parent);
    dbus_message_iter_next(&f);
    dbus_message_iter_get_basic(&f, &item->index);
    dbus_message_iter_next(&f);
    dbus_message_iter_get_basic(&f, &item->child_count);
    dbus_message_iter_next(&f);
    dbus_message_iter_recurse(&f, &ifaces);
    while (dbus_message_iter_get_arg_type(&ifaces) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&ifaces, &iface);
      if (!strcmp(iface, ATSPI_DBUS_INTERFACE_COMPONENT)) item->interfaces |= 1;
      if (!strcmp(iface, ATSPI_DBUS_INTERFACE_ACTION)) item->interfaces |= 2;
      if (!strcmp(iface, ATSPI_DBUS_INTERFACE_TEXT)) item->interfaces |= 4;
      dbus_message_iter_next(&ifaces);
    }
    dbus_message_iter_next(&f);
    dbus_message_iter_get_basic(&f, &name);
    dbus_message_iter_next(&f);
    dbus_message_iter_get_basic(&f, &item->role);
    dbus_message_iter_next(&f);
    dbus_message_iter_get_basic(&f, &description);
    sink += strlen(name) + strlen(description);
    item->path = g_strdup(self);
    item->parent = g_strdup(parent);
    g_hash_table_insert(b->by_path, item->path, item);
    /* Children are grouped under their parent's path; the first child seen for a parent creates
       its array. */
    GPtrArray* kids = g_hash_table_lookup(b->children, item->parent);
    if (!kids) {
      kids = g_ptr_array_new();
      g_hash_table_insert(b->children, item->parent, kids);
    }
    g_ptr_array_add(kids, item);
    dbus_message_iter_next(&arr);
  }
  return reply;
}

/* Children in order: from the bulk answer when every index is known, else GetChildren. */
static GPtrArray* children_of(Bulk* b, const char* path, const Item* item) {
  /* Each entry is an owned copy of a child path, freed with the array. */
  GPtrArray* out = g_ptr_array_new_with_free_func(g_free);
  GPtrArray* kids = g_hash_table_lookup(b->children, path);
  /* The cached children are used only when their number equals the reported child count. Each goes
     into the slot its index names: indices 2, 0, 1 of three children fill slots 2, 0, 1. An index
     out of range or a slot already taken makes the order unproven. */
  if (item && item->child_count >= 0 && kids && (int)kids->len == item->child_count) {
    /* Growing the array fills the new slots with NULL, which is how a taken slot is detected. */
    g_ptr_array_set_size(out, kids->len);
    int proven = 1;
    for (guint i = 0; i < kids->len; ++i) {
      Item* kid = g_ptr_array_index(kids, i);
      if (kid->index < 0 || kid->index >= (int)kids->len || out->pdata[kid->index]) {
        proven = 0;
        break;
      }
      out->pdata[kid->index] = g_strdup(kid->path);
    }
    if (proven) return out;
    /* Shrinking frees the copies already placed, before the children are asked for directly. */
    g_ptr_array_set_size(out, 0);
  } else if (item && item->child_count == 0) {
    return out;
  }
  /* Reached for elements missing from the cache and for unproven orders. */
  DBusMessage* reply =
      call(b, path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren", DBUS_TYPE_INVALID);
  /* A failed call yields no children, so the element is counted as a leaf. */
  if (!reply) return out;
  DBusMessageIter it, arr;
  dbus_message_iter_init(reply, &it);
  dbus_message_iter_recurse(&it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    const char* kid;
    read_ref(&arr, &kid);
    g_ptr_array_add(out, g_strdup(kid));
    dbus_message_iter_next(&arr);
  }
  /* Paths were copied before the reply is released, since read_ref's pointers point into it. */
  dbus_message_unref(reply);
  return out;
}

static int walk_bulk(Bulk* b, const char* path, int depth) {
  const Item* item = g_hash_table_lookup(b->by_path, path);
  /* An element the cache did not list is treated as having all three interfaces (1 | 2 | 4), so
     each is asked. */
  unsigned ifaces = item ? item->interfaces : 7;
  if (ifaces & 1) {
    dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
    /* Only the round trip is measured; the extents in the reply are not read. */
    DBusMessage* r = call(b, path, ATSPI_DBUS_INTERFACE_COMPONENT, "GetExtents", DBUS_TYPE_UINT32,
                          &screen, DBUS_TYPE_INVALID);
    if (r) dbus_message_unref(r);
  }
  if (ifaces & 2) {
    /* Action names cost one call to count the actions plus one GetName per action: three actions
       make four calls. */
    DBusMessage* r = call(b, path, ATSPI_DBUS_INTERFACE_ACTION, "GetActions", DBUS_TYPE_INVALID);
    if (r) {
      DBusMessageIter it, arr;
      dbus_int32_t n = 0;
      dbus_message_iter_init(r, &it);
      dbus_message_iter_recurse(&it, &arr);
      while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
        ++n;
        dbus_message_iter_next(&arr);
      }
      dbus_message_unref(r);
      for (dbus_int32_t i = 0; i < n; ++i) {
        DBusMessage* name = call(b, path, ATSPI_DBUS_INTERFACE_ACTION, "GetName", DBUS_TYPE_INT32,
                                 &i, DBUS_TYPE_INVALID);
        if (name) dbus_message_unref(name);
      }
    }
  }
  /* Text is read unless the cache says the element is a password field; elements absent from the
     cache are always asked. */
  if ((ifaces & 4) && (!item || item->role != ATSPI_ROLE_PASSWORD_TEXT)) {
    dbus_int32_t start = 0, end = -1;
    DBusMessage* r = call(b, path, ATSPI_DBUS_INTERFACE_TEXT, "GetText", DBUS_TYPE_INT32, &start,
                          DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
    if (r) dbus_message_unref(r);
  }
  int nodes = 1;
  if (depth < 50) {
    /* Child paths passed to the recursion stay valid until the array is released after the loop. */
    GPtrArray* kids = children_of(b, path, item);
    for (guint i = 0; i < kids->len && i < MAX_CHILDREN; ++i) {
      nodes += walk_bulk(b, g_ptr_array_index(kids, i), depth + 1);
    }
    g_ptr_array_unref(kids);
  }
  return nodes;
}

/* Frees the path copies, the item array and both tables. Zeroing the struct leaves count at 0 and
   every pointer NULL, so a second call frees nothing. */
static void free_bulk(Bulk* b) {
  for (size_t i = 0; i < b->count; ++i) {
    g_free(b->items[i].path);
    g_free(b->items[i].parent);
  }
  free(b->items);
  if (b->by_path) g_hash_table_unref(b->by_path);
  if (b->children) g_hash_table_unref(b->children);
  memset(b, 0, sizeof(*b));
}

/* ---- finding the app and its window ---- */

static AtspiAccessible* app_of(int pid) {
  /* Searches the desktop's applications for the first whose process id matches; every other
     reference is released and the caller owns the one returned. */
  AtspiAccessible* desktop = atspi_get_desktop(0);
  gint count = atspi_accessible_get_child_count(desktop, NULL);
  AtspiAccessible* found = NULL;
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, NULL);
    if (app && (int)atspi_accessible_get_process_id(app, NULL) == pid) {
      found = app;
    } else if (app) {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

/* Prefers a child in the active state; otherwise the first child fetched. Every other reference is
   dropped, and NULL means the app has no child that could be fetched. */
static AtspiAccessible* window_of(AtspiAccessible* app) {
  gint count = atspi_accessible_get_child_count(app, NULL);
  AtspiAccessible* first = NULL;
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* w = atspi_accessible_get_child_at_index(app, i, NULL);
    if (!w) continue;
    AtspiStateSet* states = atspi_accessible_get_state_set(w);
    gboolean active = states && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
    if (states) g_object_unref(states);
    if (active) {
      if (first) g_object_unref(first);
      return w;
    }
    if (!first) {
      first = w;
    } else {
      g_object_unref(w);
    }
  }
  return first;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s per-node|bulk PID RUNS\n", argv[0]);
    return 2;
  }
  /* Any first argument other than "bulk" selects the per-node walk. */
  const int bulk = strcmp(argv[1], "bulk") == 0;
  const int pid = atoi(argv[2]);
  const int runs = atoi(argv[3]);
  atspi_init();
  AtspiAccessible* app = app_of(pid);
  if (!app) {
    fprintf(stderr, "no app with pid %d on the accessibility bus\n", pid);
    return 1;
  }
  for (int run = 0; run < runs; ++run) {
    const double start = now_ms();
    int nodes = 0;
    /* The window is looked up inside each run, so finding it is part of the measured time. */
    AtspiAccessible* window = window_of(app);
    if (!window) return 1;
    if (bulk) {
      Bulk b = {0};
      /* With VELMORA_VIA_DAEMON set, calls go through the accessibility bus; otherwise they use
         the app's own connection held by libatspi. */
      b.bus = getenv("VELMORA_VIA_DAEMON") ? atspi_get_a11y_bus() : app->parent.app->bus;
      b.name = app->parent.app->bus_name;
      DBusMessage* items = get_items(&b);
      /* The walk starts at the window's object path; the GetItems reply is released only after it,
         and the items hold their own path copies. */
      nodes = walk_bulk(&b, window->parent.path, 0);
      if (items) dbus_message_unref(items);
      free_bulk(&b);
    } else {
      nodes = walk_per_node(window, 0);
    }
    g_object_unref(window);
    /* The time covers the window lookup and, in bulk mode, the GetItems call as well as the walk. */
    printf("nodes=%d ms=%.1f\n", nodes, now_ms() - start);
  }
  g_object_unref(app);
  return 0;
}
