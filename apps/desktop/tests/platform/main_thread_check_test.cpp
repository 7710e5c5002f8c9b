// A toolkit object released off the main thread stops the program at once, naming the type;
// other GLib objects may go anywhere, and the main thread releases anything.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/glib_ptr.hpp"
#include "platform/main_thread.hpp"

namespace velmora::platform {
namespace {

// A plain GObject subtype registered under `name` (the check goes by the type's library prefix).
GType object_type(const char* name) {
  GType known = g_type_from_name(name);
  if (known != 0) return known;
  return g_type_register_static_simple(G_TYPE_OBJECT, name, sizeof(GObjectClass), nullptr,
                                       sizeof(GObject), nullptr, GTypeFlags{});
}

ObjectPtr<GObject> make_object(const char* type_name) {
  return ObjectPtr<GObject>::adopt(G_OBJECT(g_object_new(object_type(type_name), nullptr)));
}

// A subtype of a toolkit type counts as the toolkit's too.
GType derived_type() {
  GType known = g_type_from_name("VelmoraDerivedView");
  if (known != 0) return known;
  return g_type_register_static_simple(object_type("WebKitProbeView"), "VelmoraDerivedView",
                                       sizeof(GObjectClass), nullptr, sizeof(GObject), nullptr,
                                       GTypeFlags{});
}

void release_on_another_thread(ObjectPtr<GObject> object) {
  std::thread([o = std::move(object)]() mutable { o.reset(); }).join();
}

class MainThreadCheck : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MainThreadCheck, ToolkitObjectsReleasedOffTheMainThreadAbortWithTheirTypeName) {
  for (const char* name : {"GtkProbeWidget", "GdkProbeWindow", "WebKitProbeReply",
                           "JSCProbeContext", "AtkProbeObject"}) {
    SCOPED_TRACE(name);
    EXPECT_DEATH(
        {
          mark_main_thread();
          release_on_another_thread(make_object(name));
        },
        std::string(name) + " released off the main thread");
  }
  EXPECT_DEATH(
      {
        mark_main_thread();
        release_on_another_thread(
            ObjectPtr<GObject>::adopt(G_OBJECT(g_object_new(derived_type(), nullptr))));
      },
      "VelmoraDerivedView released off the main thread");
}

TEST_F(MainThreadCheck, OtherObjectsGoAnywhereAndTheMainThreadReleasesAll) {
  mark_main_thread();
  // GIO and D-Bus objects are thread-safe: a task may drop them.
  release_on_another_thread(make_object("GProbeConnection"));
  release_on_another_thread(make_object("AtspiProbeAccessible"));
  // A real GIO object, held as the accessibility backend holds its bus connection.
  release_on_another_thread(ObjectPtr<GObject>::adopt(G_OBJECT(g_memory_input_stream_new())));
  // On the main thread a toolkit object goes quietly.
  make_object("GtkProbeWidget").reset();
  SUCCEED();
}

}  // namespace
}  // namespace velmora::platform
