#include "ui_thread.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kestavion_shell::gtk {

namespace {

struct State {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> started;  // GTK's initialisation, once known
  std::string error;
  std::deque<std::function<void()>> tasks;
  bool drain_scheduled = false;
  std::thread::id ui_thread;
  bool lost = false;  // the display's connection
  std::function<void()> on_lost;
};

State& state() {
  static State* s = new State;  // never destroyed: the thread outlives static destructors
  return *s;
}

gboolean drain(gpointer) {
  auto& s = state();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(s.m);
    batch.swap(s.tasks);
    s.drain_scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

// Xlib calls this when the X server has gone, and would end the process as soon as it returns. The
// program ends in its own way instead (files closed, the single instance let go): the handler is
// told, and the thread that noticed stays here until the process ends.
int on_x_io_error(Display*) {
  auto& s = state();
  std::function<void()> handler;
  {
    std::lock_guard lock(s.m);
    s.lost = true;
    s.tasks.clear();
    handler = std::move(s.on_lost);
  }
  s.cv.notify_all();
  if (handler) handler();
  for (;;) ::pause();
}

void run() {
  pthread_setname_np(pthread_self(), "kv-gtk");
  auto& s = state();
  // X11 first: window placement, keep-above and the taskbar hints work there; Wayland as a fallback.
  gdk_set_allowed_backends("x11,wayland");
  g_set_prgname("kestavion");
  gdk_set_program_class("Kestavion");
  const bool ok = gtk_init_check(nullptr, nullptr);
  {
    std::lock_guard lock(s.m);
    s.ui_thread = std::this_thread::get_id();
    s.started = ok;
    if (!ok) {
      s.error = "the display cannot be opened";
      s.tasks.clear();
    }
  }
  s.cv.notify_all();
  if (!ok) return;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&on_x_io_error);
  gtk_main();
}

}  // namespace

bool UiThread::start(std::string* error) {
  auto& s = state();
  static std::once_flag once;
  std::call_once(once, [] { std::thread(run).detach(); });
  std::unique_lock lock(s.m);
  s.cv.wait(lock, [&] { return s.started.has_value(); });
  if (!*s.started && error) *error = s.error;
  return *s.started;
}

void UiThread::post(std::function<void()> task) {
  auto& s = state();
  std::lock_guard lock(s.m);
  if ((s.started && !*s.started) || s.lost) return;
  s.tasks.push_back(std::move(task));
  if (!s.drain_scheduled) {
    s.drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

bool UiThread::call(std::function<void()> task, std::chrono::milliseconds timeout) {
  if (on_ui_thread()) {
    task();
    return true;
  }
  auto& s = state();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  // A lost display ends the wait: its thread runs nothing more.
  std::unique_lock lock(s.m);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s.lost && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    if (future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
    lock.lock();
  }
  return false;
}

void UiThread::set_lost_handler(std::function<void()> handler) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.on_lost = std::move(handler);
}

bool UiThread::on_ui_thread() {
  auto& s = state();
  std::lock_guard lock(s.m);
  return s.ui_thread == std::this_thread::get_id();
}

}  // namespace kestavion_shell::gtk
