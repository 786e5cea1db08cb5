// The tray as a status-notifier item, read the way a panel reads it: this test stands in for the
// panel's watcher on the private session bus of scripts/with-xvfb.sh, reads the item's title, icon
// and menu over D-Bus and clicks the menu's entries.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "native_program.hpp"
// After the program's headers: GLib's TRUE and FALSE macros would hide their Win32-shaped names.
#include <gio/gio.h>

using namespace app_e2e;

namespace {

// The introspection data decides which calls GDBus lets through to the handlers below: a method or
// property of this interface that is not declared here is refused before on_call or on_property
// runs.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// A status-notifier watcher with a host: records the items that register.
class FakeWatcher {
 public:
  // Where to reach a registered item: the bus name to send calls to, and the object path under it.
  struct Item {
    std::string bus_name;
    std::string path;
  };

  // Blocks until the thread owns the watcher's name. The thread also sets loop_ before it fulfils
  // the promise, so the destructor finds a valid loop, and the reference to the local promise is
  // used only while this constructor waits.
  FakeWatcher() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    started.wait();
  }
  // Quitting the loop lets run() go on to its clean-up. The join must finish before the members
  // go, because the callbacks use this object through a raw pointer.
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Returns a copy under the lock, since the test thread polls while the watcher's thread may be
  // storing a registration. Empty until an item has registered; a later registration replaces the
  // earlier one.
  std::optional<Item> item() {
    std::lock_guard lock(m_);
    return item_;
  }

 private:
  // Body of the watcher's thread. GDBus delivers callbacks to the context that was the thread's
  // default at registration, so the private context is pushed before the object and the name are
  // set up. The test thread can then block in a synchronous call while this thread still answers
  // the item.
  void run(std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // No setter is needed, as every property in the XML is read-only.
    static const GDBusInterfaceVTable vtable{&FakeWatcher::on_call, &FakeWatcher::on_property, nullptr, {}};
    // The object is exported before the name is requested, so whoever sees the name appear can
    // call the object at once.
    const guint object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                           this, nullptr, nullptr);
    const guint name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                    &FakeWatcher::on_name, nullptr, this, nullptr);
    name_owned_.wait(ready, context);
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Waits (iterating the context) until the name is ours, then lets the test go on.
  struct NameOwned {
    bool owned = false;
    // Iterates by hand because the main loop is not running yet. on_name is dispatched from within
    // these iterations, on this same thread, so the plain bool needs no lock.
    void wait(std::promise<void>& ready, GMainContext* context) {
      while (!owned) g_main_context_iteration(context, TRUE);
      ready.set_value();
    }
  } name_owned_;

  static void on_name(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeWatcher*>(self)->name_owned_.owned = true;
  }

  // Handles both declared methods: an item registration is stored, a host registration is only
  // acknowledged. For example, "/Foo" from sender ":1.5" is stored as {":1.5", "/Foo"}, while
  // "org.foo" is stored as {"org.foo", "/StatusNotifierItem"}.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // The & format borrows the string from params; Item copies it into its own strings before
      // the invocation is completed.
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->m_);
      // The item names its object path (or its bus name, then the path is the standard one).
      self->item_ = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    }
    // Each call needs a reply or the caller would wait for its timeout; a null value sends an
    // empty one.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer) {
    const std::string_view p(property);
    // Answering true tells the program that a panel is there to show its item.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is the list of registered items, which is always answered as empty, even after
    // a registration.
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::optional<Item> item_;
};

// A D-Bus call on the session bus; null on an error.
GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  // Takes over the floating args, so callers don't release them. It waits at most 10 seconds, and
  // a reply of another type than reply_type counts as an error. The caller must unref the result.
  GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            10000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return r;
}

std::string item_property(const FakeWatcher::Item& item, const char* name) {
  GVariant* r = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // Menu is an object path and the title a plain string, so both types are accepted; other types
  // give an empty string. The text is copied before the variant that owns it is released.
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
};

// Lists the visible, labelled entries at the top level of the menu; submenu entries are not
// descended into. An entry without a label, such as a separator, is dropped. A failed call gives
// an empty list.
std::vector<MenuEntry> menu_entries(const std::string& bus_name, const std::string& menu_path) {
  std::vector<MenuEntry> out;
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for all
  // properties. In the reply, child 1 is the root node after the revision number, and child 2 of
  // that node is its array of children.
  GVariant* r = call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child arrives wrapped in a variant, so it is unboxed before its id and properties are
    // read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    // The menu protocol leaves out properties that have their default value, and a failed lookup
    // leaves the variable untouched, so enabled and visible must start as true.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible && !e.label.empty()) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

void click(const std::string& bus_name, const std::string& menu_path, int id) {
  GVariant* r = call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
}

// No panel at start: the tray is state only, said once. A panel comes: the item appears with the
// tooltip as its title, the icon and the menu; its entries do what the tray's menu does.
TEST(TrayIndicator, StateOnlyUntilAHostComesThenTheProgramsMenu) {
  // Declared before the program so that the folder outlives it.
  kestavion_testing::TempDir dir("kv-tray");
  NativeProgram program(dir);
  ASSERT_TRUE(program.ready()) << program.log();
  const std::string absent = "no status-notifier host on the session bus; the tray is state only";
  ASSERT_TRUE(eventually([&] { return occurrences(program.log(), absent) == 1; })) << program.log();

  // Created only after the absence was logged, so the test sees the change from no panel to a
  // panel.
  FakeWatcher watcher;
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << program.log();
  const auto item = *watcher.item();
  EXPECT_NE(program.log().find("tray shown as a status-notifier item"), std::string::npos);
  EXPECT_EQ(item_property(item, "Title"), "Kestavion - Push-to-talk: Ctrl + Win");
  const auto icon = item_property(item, "IconName");
  EXPECT_TRUE(icon.ends_with("kestavion-tray.png") && std::filesystem::exists(icon)) << icon;
  // An exact comparison: any permission for group or others fails it too.
  EXPECT_EQ(std::filesystem::status(icon).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto menu_path = item_property(item, "Menu");
  ASSERT_FALSE(menu_path.empty());

  std::vector<MenuEntry> entries;
  // The predicate stores its last answer in entries, so the checks below use the same layout that
  // satisfied the wait.
  ASSERT_TRUE(eventually([&] { return (entries = menu_entries(item.bus_name, menu_path)).size() == 2; }));
  EXPECT_EQ(entries[0].label, "Einstellungen öffnen");
  EXPECT_EQ(entries[1].label, "Beenden");
  EXPECT_TRUE(entries[0].enabled && entries[1].enabled);

  // "Einstellungen öffnen" brings the hidden main window back.
  program.ctl().value(Json{{"op", "close_request"}, {"label", "main"}});
  // Waiting for the window to be hidden first makes the later visible state proof that the click
  // worked.
  ASSERT_TRUE(eventually([&] { return program.window("main")["visible"] == false; }));
  click(item.bus_name, menu_path, entries[0].id);
  EXPECT_TRUE(eventually([&] { return program.window("main")["visible"] == true; }));
  EXPECT_TRUE(eventually([&] { return program.requested("tray", "menu_event"); }));

  // "Beenden" ends the program with 0.
  click(item.bus_name, menu_path, entries[1].id);
  EXPECT_EQ(program.process().wait_exit(), 0);
  // Counted again at the end: the watcher's arrival and the clicks must not have repeated the
  // message.
  EXPECT_EQ(occurrences(program.log(), absent), 1);
  EXPECT_NE(program.log().find("Beenden via Tray-Menu"), std::string::npos);
}

}  // namespace
