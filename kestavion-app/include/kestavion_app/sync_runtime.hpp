#pragma once
// Where cloud-sync work runs.
//
// A sync operation blocks its thread for as long as its requests take (up to 30 s each, a push
// makes up to three uploads) and for the Argon2 derivations of a set-up or password login, and it
// holds its sync slot's lock meanwhile, so that other work on the same slot waits for it. None of
// that may occupy the shared runtime (kestavion_base::Runtime::shared()), whose workers carry the
// overlay-state and audio-level tasks, delayed overlay hides and the other asynchronous commands.
// So:
//   - the 18 sync commands and set_kestavion_api_key (which waits for the slots to end the old
//     account's sessions) run as tasks on cloud_sync_runtime(), a pool of its own;
//   - each automatic task (the dictionary and snippets push debouncers and pull loops) runs on a
//     dedicated named thread owned by the SyncTask handle its start function returns;
//   - account_is_unlocked runs on the main thread: it only looks at a mutex-guarded value.
// The slots are blocking reader-writer locks; only these threads ever wait on them.
//
//   SyncTask task("kv-demo", [](std::stop_token stop) { ... until stop.stop_requested() ... });
//   // ~SyncTask: requests the stop and joins.
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace kestavion_base {
class Runtime;
}

namespace kestavion_app {

// The pool of the sync commands: eight workers, so that commands waiting for one slot leave room
// for the other slot's commands.
kestavion_base::Runtime& cloud_sync_runtime();

// One automatic sync loop on a thread of its own. The loop gets a stop token and must return soon
// after a stop is requested; destroying the handle (or stop()) requests it and waits for the loop.
class SyncTask {
 public:
  SyncTask() = default;
  // Starts the thread with a name of at most 15 characters; ends the process when no thread can be
  // made (a sync task that silently never ran would lose the user's edits from the server).
  SyncTask(std::string name, std::function<void(std::stop_token)> loop);
  SyncTask(SyncTask&&) noexcept = default;
  SyncTask& operator=(SyncTask&&) noexcept = default;
  ~SyncTask() = default;

  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

}  // namespace kestavion_app
