// The object cache: the interface asks attribute by attribute, but AT-SPI's costly part is the
// round trip. So per app (bus name) the backend keeps an ObjectTree filled by one
// org.a11y.atspi.Cache.GetItems call (role, name, description, states, interfaces and tree
// shape of every object at once). Only extents, action names and text are then asked per
// object, and kept in the same tree. The tree is dropped when create_application is called for
// the app (every window read starts with it), after anything that changes the app (an action,
// a focus or value change), and when it is older than kMaxTreeAge; the next read refills it.
// Objects missing from the app's answer, and apps without the Cache interface, are read one
// call at a time and kept the same way. GTK3 answers index -1 for menu items and child count -1
// for menus: children whose order the tree cannot prove are asked with GetChildren.
#include <algorithm>
#include <cmath>

#include "platform/atspi/backend_impl.hpp"

namespace velmora::atspi {
namespace {
// A tree filled longer ago than this is refilled by the next refresh, even if nothing marked it
// stale.
constexpr auto kMaxTreeAge = std::chrono::seconds(3);
// Longer values are cut here (in characters); readers show far less.
constexpr std::size_t kMaxValueChars = 1024;
// Caps an object's children list, both in the GetChildAtIndex loop and when trimming a GetChildren
// answer.
constexpr std::size_t kMaxChildren = 4096;
// Longer action lists are cut before their names are asked, so one object costs at most this many
// GetName calls.
constexpr std::size_t kMaxActions = 32;
// Siblings whose details are asked together (a read takes the first 60 children).
constexpr std::size_t kPrefetch = 60;

// Maps an interface name to its bit in Node::interfaces; any other name gives 0, so OR-ing it in
// leaves the mask as it was.
std::uint32_t interface_bit(std::string_view name) {
  if (name == ATSPI_DBUS_INTERFACE_ACTION) return IfaceAction;
  if (name == ATSPI_DBUS_INTERFACE_COMPONENT) return IfaceComponent;
  if (name == ATSPI_DBUS_INTERFACE_TEXT) return IfaceText;
  if (name == ATSPI_DBUS_INTERFACE_EDITABLE_TEXT) return IfaceEditableText;
  if (name == ATSPI_DBUS_INTERFACE_VALUE) return IfaceValue;
  return 0;
}

// Whole finite numbers become int64 (3.0 reads as 3), while 2.5, NaN and infinities stay double;
// the ±9.2e18 bounds keep the cast inside int64's range.
ax::AttributeValue number_value(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9.2e18 && v <= 9.2e18) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx) and cuts at the lead byte of
// the character after max_chars, so no character is split. With max 2, "aéb" counts a, then C3,
// skips A9, and at b cuts to "aé".
std::string cut_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Walks GetItems' array of structs in field order: own ref, two unused fields, parent ref, then
// either index and child count or a list of child refs, then interface names, name, role,
// description and states. An entry with any field of the wrong type is skipped whole, so that
// object is later read call by call.
void read_items(const bus::Reply& reply, const std::string& bus_name, ObjectTree& tree) {
  DBusMessageIter it;
  if (!bus::first_argument(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return;
  }
  DBusMessageIter items;
  dbus_message_iter_recurse(&it, &items);
  for (; dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT;
       dbus_message_iter_next(&items)) {
    DBusMessageIter f;
    dbus_message_iter_recurse(&items, &f);
    auto self = bus::read_object_ref(&f);
    if (!self || !dbus_message_iter_next(&f) || !dbus_message_iter_next(&f)) continue;
    auto parent = bus::read_object_ref(&f);
    if (!parent || !dbus_message_iter_next(&f)) continue;
    Node node;
    std::optional<std::vector<std::string>> listed;
    // The newer answer gives the object's index in its parent and its child count; both may be -1,
    // which children_of then cannot prove.
    if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_INT32) {
      dbus_message_iter_get_basic(&f, &node.index);
      if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_INT32)
        continue;
      dbus_message_iter_get_basic(&f, &node.child_count);
    } else if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_ARRAY) {
      // The older answer lists the children themselves, in order.
      listed.emplace();
      DBusMessageIter kids;
      dbus_message_iter_recurse(&f, &kids);
      for (; dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_STRUCT;
           dbus_message_iter_next(&kids)) {
        // Children on another bus name are dropped, as the tree holds one app's paths.
        if (auto kid = bus::read_object_ref(&kids); kid && kid->bus_name == bus_name) {
          listed->push_back(std::move(kid->path));
        }
      }
    } else {
      continue;
    }
    if (!dbus_message_iter_next(&f) || dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_ARRAY)
      continue;
    DBusMessageIter names;
    dbus_message_iter_recurse(&f, &names);
    for (; dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING;
         dbus_message_iter_next(&names)) {
      node.interfaces |= interface_bit(bus::read_string(&names).value_or(""));
    }
    if (!dbus_message_iter_next(&f)) continue;
    auto name = bus::read_string(&f);
    if (!name || !dbus_message_iter_next(&f) ||
        dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_UINT32)
      continue;
    dbus_message_iter_get_basic(&f, &node.role);
    if (!dbus_message_iter_next(&f)) continue;
    auto description = bus::read_string(&f);
    if (!description || !dbus_message_iter_next(&f) ||
        dbus_message_iter_get_arg_type(&f) != DBUS_TYPE_ARRAY)
      continue;
    node.states = bus::read_state_words(&f);
    node.name = std::move(*name);
    node.description = std::move(*description);
    // A known node is complete, so node_of will not read it again call by call.
    node.known = true;
    // A parent is kept only if it is in this app, not the null path and not the object itself. In
    // the index form the child is also appended under that parent in reply order; children_of
    // later orders those paths by index.
    if (parent->bus_name == bus_name && parent->path != ATSPI_DBUS_PATH_NULL &&
        parent->path != self->path) {
      node.parent = parent->path;
      if (!listed) tree.bulk_children[node.parent].push_back(self->path);
    }
    if (listed) {
      // In the older form the children are already in order, so the count is their number.
      node.child_count = static_cast<std::int32_t>(listed->size());
      node.children = std::move(*listed);
    }
    // A later entry for the same path replaces an earlier one.
    tree.nodes[self->path] = std::move(node);
  }
}

// Sends GetName for the action at this index without waiting; the caller finishes it.
bus::Pending send_action_name(const bus::Target& t, std::size_t index) {
  return bus::send(t, ATSPI_DBUS_INTERFACE_ACTION, "GetName", [index](DBusMessageIter* it) {
    dbus_int32_t at = static_cast<dbus_int32_t>(index);
    dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &at);
  });
}

}  // namespace

// Stray messages are drained first, as no call is on its way here. A tree that is filled, not
// stale and younger than kMaxTreeAge is kept. Otherwise it is reset and marked filled before
// GetItems, so a failed call (no Cache interface, a time-out) leaves an empty filled tree that
// node_of fills per object, and GetItems is not retried on each read until the tree ages out.
void AtspiAccessibility::Impl::refresh(const std::string& bus_name, int timeout_ms) {
  drain_all();
  if (!a11y()) return;
  ObjectTree& tree = trees[bus_name];
  if (tree.filled && !tree.stale && Clock::now() - tree.filled_at < kMaxTreeAge) return;
  // Resetting also drops every extents, action and value answer kept in the old tree.
  tree = ObjectTree{};
  tree.filled = true;
  tree.filled_at = Clock::now();
  static const std::string kCachePath = "/org/a11y/atspi/cache";
  auto reply =
      bus::call(target(bus_name, kCachePath, timeout_ms), ATSPI_DBUS_INTERFACE_CACHE, "GetItems");
  if (reply.ok()) read_items(reply, bus_name, tree);
}

// Reads one object by separate calls. Only a failed GetRole makes it fail; the other fields fall
// back to an empty name, no states and no interface bits.
bool AtspiAccessibility::Impl::fill(const bus::Target& t, Node& node) {
  auto role = bus::reply_u32(bus::call(t, kAccessible, "GetRole"));
  if (!role) return false;
  node.role = *role;
  node.name = bus::reply_string(bus::get_property(t, kAccessible, "Name")).value_or("");
  node.description =
      bus::reply_string(bus::get_property(t, kAccessible, "Description")).value_or("");
  node.states = bus::reply_states(bus::call(t, kAccessible, "GetState")).value_or(0);
  for (const auto& name : bus::reply_strings(bus::call(t, kAccessible, "GetInterfaces"))
                              .value_or(std::vector<std::string>{})) {
    node.interfaces |= interface_bit(name);
  }
  if (auto parent = bus::reply_object_ref(bus::get_property(t, kAccessible, "Parent"));
      parent && parent->bus_name == *t.bus_name && parent->path != ATSPI_DBUS_PATH_NULL) {
    node.parent = parent->path;
  }
  node.known = true;
  return true;
}

// The lookup inserts an empty node; if it cannot be filled it is erased again, so a failed read
// leaves no blank entry and is retried on the next lookup.
Node* AtspiAccessibility::Impl::node_of(const std::string& bus_name, const std::string& path,
                                        int timeout_ms) {
  if (!a11y()) return nullptr;
  ObjectTree& tree = trees[bus_name];
  Node& node = tree.nodes[path];
  if (!node.known && !fill(target(bus_name, path, timeout_ms), node)) {
    tree.nodes.erase(path);
    return nullptr;
  }
  return &node;
}

Node* AtspiAccessibility::Impl::node_of(const AtspiElement& el) {
  return node_of(el.bus_name(), el.path(), el.timeout_ms());
}

// Every element read starts by refreshing its app's tree.
void AtspiAccessibility::Impl::begin(const AtspiElement& el) {
  refresh(el.bus_name(), el.timeout_ms());
}

// Answers ATSPI_ROLE_INVALID when no parent is recorded or the parent cannot be read.
std::uint32_t AtspiAccessibility::Impl::parent_role(const std::string& bus_name, const Node& node,
                                                    int timeout_ms) {
  if (node.parent.empty()) return ATSPI_ROLE_INVALID;
  std::string parent = node.parent;  // node_of may rehash the tree
  const Node* p = node_of(bus_name, parent, timeout_ms);
  return p ? p->role : std::uint32_t{ATSPI_ROLE_INVALID};
}

// Children come from, in order: the node's own list; bulk_children when their order is proven;
// GetChildren; and, for apps without GetChildren, ChildCount plus GetChildAtIndex per index. Other
// errors answer none and keep nothing, so the next call asks again.
std::optional<std::vector<std::string>> AtspiAccessibility::Impl::children_of(
    const std::string& bus_name, const std::string& path, int timeout_ms) {
  Node* node = node_of(bus_name, path, timeout_ms);
  if (!node) return std::nullopt;
  if (node->children) return node->children;
  ObjectTree& tree = trees[bus_name];
  if (node->child_count >= 0) {
    auto found = tree.bulk_children.find(path);
    const std::size_t count = static_cast<std::size_t>(node->child_count);
    const std::size_t have = found == tree.bulk_children.end() ? 0 : found->second.size();
    // The order counts as proven only when every listed child has an index in [0, count) and no
    // slot is taken twice. Count 3 with indexes 0, 2, 1 fills all slots, while GTK3's -1 or a
    // repeated index falls through to GetChildren.
    if (have == count) {
      std::vector<std::string> ordered(count);
      bool proven = true;
      for (std::size_t i = 0; i < have && proven; ++i) {
        const Node& kid = tree.nodes[found->second[i]];
        if (kid.index < 0 || static_cast<std::size_t>(kid.index) >= count ||
            !ordered[kid.index].empty()) {
          proven = false;
        } else {
          ordered[kid.index] = found->second[i];
        }
      }
      if (proven) return node->children = std::move(ordered);
    }
  }
  auto t = target(bus_name, path, timeout_ms);
  auto reply = bus::call(t, kAccessible, "GetChildren");
  std::vector<std::string> kids;
  if (auto refs = bus::reply_object_refs(reply)) {
    for (auto& ref : *refs) {
      if (ref.bus_name == bus_name && ref.path != ATSPI_DBUS_PATH_NULL) {
        kids.push_back(std::move(ref.path));
      }
    }
  } else if (reply.no_such_method()) {
    auto count = bus::reply_i32(bus::get_property(t, kAccessible, "ChildCount"));
    if (!count) return std::nullopt;
    // A negative count gives no children; a count above kMaxChildren stops at the cap.
    for (std::int32_t i = 0; i < *count && static_cast<std::size_t>(i) < kMaxChildren; ++i) {
      auto ref = bus::reply_object_ref(
          bus::call(t, kAccessible, "GetChildAtIndex", [&](DBusMessageIter* it) {
            dbus_int32_t index = i;
            dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &index);
          }));
      if (ref && ref->bus_name == bus_name && ref->path != ATSPI_DBUS_PATH_NULL) {
        kids.push_back(std::move(ref->path));
      }
    }
  } else {
    return std::nullopt;
  }
  if (kids.size() > kMaxChildren) kids.resize(kMaxChildren);
  // The node is looked up again after the calls rather than through the earlier pointer; if it is
  // gone, nothing is kept.
  node = node_of(bus_name, path, timeout_ms);
  if (!node) return std::nullopt;
  return node->children = std::move(kids);
}

// Details are asked on first use only; ask_details sets the asked flag even when the answer
// failed, so a failure is not asked again until the tree is refilled.
const std::optional<std::array<std::int32_t, 4>>& AtspiAccessibility::Impl::extents(
    const AtspiElement& el, Node& node) {
  if (!node.extents_asked) ask_details(el, node);
  return node.extents;
}

const std::optional<std::vector<std::string>>& AtspiAccessibility::Impl::actions(
    const AtspiElement& el, Node& node) {
  if (!node.actions_asked) ask_details(el, node);
  return node.actions;
}

const ax::AttributeValue& AtspiAccessibility::Impl::value(const AtspiElement& el, Node& node) {
  if (!node.value_asked) ask_details(el, node);
  return node.value;
}

// The batch is the element, then up to 59 of its following siblings in the parent's kept order.
// Siblings that are not yet known are skipped, as their interfaces are unknown. Without a kept
// parent, children list or the element in it, the batch is the element alone.
std::vector<std::pair<std::string, Node*>> AtspiAccessibility::Impl::batch_from(
    const AtspiElement& el, Node& node) {
  std::vector<std::pair<std::string, Node*>> batch;
  batch.emplace_back(el.path(), &node);
  if (node.parent.empty()) return batch;
  ObjectTree& tree = trees[el.bus_name()];
  auto parent = tree.nodes.find(node.parent);
  if (parent == tree.nodes.end() || !parent->second.children) return batch;
  const auto& kids = *parent->second.children;
  auto at = std::find(kids.begin(), kids.end(), el.path());
  if (at == kids.end()) return batch;
  for (++at; at != kids.end() && batch.size() < kPrefetch; ++at) {
    auto kid = tree.nodes.find(*at);
    if (kid != tree.nodes.end() && kid->second.known) batch.emplace_back(*at, &kid->second);
  }
  return batch;
}

// Every call for the batch is sent before any is waited for, so a batch costs about one round trip
// rather than one per object. A second pass finishes them in batch order and sends the remaining
// GetName calls. A third waits for those and replaces names.
void AtspiAccessibility::Impl::ask_details(const AtspiElement& el, Node& node) {
  struct Asked {
    Node* node;
    // The first action's name goes with the list: most elements that have actions have one, and
    // asking it at once saves the batch a second round trip.
    bus::Pending extents, actions, first_name, value;
    bool number = false;
    std::vector<bus::Pending> names;
  };
  auto batch = batch_from(el, node);
  std::vector<Asked> asked;
  asked.reserve(batch.size());
  for (auto& [path, n] : batch) {
    Asked a{n, {}, {}, {}, {}, false, {}};
    auto t = target(el.bus_name(), path, el.timeout_ms());
    // Objects without Component get no extents call; the second pass still marks them asked.
    if (!n->extents_asked && (n->interfaces & IfaceComponent)) {
      a.extents =
          bus::send(t, ATSPI_DBUS_INTERFACE_COMPONENT, "GetExtents", [](DBusMessageIter* it) {
            dbus_uint32_t coords = ATSPI_COORD_TYPE_SCREEN;
            dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &coords);
          });
    }
    if (!n->actions_asked && (n->interfaces & IfaceAction)) {
      a.actions = bus::send(t, ATSPI_DBUS_INTERFACE_ACTION, "GetActions");
      a.first_name = send_action_name(t, 0);
    }
    // A password's text and a terminal's screen are never asked: they must not leave the app.
    if (!n->value_asked && n->role != ATSPI_ROLE_PASSWORD_TEXT && n->role != ATSPI_ROLE_TERMINAL) {
      // Text wins over Value; start 0 and end -1 ask for the whole text, cut to kMaxValueChars
      // when read.
      if (n->interfaces & IfaceText) {
        a.value = bus::send(t, ATSPI_DBUS_INTERFACE_TEXT, "GetText", [](DBusMessageIter* it) {
          dbus_int32_t start = 0, end = -1;
          dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &start);
          dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &end);
        });
      } else if (n->interfaces & IfaceValue) {
        a.number = true;
        // Properties.Get is sent directly, because get_property waits for its answer; number tells
        // the second pass to read a double.
        a.value = bus::send(t, "org.freedesktop.DBus.Properties", "Get", [](DBusMessageIter* it) {
          const char* interface = ATSPI_DBUS_INTERFACE_VALUE;
          const char* property = "CurrentValue";
          dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &interface);
          dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &property);
        });
      }
    }
    asked.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Asked& a = asked[i];
    Node& n = *a.node;
    if (!n.extents_asked) {
      n.extents_asked = true;
      if (a.extents.call) n.extents = bus::reply_extents(bus::finish(a.extents));
    }
    if (!n.actions_asked) {
      // No Action interface gives an empty list, not none.
      if (!(n.interfaces & IfaceAction)) {
        n.actions_asked = true;
        n.actions.emplace();
      } else if (a.actions.call) {
        n.actions = bus::reply_action_names(bus::finish(a.actions));
        if (n.actions && n.actions->size() > kMaxActions) n.actions->resize(kMaxActions);
        auto t = target(el.bus_name(), batch[i].first, el.timeout_ms());
        // The early GetName answer serves index 0 only when the list is not empty; indexes 1 and
        // up are sent now, all on their way before the third pass waits.
        if (n.actions && !n.actions->empty()) a.names.push_back(std::move(a.first_name));
        for (std::size_t k = 1; n.actions && k < n.actions->size(); ++k) {
          a.names.push_back(send_action_name(t, k));
        }
      }
    }
    if (!n.value_asked) {
      n.value_asked = true;
      if (a.value.call) {
        auto reply = bus::finish(a.value);
        if (a.number) {
          if (auto v = bus::reply_double(reply)) n.value = number_value(*v);
        } else if (auto text = bus::reply_string(reply)) {
          n.value = cut_chars(std::move(*text), kMaxValueChars);
        }
      }
    }
  }
  // GetActions answers localized names ("Click", or "Klicken"); the names to match are the
  // untranslated ones ("click").
  for (Asked& a : asked) {
    Node& n = *a.node;
    if (a.names.empty()) bus::finish(a.first_name);  // no action after all: drop its answer
    if (n.actions_asked) continue;
    n.actions_asked = true;
    // Names replace entries by position; a failed or empty GetName keeps the localized entry from
    // GetActions.
    for (std::size_t k = 0; k < a.names.size() && n.actions; ++k) {
      auto name = bus::reply_string(bus::finish(a.names[k]));
      if (name && !name->empty()) (*n.actions)[k] = std::move(*name);
    }
  }
}

// Only marks the tree stale; its contents stay until the next refresh replaces them. An app
// without a tree is left alone.
void AtspiAccessibility::Impl::mark_changed(const std::string& bus_name) {
  auto found = trees.find(bus_name);
  if (found != trees.end()) found->second.stale = true;
}

}  // namespace velmora::atspi
