// The snippets' push debouncer.
#include "auto_sync.hpp"

namespace kestavion_app {

namespace {

// Starts the shared debounce-and-push loop for the snippets with their own log texts. The loop's
// thread holds a reference to this table, which therefore has to live as long as the process.
constexpr sync::AutoPushTexts kTexts{
    .target = detail::kSnippetsPushLabels.target,
    .started = "snippets auto-push debouncer started, debounce=",
    .closed = "snippets auto-push: channel closed, shutting down",
    .reset = "snippets auto-push: debounce reset",
    .closed_during_debounce = "snippets auto-push: channel closed during debounce",
    .not_initialized = "snippets auto-push: not initialized, skipping",
    .not_active = "snippets auto-push: sync not active, skipping",
    .reload_failed = "snippets auto-push: reload failed: ",
    .success = "snippets auto-push: success",
    .failed = "snippets auto-push: failed: ",
    .store_reload_failed = "snippets auto-push: snippets state reload failed: ",
    .emit_failed = "snippets auto-push: emit text-snippets-updated failed: ",
};

}  // namespace

// The task takes over the receiver and closes it when a stop is requested, which wakes the loop
// from either wait. Notices still waiting out the debounce at that moment are not pushed.
SyncTask snippets_auto_push_task(std::shared_ptr<const AppState> state, PushNoticeReceiver notices,
                                 std::chrono::milliseconds debounce) {
  return sync::start_auto_push<sync::SnippetsSide>("kv-snip-push", std::move(state), std::move(notices), debounce, kTexts);
}

}  // namespace kestavion_app
