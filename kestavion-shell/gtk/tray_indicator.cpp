/*
 * Keeps a tray item on the desktop in step with the tray model it was last given. Two inputs drive
 * it: a new model, and the news that the status-notifier watcher came or went on the session bus.
 * The item is built when both a model and a host are there, whichever comes second, and later
 * models update it in place. Chosen menu entries go straight to the presenter by their id.
 */
#include "tray_indicator.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace kestavion_shell::gtk {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemId = "kestavion";
constexpr const char* kIdKey = "kv-item-id";

void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<TrayIndicator*>(data)->host_changed(true);
}

void on_vanished(GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayIndicator*>(data)->host_changed(false); }

void on_item(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id) static_cast<GtkPresenter*>(data)->tray_chosen(id);
}

// The icon as a PNG file in the runtime folder (status-notifier items name their icon by path),
// 0600 like every file of the program, replaced atomically.
std::optional<std::string> icon_file(const std::filesystem::path& dir, const Icon& icon) {
  GdkPixbuf* pb = pixbuf_of(icon);
  if (!pb) return std::nullopt;
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pb);
  const auto path = (dir / "kestavion-tray.png").string();
  // Written only when the encoding succeeded; either failure gives nullopt, and update() then
  // leaves the item's icon as it is.
  const bool saved = encoded && g_file_set_contents_full(path.c_str(), png, static_cast<gssize>(size),
                                                         G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
  g_free(png);
  if (!saved) return std::nullopt;
  return path;
}

}  // namespace

TrayIndicator::TrayIndicator(GtkPresenter& presenter) : presenter_(presenter) {}

TrayIndicator::~TrayIndicator() {
  // Ends the watch first, as its callbacks hold a plain pointer to this object.
  if (watch_) g_bus_unwatch_name(watch_);
  remove();
}

void TrayIndicator::set(std::optional<NativeTray> tray) {
  model_ = std::move(tray);
  if (!model_) {
    remove();
    return;
  }
  // Watching starts with the first model and goes on after the tray is taken away, so a later
  // model finds host_ up to date and can be built at once.
  if (!watch_) {
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                              this, nullptr);
    return;  // built once the watcher answers
  }
  if (indicator_) update();
  else if (host_) build();
}

void TrayIndicator::host_changed(bool present) {
  host_ = present;
  // An item that exists is kept when the host goes: indicator_ stays set, so its return builds no
  // second one, and no absence is logged.
  if (present && model_ && !indicator_) {
    presenter_.log(PresenterLogLevel::Info, "tray shown as a status-notifier item");
    build();
  } else if (!present && !indicator_ && !said_absent_) {
    said_absent_ = true;
    presenter_.log(PresenterLogLevel::Info, "no status-notifier host on the session bus; the tray is state only");
  }
}

void TrayIndicator::build() {
  indicator_ = app_indicator_new(kItemId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  update();
  // Made active last, so the item already has its title and menu when it appears.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// Needs both model_ and indicator_, which the callers ensure. The menu is built anew each time
// instead of being compared with the old one.
void TrayIndicator::update() {
  const auto& m = *model_;
  if (m.icon) {
    if (auto path = icon_file(presenter_.options().runtime_dir, *m.icon)) {
      app_indicator_set_icon_full(indicator_, path->c_str(), m.tooltip.c_str());
    }
  }
  app_indicator_set_title(indicator_, m.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : m.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The entry owns a copy of the id, freed along with it, so on_item does not depend on a model
    // that set() may have replaced.
    g_object_set_data_full(G_OBJECT(entry), kIdKey, g_strdup(item.id.c_str()), g_free);
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), &presenter_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The old menu goes only after the indicator has taken the new one, so it is never left pointing
  // at a destroyed menu.
  if (menu_) gtk_widget_destroy(menu_);
  menu_ = menu;
}

// Does nothing when no item was built, so set() and the destructor may call it in any state. The
// watch and host_ stay untouched.
void TrayIndicator::remove() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
  if (menu_) gtk_widget_destroy(menu_);
  menu_ = nullptr;
}

}  // namespace kestavion_shell::gtk
