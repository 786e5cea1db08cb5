#pragma once
// The pages' script dialogs (alert, confirm, prompt, the leave-page question) in a dialog of ours
// instead of WebKit's: titled "Kestavion", German buttons ("OK", "Abbrechen"), modal to the page's
// window, the page's message shown as plain text. Answered without blocking the UI thread.
#include "presenter_gtk.hpp"

namespace kestavion_shell::gtk {

// The web view's "script-dialog" signal; `data` is the NativeWindow.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);

}  // namespace kestavion_shell::gtk
