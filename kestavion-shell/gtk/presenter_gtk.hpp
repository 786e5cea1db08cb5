#pragma once
// The presenter on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView per shell window,
// built at its first show and kept until the shell forgets the window. Everything here runs on the
// UI thread, except the Presenter calls, which only queue work for it.
// First: the Win32-shaped names it carries must come before GLib's TRUE and FALSE macros.
#include "../src/presenter.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace kestavion_shell::gtk {

using namespace kestavion_shell::detail;

class GtkPresenter;
class TrayIndicator;
class WebSide;

// The icon's pixels as a new pixbuf (the caller owns it); null for an icon whose pixels do not fit its size.
GdkPixbuf* pixbuf_of(const Icon& icon);

struct NativeWindow {
  GtkPresenter* owner = nullptr;
  NativeWindowSpec def;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GCancellable* cancellable = nullptr;
  NativeWindowReport reported;
  guint report_source = 0;  // a coalesced report of the window's state, pending
  // The pointer button last pressed on the page and not yet released (for a window-manager move).
  bool button_down = false;
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
  // The web view: committed loads, unexpected ends of its web process, the notice shown after two.
  unsigned loads = 0;
  unsigned ends = 0;
  std::chrono::steady_clock::time_point last_end{};
  bool failed = false;
  bool notice_pending = false;  // our notice is being loaded (its navigation is let through once)
};

class GtkPresenter final : public Presenter {
 public:
  GtkPresenter(PresenterOptions options, PresenterEvents events);
  ~GtkPresenter() override;

  void define(NativeWindowSpec def) override;
  void forget(const std::string& label) override;
  void show(const std::string& label, NativeShowStyle style) override;
  void hide(const std::string& label) override;
  void minimize(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void set_maximized(const std::string& label, bool maximized) override;
  void focus(const std::string& label) override;
  void move(const std::string& label, LogicalPosition position) override;
  void set_always_on_top(const std::string& label, bool on) override;
  void set_ignore_cursor(const std::string& label, bool ignore) override;
  void start_dragging(const std::string& label) override;
  void set_tray(std::optional<NativeTray> tray) override;
  void evaluate(const std::string& label, std::string script,
                std::function<void(std::expected<std::string, std::string>)> done) override;
  void inspect(const std::string& label, std::function<void(NativeWindowInfo)> done) override;

  // ---- UI thread
  const PresenterOptions& options() const { return options_; }
  void log(PresenterLogLevel level, const std::string& message, std::vector<PresenterLogField> fields = {}) const;
  void report(NativeWindow& w);
  void close_requested(NativeWindow& w);
  void tray_chosen(const std::string& item_id);

 private:
  template <class F>
  void on_window(const std::string& label, F f);
  NativeWindow* find(const std::string& label);
  // A view of another window, whose web process a new view shares; null before the first view.
  WebKitWebView* any_view() const;
  void build(NativeWindow& w);
  void apply_input_shape(NativeWindow& w);
  void destroy(NativeWindow& w);

  PresenterOptions options_;
  PresenterEvents events_;
  // UI thread only.
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  std::unique_ptr<WebSide> web_;
  std::unique_ptr<TrayIndicator> tray_;
};

}  // namespace kestavion_shell::gtk
