#pragma once
// The tray as a status-notifier item (libayatana-appindicator3): icon, tooltip (its title) and the
// menu with its entries and their enabled states. A chosen entry goes to the shell's tray-menu
// handler. The item is made only while a status-notifier host watches the session bus; until one
// does, the tray is the shell's state alone (said once in the log).
#include "presenter_gtk.hpp"

#include <optional>

typedef struct _AppIndicator AppIndicator;

namespace kestavion_shell::gtk {

class TrayIndicator {
 public:
  explicit TrayIndicator(GtkPresenter& presenter);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  void set(std::optional<NativeTray> tray);

  // The session bus's watcher came or went.
  void host_changed(bool present);

 private:
  void build();
  void update();
  void remove();

  GtkPresenter& presenter_;
  std::optional<NativeTray> model_;
  guint watch_ = 0;
  bool host_ = false;
  bool said_absent_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace kestavion_shell::gtk
