#pragma once
// The presenter's UI thread: GTK is initialised on it and its main loop runs there for the rest of
// the process. Work reaches it through one queue, run in the order it was posted.
#include <chrono>
#include <functional>
#include <string>

namespace kestavion_shell::gtk {

class UiThread {
 public:
  // Starts the thread on first use and waits for GTK's initialisation; false (and `error`) when
  // no display could be opened. Later calls answer the first one's outcome.
  static bool start(std::string* error);
  static void post(std::function<void()> task);
  // Runs `task` on the UI thread and waits at most `timeout`; false when it did not run in time.
  static bool call(std::function<void()> task, std::chrono::milliseconds timeout);
  static bool on_ui_thread();
  // Called once when the connection to the display is lost (its X server has gone), on the thread
  // that noticed; from then on calls return at once and posted tasks are dropped.
  static void set_lost_handler(std::function<void()> handler);
};

}  // namespace kestavion_shell::gtk
