/*
 * Saves a blob offered by a page in two steps: WebKit writes it into a private staging folder,
 * then the bytes are read back and put at the path the user chose. An accepted download gets a
 * Job, which the signal handlers receive as their data pointer. Normally the destination request
 * opens the dialog, its response names the staging file, and "finished" does the final write.
 * Failure and cancelling only mark the job or lead to "finished", where it is cleaned up; the
 * destructor does this for jobs still open.
 */
#include "save_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "web_side.hpp"

namespace kestavion_shell::gtk {

namespace {

constexpr const char* kDialogTitle = "Datei speichern";
constexpr const char* kFallbackName = "download";
// What a page of ours generates is small text; anything larger is not ours to write.
constexpr std::uintmax_t kMaxBytes = 16 * 1024 * 1024;

std::string downloads_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return g_get_home_dir();
}

// The page's file name without any folder; a name that is no file name gets a neutral one.
std::string file_name(const char* suggested) {
  if (!suggested || !*suggested) return kFallbackName;
  // "a/b.txt" becomes "b.txt", so a page cannot steer the dialog to another folder. A bare
  // separator comes back as itself, hence the check below.
  gchar* base = g_path_get_basename(suggested);
  std::string name = base;
  g_free(base);
  if (name == "." || name == ".." || name == G_DIR_SEPARATOR_S) return kFallbackName;
  return name;
}

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Replaces `target` with `bytes` through a sibling temporary file made 0600.
std::string write_private(const std::string& target, const std::string& bytes) {
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within one file system. mkostemp fills in the X's, so tmp holds the real name afterwards.
  std::string tmp = target + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno_text("cannot create the file", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data; done marks where the next call resumes.
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errno_text("cannot write the file", err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errno_text("cannot write the file", err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errno_text("cannot put the file in place", err);
  }
  return {};
}

// Failure is told through error alone: an empty result is also what an empty download gives.
std::string read_staged(const std::filesystem::path& file, std::string& error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    error = "the downloaded data is missing";
    return {};
  }
  // Checked before reading, so a huge file never fills memory. Exactly 16777216 bytes still pass;
  // one more does not.
  if (size > kMaxBytes) {
    error = "the download is too large";
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// One accepted download. Its address is both the key in jobs_ and the data of the connected
// handlers, so it must stay put until they are disconnected.
struct Downloads::Job {
  Downloads* owner = nullptr;
  WebKitDownload* download = nullptr;  // a reference of ours
  GtkWidget* dialog = nullptr;
  std::filesystem::path staging;  // the private folder WebKit writes into
  std::string target;             // where the user wants the file
  bool failed = false;
};

bool own_blob(const std::string& origin, const char* uri) {
  if (!uri) return false;
  const std::string prefix = "blob:" + origin + "/";
  return std::string_view(uri).starts_with(prefix) && std::strlen(uri) > prefix.size();
}

Downloads::Downloads(GtkPresenter& presenter) : presenter_(presenter) {}

Downloads::~Downloads() {
  for (auto& [key, job] : jobs_) {
    // Handlers go first: cancelling or destroying the dialog could otherwise call back into a job,
    // and "finished" would erase from jobs_ during this loop.
    g_signal_handlers_disconnect_by_data(job->download, job.get());
    if (job->dialog) {
      g_signal_handlers_disconnect_by_data(job->dialog, job.get());
      gtk_widget_destroy(job->dialog);
    }
    webkit_download_cancel(job->download);
    g_object_unref(job->download);
    if (!job->staging.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(job->staging, ec);
    }
  }
}

void Downloads::started(WebKitDownload* download) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (!own_blob(presenter_.options().origin, uri)) {
    presenter_.log(PresenterLogLevel::Info, "download refused", {{"from", address_for_log(uri)}});
    webkit_download_cancel(download);
    return;
  }
  auto job = std::make_unique<Job>();
  job->owner = this;
  job->download = WEBKIT_DOWNLOAD(g_object_ref(download));
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), job.get());
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job.get());
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job.get());
  // std::move is only a cast here, so the key is still read from a full pointer before the
  // assignment empties it.
  jobs_[job.get()] = std::move(job);
}

gboolean Downloads::on_decide_destination(WebKitDownload*, gchar* suggested, gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->owner->choose(*job, suggested);
  return TRUE;  // answered once the user has chosen
}

void Downloads::choose(Job& job, const char* suggested) {
  GtkWindow* parent = nullptr;
  if (WebKitWebView* view = webkit_download_get_web_view(job.download)) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
  }
  job.dialog = gtk_file_chooser_dialog_new(kDialogTitle, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Abbrechen",
                                           GTK_RESPONSE_CANCEL, "_Speichern", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(job.dialog);
  // The question must be asked here, because the later rename replaces an existing file silently.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
  gtk_file_chooser_set_current_name(chooser, file_name(suggested).c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(job.dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(job.dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(job.dialog), TRUE);
  g_signal_connect(job.dialog, "response", G_CALLBACK(on_response), &job);
  g_signal_connect(job.dialog, "destroy", G_CALLBACK(on_dialog_destroyed), &job);
  presenter_.log(PresenterLogLevel::Info, "save dialog shown");
  gtk_window_present(GTK_WINDOW(job.dialog));
}

void Downloads::on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& job = *static_cast<Job*>(data);
  auto& presenter = job.owner->presenter_;
  // The name must be read while the dialog still exists.
  char* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
  // Cleared before the destroy, whose signal runs on_dialog_destroyed; a null dialog tells it that
  // the user has answered.
  job.dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!chosen) {
    presenter.log(PresenterLogLevel::Info, "download not saved: the save dialog was cancelled");
    // Cancelling leads to "finished", which deletes the job, so job is not touched after this
    // call.
    webkit_download_cancel(job.download);
    return;
  }
  job.target = chosen;
  g_free(chosen);
  const auto pattern = (presenter.options().runtime_dir / "download-XXXXXX").string();
  std::string folder = pattern;
  if (!g_mkdtemp_full(folder.data(), 0700)) {
    presenter.log(PresenterLogLevel::Warn, "download not saved", {{"error", errno_text("no private folder", errno)}});
    webkit_download_cancel(job.download);
    return;
  }
  // Recorded before the transfer gets its destination, so that end can remove the folder however
  // the download turns out.
  job.staging = folder;
  webkit_download_set_allow_overwrite(job.download, FALSE);
  webkit_download_set_destination(job.download, (job.staging / "data").c_str());
}

// Destroyed with its window, unanswered: nothing is saved.
void Downloads::on_dialog_destroyed(GtkWidget*, gpointer data) {
  auto& job = *static_cast<Job*>(data);
  if (!job.dialog) return;  // answered
  job.dialog = nullptr;
  webkit_download_cancel(job.download);
}

void Downloads::on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& job = *static_cast<Job*>(data);
  job.failed = true;
  // Cancelling arrives here too; it marks the job as failed but is no warning.
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    job.owner->presenter_.log(PresenterLogLevel::Warn, "download failed", {{"error", error ? error->message : "?"}});
  }
}

// "finished" follows "failed" too: the job ends here either way.
void Downloads::on_finished(WebKitDownload*, gpointer data) {
  auto& job = *static_cast<Job*>(data);
  auto& presenter = job.owner->presenter_;
  // An empty staging path means no destination was ever set, so there is nothing to save.
  if (!job.failed && !job.staging.empty()) {
    std::string error;
    const auto bytes = read_staged(job.staging / "data", error);
    if (error.empty()) error = write_private(job.target, bytes);
    if (error.empty()) presenter.log(PresenterLogLevel::Info, "download saved", {{"to", job.target}});
    else presenter.log(PresenterLogLevel::Warn, "download not saved", {{"to", job.target}, {"error", error}});
  }
  job.owner->end(job);
}

void Downloads::end(Job& job) {
  g_signal_handlers_disconnect_by_data(job.download, &job);
  // The dialog can still be open if the download fails while the user is choosing. Its handlers
  // are disconnected first, so that destroying it does not cancel a download that has already
  // ended.
  if (job.dialog) {
    g_signal_handlers_disconnect_by_data(job.dialog, &job);
    gtk_widget_destroy(job.dialog);
  }
  g_object_unref(job.download);
  if (!job.staging.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(job.staging, ec);
  }
  jobs_.erase(&job);  // last: `job` goes with it
}

}  // namespace kestavion_shell::gtk
