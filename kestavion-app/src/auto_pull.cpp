// The dictionary's automatic pull.
#include "auto_sync.hpp"

namespace kestavion_app {

namespace {

// Binds the shared pull loop to the dictionary by giving it a side type, a thread name and these
// log texts. The running thread keeps only a reference to the texts, so they must have static
// storage.
constexpr sync::AutoPullTexts kTexts{
    .target = "kestavion_app::auto_pull",
    .started = "auto-pull task started, interval=",
    .not_initialized = "auto-pull: cloud sync not initialized, skipping",
    .not_active = "auto-pull: sync not active, skipping",
    .failed = "auto-pull: failed: ",
    .unchanged = "auto-pull: server unchanged",
    .merged = "auto-pull: merged new server data",
    .store_reload_failed = "auto-pull: dictionary state reload failed: ",
    .emit_failed = "auto-pull: emit dictionary-updated failed: ",
};

}  // namespace

// The loop waits before it pulls, so the first pull comes one full interval after the start.
SyncTask dictionary_auto_pull_task(std::shared_ptr<const AppState> state, std::chrono::milliseconds interval) {
  return sync::start_auto_pull<sync::DictionarySide>("kv-dict-pull", std::move(state), interval, kTexts);
}

}  // namespace kestavion_app
