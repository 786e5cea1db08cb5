#pragma once
// Downloads of the web views. Only a file a page of the program generates itself (a "blob:"
// address of the program's own origin, like the recovery code's text file) is taken: the user picks
// where it goes in a save dialog (preset to the downloads folder and the page's file name), WebKit
// writes it into a private folder of the program, and it is then put in place with mode 0600 (it
// may hold a secret). Every other download is refused and logged.
#include <map>
#include <memory>
#include <string>

#include "presenter_gtk.hpp"

namespace kestavion_shell::gtk {

// Whether `uri` is a blob address made by a page of `origin` ("http://127.0.0.1:<port>").
bool own_blob(const std::string& origin, const char* uri);

class Downloads {
 public:
  explicit Downloads(GtkPresenter& presenter);
  ~Downloads();  // cancels what is under way and deletes its private files
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The web context's "download-started".
  void started(WebKitDownload* download);

  struct Job;

 private:
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data);
  static void on_response(GtkDialog* dialog, gint response, gpointer data);
  static void on_dialog_destroyed(GtkWidget* dialog, gpointer data);
  static void on_finished(WebKitDownload* download, gpointer data);
  static void on_failed(WebKitDownload* download, GError* error, gpointer data);
  void choose(Job& job, const char* suggested);
  void end(Job& job);

  GtkPresenter& presenter_;
  std::map<Job*, std::unique_ptr<Job>> jobs_;
};

}  // namespace kestavion_shell::gtk
