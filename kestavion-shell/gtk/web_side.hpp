#pragma once
// The web side of the presenter: one persistent website-data manager and web context for all of a
// presenter's views, the views' settings, and what a view may do: navigate within the shell's
// origin only (no other origin, no new window, no permission, no download but a file its own page
// generates, see save_download.hpp), print through the print dialog, ask its script dialogs in ours,
// survive one unexpected end of its web process a minute, and show a notice of ours after a second
// one. The loopback hosts never go through a proxy (proxy_choice.hpp).
#include "presenter_gtk.hpp"

#include <memory>
#include <string>

namespace kestavion_shell::gtk {

class Downloads;

class WebSide {
 public:
  explicit WebSide(GtkPresenter& presenter);
  ~WebSide();
  WebSide(const WebSide&) = delete;
  WebSide& operator=(const WebSide&) = delete;

  // A view for the window, its signals connected, not yet loaded; with `related`, in that view's web
  // process (one process for all of the presenter's pages).
  WebKitWebView* make_view(NativeWindow& w, WebKitWebView* related);
  // Loads the window's page (its address holds the secret).
  void load_page(NativeWindow& w);

 private:
  GtkPresenter& presenter_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Downloads> downloads_;
};

// Marks every open file descriptor above standard error close-on-exec. WebKit starts its
// processes with the program's descriptors inherited: without this they would hold the program's
// listening sockets, lock files and connections (a restart could not bind the port while they live).
// Called before anything that may start one.
void close_on_exec_all();

// Whether `uri` lies within `origin` ("http://127.0.0.1:<port>"): the origin and a path.
bool within_origin(const std::string& origin, const char* uri);

// Scheme and host of an address, for the log (no path, query or fragment).
std::string address_for_log(const char* uri);

}  // namespace kestavion_shell::gtk
