#include "web_side.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <string_view>

#include "proxy_choice.hpp"
#include "save_download.hpp"
#include "script_dialogs.hpp"

namespace kestavion_shell::gtk {

namespace {

using namespace std::chrono_literals;

// A second end within this time leaves the notice in place of the page.
constexpr auto kCrashWindow = 60s;

constexpr double kMemoryPollSeconds = 300;

constexpr const char* kNotice =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;height:100%;background:#0e121c;color:#e6e9f2;font:14px sans-serif}"
    "body{display:flex;align-items:center;justify-content:center;text-align:center;padding:24px;box-sizing:border-box}"
    "</style></head><body><p>Diese Ansicht wurde unerwartet beendet und lässt sich gerade nicht neu laden.<br>"
    "Kestavion läuft weiter. Starte das Programm neu, um sie wieder anzuzeigen.</p></body></html>";

NativeWindow& window_of(gpointer data) { return *static_cast<NativeWindow*>(data); }

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated";
  }
  return "unknown";
}

// WebKit refuses a page's navigation to a file itself, inside the web process, before the policy
// is asked. A link to a file that the user clicks is noticed by a script of ours, in a world of
// its own (the page's scripts cannot reach its message handler), and refused with the same log
// line as every other navigation.
constexpr const char* kGuardWorld = "kestavion-guard";
constexpr const char* kFileLinkHandler = "kvFileLink";
constexpr const char* kFileLinkGuard = R"JS(
addEventListener('click', (event) => {
  const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
  if (!link || link.protocol !== 'file:') return;
  event.preventDefault();
  window.webkit.messageHandlers.kvFileLink.postMessage('file');
}, true);
)JS";

void on_file_link(WebKitUserContentManager*, gpointer, gpointer data) {
  auto& w = window_of(data);
  w.owner->log(PresenterLogLevel::Info, "navigation refused", {{"label", w.def.label}, {"to", "file"}});
}

WebKitUserContentManager* guarded_content(NativeWindow& w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kFileLinkHandler).c_str(),
                   G_CALLBACK(on_file_link), &w);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kFileLinkHandler, kGuardWorld);
  WebKitUserScript* guard = webkit_user_script_new_for_world(kFileLinkGuard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kGuardWorld,
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, guard);
  webkit_user_script_unref(guard);
  return content;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& w = window_of(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (w.notice_pending && uri && std::string_view(uri) == "about:blank") {
        w.notice_pending = false;
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      if (within_origin(w.owner->options().origin, uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      if (own_blob(w.owner->options().origin, uri)) {
        // A file the page generated: never shown, only saved where the user says (save_download.hpp).
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      w.owner->log(PresenterLogLevel::Info, "navigation refused", {{"label", w.def.label}, {"to", address_for_log(uri)}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      w.owner->log(PresenterLogLevel::Info, "new window refused", {{"label", w.def.label}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        w.owner->log(PresenterLogLevel::Info, "download refused", {{"label", w.def.label}});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// window.open and target=_blank: no second window; a link leaves through the opener command.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
  auto& w = window_of(data);
  w.owner->log(PresenterLogLevel::Info, "new window refused", {{"label", w.def.label}});
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto& w = window_of(data);
  w.owner->log(PresenterLogLevel::Info, "permission request refused",
               {{"label", w.def.label}, {"kind", G_OBJECT_TYPE_NAME(request)}});
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // connected only when the developer tools are off
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) ++window_of(data).loads;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<Downloads*>(data)->started(download);
}

// window.print(): the print dialog of GTK for the page itself, modal to its window; printing to a
// printer or a file as the user chooses there. The page waits until the dialog is answered.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  auto& w = window_of(data);
  w.owner->log(PresenterLogLevel::Info, "print dialog shown", {{"label", w.def.label}});
  const auto response = webkit_print_operation_run_dialog(operation, GTK_WINDOW(w.window));
  w.owner->log(PresenterLogLevel::Info,
               response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT ? "printing" : "printing cancelled",
               {{"label", w.def.label}});
  return TRUE;
}

// The user's proxy for everything but the loopback hosts, where the pages and the bridge live.
void set_proxy(WebKitWebsiteDataManager* data) {
  const auto choice = proxy_choice([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  switch (choice.mode) {
    case ProxyChoice::Mode::System:
      webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
      return;
    case ProxyChoice::Mode::None:
      webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    case ProxyChoice::Mode::Custom: break;
  }
  std::vector<const char*> ignore;
  for (const auto& h : choice.ignore_hosts) ignore.push_back(h.c_str());
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      choice.default_proxy.empty() ? nullptr : choice.default_proxy.c_str(), ignore.data());
  for (const auto& [scheme, uri] : choice.schemes) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& w = window_of(data);
  const auto now = std::chrono::steady_clock::now();
  const bool again = w.ends > 0 && now - w.last_end < kCrashWindow;
  ++w.ends;
  w.last_end = now;
  if (w.failed) return;
  if (!again) {
    w.owner->log(PresenterLogLevel::Warn, "web view ended unexpectedly; loading its page again",
                 {{"label", w.def.label}, {"reason", termination_reason(reason)}});
    close_on_exec_all();
    webkit_web_view_load_uri(view, w.def.url.c_str());
    return;
  }
  w.failed = true;
  w.owner->log(PresenterLogLevel::Error, "web view ended again within a minute; it shows a notice until the next start",
               {{"label", w.def.label}, {"reason", termination_reason(reason)}});
  w.notice_pending = true;
  webkit_web_view_load_html(view, kNotice, "about:blank");
}

}  // namespace

void close_on_exec_all() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

std::string address_for_log(const char* uri) {
  if (!uri) return "?";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "?";
  std::string out = g_uri_get_scheme(parsed);
  if (const char* host = g_uri_get_host(parsed)) out += std::string("://") + host;
  g_uri_unref(parsed);
  return out;
}

bool within_origin(const std::string& origin, const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  return u.size() > origin.size() && u.starts_with(origin) && u[origin.size()] == '/';
}

WebSide::WebSide(GtkPresenter& presenter) : presenter_(presenter) {
  close_on_exec_all();
  const auto& o = presenter.options();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", o.web_data_dir.c_str(), "base-cache-directory", o.web_cache_dir.c_str(), nullptr);
  webkit_website_data_manager_set_persistent_credential_storage_enabled(data, FALSE);
  set_proxy(data);
  // The web and network processes measure their own memory (a walk of every mapping) at this interval;
  // the engine's 30 s would be most of what they do while the windows rest. The program's own
  // monitor of the system's memory still tells them at once when it runs short.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context_, o.sandbox);
  // Our pages come from memory over loopback: nothing is worth a resource cache.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  downloads_ = std::make_unique<Downloads>(presenter_);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), downloads_.get());
}

WebSide::~WebSide() {
  g_signal_handlers_disconnect_by_data(context_, downloads_.get());
  downloads_.reset();
  g_object_unref(context_);
}

WebKitWebView* WebSide::make_view(NativeWindow& w, WebKitWebView* related) {
  close_on_exec_all();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, presenter_.options().developer_tools);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Our pages are small and flat: painted on the CPU they need no GL context per web process (some
  // 100 MB less each with software GL) and a hidden overlay comes back with its last frame at once.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitUserContentManager* content = guarded_content(w);
  // Our pages share one web process: a second one would cost its whole engine again (some 150 MB). A
  // related view takes its context from the view it is related to.
  auto* view = WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                             "user-content-manager", content, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                             "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(view, "print", G_CALLBACK(on_print), &w);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &w);
  if (!presenter_.options().developer_tools) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &w);
  return view;
}

void WebSide::load_page(NativeWindow& w) {
  webkit_web_view_load_uri(w.view, w.def.url.c_str());
}

}  // namespace kestavion_shell::gtk
