/*
 * Turns a page's script question into a GTK dialog and hands the user's choice back to WebKit. The
 * signal handler builds the dialog, ties a heap-allocated record to it and returns; the answer
 * comes later through the dialog's own signals. A button leads to the response handler, which
 * answers and then destroys the dialog. The destroy handler therefore runs in either case, and it
 * is the one place that frees the record.
 */
#include "script_dialogs.hpp"

namespace kestavion_shell::gtk {

namespace {

constexpr const char* kTitle = "Kestavion";
constexpr int kMinWidth = 360;
constexpr const char* kLeavePage = "Möchtest du diese Seite wirklich verlassen? Nicht gespeicherte Eingaben gehen verloren.";

// One open dialog: the page waits for its answer until the dialog is answered or destroyed.
struct Pending {
  // A reference of our own, given back in on_destroy: the signal handler has long returned when
  // the user answers.
  WebKitScriptDialog* script = nullptr;
  GtkWidget* entry = nullptr;  // prompt only
  // Set by the first answer, so the destroy that follows a response does not answer again.
  bool answered = false;
};

const char* kind_name(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT: return "prompt";
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: return "leave page";
  }
  return "unknown";
}

// Answers once; later calls do nothing. After "Abbrechen" on a confirm, on_response passes false,
// which is set and the script dialog closed; the destroy then calls in again and returns at the
// first line.
void answer(Pending& p, bool ok) {
  if (p.answered) return;
  p.answered = true;
  switch (webkit_script_dialog_get_dialog_type(p.script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(p.script, ok); break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Unanswered, the prompt gives the page null, as a cancelled one should.
      if (ok) webkit_script_dialog_prompt_set_text(p.script, gtk_entry_get_text(GTK_ENTRY(p.entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT: break;
  }
  // Needed for an alert too, as closing is what lets the page's script go on; a result has to be
  // set before it.
  webkit_script_dialog_close(p.script);
}

// Only OK counts as yes; Escape or the window's close button arrive with other codes. The destroy
// frees `data` through on_destroy, so it must not be used after that.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  answer(*static_cast<Pending*>(data), response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Destroyed unanswered (its window went away): the page gets the refusal.
void on_destroy(GtkWidget*, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  answer(*p, false);
  webkit_script_dialog_unref(p->script);
  delete p;
}

}  // namespace

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  auto& w = *static_cast<NativeWindow*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(script);
  const char* message = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? kLeavePage
                                                                          : webkit_script_dialog_get_message(script);
  // The text goes in through "%s": the page's message is never read as markup or a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", message ? message : "");
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_widget_set_size_request(dialog, kMinWidth, -1);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "Abbrechen", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* pending = new Pending{webkit_script_dialog_ref(script)};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pending->entry = gtk_entry_new();
    const char* preset = webkit_script_dialog_prompt_get_default_text(script);
    gtk_entry_set_text(GTK_ENTRY(pending->entry), preset ? preset : "");
    // Enter in the entry then gives the default response, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), pending->entry);
    gtk_widget_show(pending->entry);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
  w.owner->log(PresenterLogLevel::Info, "script dialog shown", {{"label", w.def.label}, {"kind", kind_name(type)}});
  gtk_window_present(GTK_WINDOW(dialog));
  // TRUE tells WebKit that the question is handled here, so it shows no dialog of its own.
  return TRUE;
}

}  // namespace kestavion_shell::gtk
