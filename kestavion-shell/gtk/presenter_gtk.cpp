#include "presenter_gtk.hpp"

#include <gdk/gdkx.h>

#include <cmath>
#include <cstdio>

#include "tray_indicator.hpp"
#include "ui_thread.hpp"
#include "web_side.hpp"

namespace kestavion_shell::gtk {

namespace {

using namespace std::chrono_literals;

NativeWindow& window_of(gpointer data) { return *static_cast<NativeWindow*>(data); }

int px(double logical) { return static_cast<int>(std::lround(logical)); }

GdkPixbuf* pixbuf_of_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) g_object_ref(pb);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

// The window's icons: the default one and the pages' larger ones.
void set_icons(GtkWindow* window, const NativeWindowSpec& def) {
  GList* list = nullptr;
  if (GdkPixbuf* pb = pixbuf_of(def.icon)) list = g_list_append(list, pb);
  for (const auto& png : def.icon_pngs) {
    if (GdkPixbuf* pb = pixbuf_of_png(png)) list = g_list_append(list, pb);
  }
  if (list) gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

gboolean report_now(gpointer data) {
  auto& w = window_of(data);
  w.report_source = 0;
  w.owner->report(w);
  return G_SOURCE_REMOVE;
}

// Reported once GTK has taken the event in, coalesced while a move or resize runs.
void schedule_report(NativeWindow& w) {
  if (w.report_source == 0) w.report_source = g_idle_add(report_now, &w);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = window_of(data);
  w.owner->close_requested(w);
  return TRUE;  // the program's window-event rule decides
}

gboolean on_window_event(GtkWidget*, GdkEvent*, gpointer data) {
  schedule_report(window_of(data));
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = window_of(data);
  if (event->type == GDK_BUTTON_PRESS) {
    w.button_down = true;
    w.button = event->button;
    w.x_root = event->x_root;
    w.y_root = event->y_root;
    w.time = event->time;
  } else if (event->type == GDK_BUTTON_RELEASE) {
    w.button_down = false;
  }
  return FALSE;
}

// A time stamp the window manager accepts for a focus request.
guint32 user_time(GtkWidget* window) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
  return GDK_CURRENT_TIME;
}

GdkRGBA rgba_of(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

void set_window_background(GtkWidget* window, gpointer) {
  const auto* rgb = static_cast<const GdkRGBA*>(g_object_get_data(G_OBJECT(window), "kv-background"));
  if (GdkWindow* gw = gtk_widget_get_window(window); gw && rgb) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gw, rgb);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

// The colour a window shows before its page paints: the X server fills the window with it as it maps
// (before GTK draws), GTK draws it under the view, and the view until the page's first frame.
void paint_background(GtkWidget* window, WebKitWebView* view, std::uint32_t rgb) {
  const GdkRGBA colour = rgba_of(rgb);
  webkit_web_view_set_background_color(view, &colour);
  g_object_set_data_full(G_OBJECT(window), "kv-background", g_memdup2(&colour, sizeof colour), g_free);
  g_signal_connect_after(window, "realize", G_CALLBACK(set_window_background), nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  char text[64];
  std::snprintf(text, sizeof text, "window { background-color: #%06x; }", rgb & 0xFFFFFF);
  gtk_css_provider_load_from_data(css, text, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

GtkPresenter::GtkPresenter(PresenterOptions options, PresenterEvents events)
    : options_(std::move(options)), events_(std::move(events)) {
  UiThread::set_lost_handler(events_.display_lost);
}

GtkPresenter::~GtkPresenter() {
  UiThread::call(
      [this] {
        tray_.reset();
        for (auto& [label, w] : windows_) destroy(*w);
        windows_.clear();
        web_.reset();
      },
      10s);
}

void GtkPresenter::log(PresenterLogLevel level, const std::string& message, std::vector<PresenterLogField> fields) const {
  if (events_.log) events_.log(level, message, std::move(fields));
}

NativeWindow* GtkPresenter::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

template <class F>
void GtkPresenter::on_window(const std::string& label, F f) {
  UiThread::post([this, label, f = std::move(f)]() mutable {
    if (auto* w = find(label)) f(*w);
  });
}

void GtkPresenter::define(NativeWindowSpec def) {
  UiThread::post([this, def = std::move(def)]() mutable {
    auto w = std::make_unique<NativeWindow>();
    w->owner = this;
    w->def = std::move(def);
    const auto label = w->def.label;
    if (auto* old = find(label)) destroy(*old);
    windows_[label] = std::move(w);
  });
}

void GtkPresenter::forget(const std::string& label) {
  UiThread::post([this, label] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    destroy(*it->second);
    windows_.erase(it);
  });
}

void GtkPresenter::build(NativeWindow& w) {
  if (!web_) web_ = std::make_unique<WebSide>(*this);
  const auto& def = w.def;
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w.window = GTK_WIDGET(window);
  gtk_window_set_title(window, def.title.c_str());
  gtk_window_set_default_size(window, px(def.size.width), px(def.size.height));
  gtk_window_set_decorated(window, def.decorations);
  GdkGeometry geometry{};
  int hints = 0;
  if (!def.resizable) {
    // A fixed size through the hints: a window GTK itself keeps from resizing takes the size its
    // web view asks for instead of ours.
    geometry.min_width = geometry.max_width = px(def.size.width);
    geometry.min_height = geometry.max_height = px(def.size.height);
    hints |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (def.min_size) {
    geometry.min_width = px(def.min_size->width);
    geometry.min_height = px(def.min_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (def.resizable && def.max_size) {
    geometry.max_width = px(def.max_size->width);
    geometry.max_height = px(def.max_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  set_icons(window, def);
  gtk_window_set_keep_above(window, def.always_on_top);
  if (def.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
  }
  if (def.position) gtk_window_move(window, px(def.position->x), px(def.position->y));
  else gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  if (def.transparent) {
    // See-through only where a compositing manager blends the window; otherwise it stays opaque.
    GdkScreen* screen = gtk_widget_get_screen(w.window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(w.window, rgba);
      gtk_widget_set_app_paintable(w.window, TRUE);
    }
  }

  w.view = web_->make_view(w, any_view());
  if (def.transparent && gtk_widget_get_app_paintable(w.window)) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  } else if (def.background) {
    paint_background(w.window, w.view, *def.background);
  }
  w.cancellable = g_cancellable_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &w);
  for (const char* signal : {"configure-event", "window-state-event", "map-event", "unmap-event"}) {
    g_signal_connect(window, signal, G_CALLBACK(on_window_event), &w);
  }
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_button), &w);
  apply_input_shape(w);
  web_->load_page(w);
}

WebKitWebView* GtkPresenter::any_view() const {
  for (const auto& [label, w] : windows_) {
    if (w->view) return w->view;
  }
  return nullptr;
}

void GtkPresenter::destroy(NativeWindow& w) {
  if (w.report_source) g_source_remove(w.report_source);
  w.report_source = 0;
  if (w.cancellable) {
    g_cancellable_cancel(w.cancellable);
    g_object_unref(w.cancellable);
    w.cancellable = nullptr;
  }
  if (w.window) {
    g_signal_handlers_disconnect_by_data(w.window, &w);
    if (w.view) {
      g_signal_handlers_disconnect_by_data(w.view, &w);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
    }
    gtk_widget_destroy(w.window);
  }
  w.window = nullptr;
  w.view = nullptr;
}

void GtkPresenter::apply_input_shape(NativeWindow& w) {
  if (!w.window) return;
  if (w.def.ignore_cursor) {
    // An empty input shape: clicks fall through to whatever lies below.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w.window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(w.window, nullptr);
  }
}

void GtkPresenter::report(NativeWindow& w) {
  if (!w.window) return;
  auto* window = GTK_WINDOW(w.window);
  NativeWindowReport r;
  r.label = w.def.label;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  r.size = {static_cast<double>(width), static_cast<double>(height)};
  r.position = {static_cast<double>(x), static_cast<double>(y)};
  r.mapped = gtk_widget_get_mapped(w.window);
  const GdkWindowState state = gtk_widget_get_window(w.window) ? gdk_window_get_state(gtk_widget_get_window(w.window))
                                                               : static_cast<GdkWindowState>(0);
  r.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  r.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
  r.focused = r.mapped && (state & GDK_WINDOW_STATE_FOCUSED);
  const auto& p = w.reported;
  if (p.size.width == r.size.width && p.size.height == r.size.height && p.position.x == r.position.x &&
      p.position.y == r.position.y && p.mapped == r.mapped && p.maximized == r.maximized &&
      p.minimized == r.minimized && p.focused == r.focused && !p.label.empty()) {
    return;
  }
  w.reported = r;
  if (events_.window_changed) events_.window_changed(r);
}

void GtkPresenter::close_requested(NativeWindow& w) {
  if (events_.close_requested) events_.close_requested(w.def.label);
}

void GtkPresenter::tray_chosen(const std::string& item_id) {
  if (events_.tray_menu) events_.tray_menu(item_id);
}

void GtkPresenter::show(const std::string& label, NativeShowStyle style) {
  on_window(label, [this, style](NativeWindow& w) {
    if (!w.window) build(w);
    auto* window = GTK_WINDOW(w.window);
    gtk_window_set_accept_focus(window, style.activate);
    gtk_window_set_focus_on_map(window, style.activate);
    if (style.tool_window) {
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      if (!gtk_widget_get_visible(w.window)) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    gtk_widget_show(w.window);
    // The map request goes out now, not with the next frame.
    gdk_display_flush(gtk_widget_get_display(w.window));
  });
}

void GtkPresenter::hide(const std::string& label) {
  on_window(label, [](NativeWindow& w) {
    if (w.window) gtk_widget_hide(w.window);
  });
}

void GtkPresenter::minimize(const std::string& label) {
  on_window(label, [](NativeWindow& w) {
    if (w.window) gtk_window_iconify(GTK_WINDOW(w.window));
  });
}

void GtkPresenter::unminimize(const std::string& label) {
  on_window(label, [](NativeWindow& w) {
    if (w.window) gtk_window_deiconify(GTK_WINDOW(w.window));
  });
}

void GtkPresenter::set_maximized(const std::string& label, bool maximized) {
  on_window(label, [maximized](NativeWindow& w) {
    if (!w.window) return;
    if (maximized) gtk_window_maximize(GTK_WINDOW(w.window));
    else gtk_window_unmaximize(GTK_WINDOW(w.window));
  });
}

void GtkPresenter::focus(const std::string& label) {
  on_window(label, [](NativeWindow& w) {
    if (w.window && gtk_widget_get_visible(w.window)) gtk_window_present_with_time(GTK_WINDOW(w.window), user_time(w.window));
  });
}

void GtkPresenter::move(const std::string& label, LogicalPosition position) {
  on_window(label, [position](NativeWindow& w) {
    w.def.position = position;
    if (w.window) gtk_window_move(GTK_WINDOW(w.window), px(position.x), px(position.y));
  });
}

void GtkPresenter::set_always_on_top(const std::string& label, bool on) {
  on_window(label, [on](NativeWindow& w) {
    if (w.def.always_on_top == on) return;
    w.def.always_on_top = on;
    if (w.window) gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
  });
}

void GtkPresenter::set_ignore_cursor(const std::string& label, bool ignore) {
  on_window(label, [this, ignore](NativeWindow& w) {
    if (w.def.ignore_cursor == ignore) return;
    w.def.ignore_cursor = ignore;
    apply_input_shape(w);
  });
}

void GtkPresenter::start_dragging(const std::string& label) {
  on_window(label, [](NativeWindow& w) {
    if (!w.window || !w.button_down) return;
    w.button_down = false;  // the window manager has the pointer now, and sees the release
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.button), px(w.x_root), px(w.y_root), w.time);
  });
}

void GtkPresenter::set_tray(std::optional<NativeTray> tray) {
  UiThread::post([this, tray = std::move(tray)]() mutable {
    if (!tray_) tray_ = std::make_unique<TrayIndicator>(*this);
    tray_->set(std::move(tray));
  });
}

namespace {

struct Evaluation {
  std::function<void(std::expected<std::string, std::string>)> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    e->done(std::unexpected(std::move(text)));
    return;
  }
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  e->done(std::move(json));
}

}  // namespace

void GtkPresenter::evaluate(const std::string& label, std::string script,
                            std::function<void(std::expected<std::string, std::string>)> done) {
  UiThread::post([this, label, script = std::move(script), done = std::move(done)]() mutable {
    auto* w = find(label);
    if (!w || !w->view) {
      done(std::unexpected("window '" + label + "' has no web view"));
      return;
    }
    auto* e = new Evaluation{std::move(done)};
    webkit_web_view_call_async_javascript_function(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                   w->cancellable, evaluated, e);
  });
}

namespace {

std::string without_mnemonic(const char* label) {
  std::string out;
  for (const char* c = label; *c; ++c) {
    if (*c == '_' && c[1] != '\0') ++c;
    out += *c;
  }
  return out;
}

// The labels of the dialog's buttons and its other texts, in widget order.
void collect_labels(GtkWidget* widget, NativeDialogInfo& info, bool in_button) {
  if (GTK_IS_BUTTON(widget) && !in_button) {
    if (const char* label = gtk_button_get_label(GTK_BUTTON(widget)); label && *label) {
      info.buttons.push_back(without_mnemonic(label));
    }
    in_button = true;
  } else if (GTK_IS_LABEL(widget) && !in_button && gtk_widget_get_visible(widget)) {
    if (const char* text = gtk_label_get_text(GTK_LABEL(widget)); text && *text) info.texts.emplace_back(text);
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect_labels(GTK_WIDGET(c->data), info, in_button);
    g_list_free(children);
  }
}

// The visible windows transient for `parent`: dialogs of ours and of WebKit (the print dialog).
std::vector<NativeDialogInfo> dialogs_over(GtkWidget* parent) {
  std::vector<NativeDialogInfo> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    auto* window = GTK_WINDOW(t->data);
    if (GTK_WIDGET(window) == parent || gtk_window_get_transient_for(window) != GTK_WINDOW(parent) ||
        !gtk_widget_get_visible(GTK_WIDGET(window))) {
      continue;
    }
    NativeDialogInfo info;
    if (const char* title = gtk_window_get_title(window)) info.title = title;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window)); gw && GDK_IS_X11_WINDOW(gw)) info.xid = GDK_WINDOW_XID(gw);
    info.modal = gtk_window_get_modal(window);
    info.active = gtk_window_is_active(window);
    collect_labels(GTK_WIDGET(window), info, false);
    out.push_back(std::move(info));
  }
  g_list_free(tops);
  return out;
}

}  // namespace

void GtkPresenter::inspect(const std::string& label, std::function<void(NativeWindowInfo)> done) {
  UiThread::post([this, label, done = std::move(done)] {
    NativeWindowInfo info;
    if (auto* w = find(label)) {
      info.built = w->window != nullptr;
      if (w->window) {
        GdkWindow* gw = gtk_widget_get_window(w->window);
        if (gw && GDK_IS_X11_WINDOW(gw)) info.xid = GDK_WINDOW_XID(gw);
      }
      info.loads = w->loads;
      info.web_process_ends = w->ends;
      info.failed = w->failed;
      if (w->window) info.dialogs = dialogs_over(w->window);
    }
    done(info);
  });
}

}  // namespace kestavion_shell::gtk

// The module's entry point (see PresenterFactory).
extern "C" __attribute__((visibility("default"))) kestavion_shell::detail::Presenter* kv_shell_presenter_create(
    int abi, const kestavion_shell::detail::PresenterOptions& options, kestavion_shell::detail::PresenterEvents events,
    std::string* error) {
  if (abi != kestavion_shell::detail::kPresenterAbi) {
    if (error) *error = "the window module was built for another version of the program";
    return nullptr;
  }
  if (!kestavion_shell::gtk::UiThread::start(error)) return nullptr;
  return new kestavion_shell::gtk::GtkPresenter(options, std::move(events));
}
