// The notify handles and the dictionary's push debouncer.
#include "auto_sync.hpp"

namespace kestavion_app {

namespace detail {

// Signals edits to a push debouncer and starts the one for the dictionary. A notice carries no
// data: once notices have paused for the debounce time, the shared loop reloads the local file and
// pushes what it finds there. A notice that cannot be sent is only logged at debug level, so the
// caller never learns of it.
void notify(const kestavion_base::Sender<PushNotice>& sender, const AutoPushLabels& labels) {
  if (!sender.send(PushNotice{})) kestavion_base::log::debug(labels.target, labels.dropped_message);
}

}  // namespace detail

namespace {

constexpr sync::AutoPushTexts kTexts{
    .target = detail::kDictionaryPushLabels.target,
    .started = "auto-push debouncer started, debounce=",
    .closed = "auto-push debouncer: channel closed, shutting down",
    .reset = "auto-push: debounce reset",
    .closed_during_debounce = "auto-push debouncer: channel closed during debounce, shutting down",
    .not_initialized = "auto-push: cloud sync not initialized, skipping",
    .not_active = "auto-push: sync not active, skipping",
    .reload_failed = "auto-push: reload from disk failed: ",
    .success = "auto-push: success",
    .failed = "auto-push: push failed: ",
    .store_reload_failed = "auto-push: dictionary state reload failed: ",
    .emit_failed = "auto-push: emit dictionary-updated failed: ",
};

}  // namespace

// Each notice restarts the wait: with a debounce of 5 s, notices at 0 s and 3 s lead to one push
// at 8 s.
SyncTask dictionary_auto_push_task(std::shared_ptr<const AppState> state, PushNoticeReceiver notices,
                                   std::chrono::milliseconds debounce) {
  return sync::start_auto_push<sync::DictionarySide>("kv-dict-push", std::move(state), std::move(notices), debounce, kTexts);
}

}  // namespace kestavion_app
