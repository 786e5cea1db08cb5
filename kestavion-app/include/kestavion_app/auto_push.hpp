#pragma once
// The automatic push: the notify handles of the two debouncers (senders of unbounded channels of
// empty messages) and the debouncer tasks. The dictionary and snippet commands call notify() after
// every successful change; the debouncer owns the receiver and, once no notice came for the
// debounce time, pushes the store in its sync slot when that has an open vault session. Each
// notice restarts the wait, so a burst of edits gives one push. A conflict merge during the push
// makes the managed store re-read the file and the pages get the update event. Every outcome is a
// log line; nothing is retried until the next notice.
//
//   auto [handle, notices] = make_auto_push_channel<AutoPusherHandle>();   // handle: managed state
//   ... build the AppState with the handle ...
//   SyncTask pusher = dictionary_auto_push_task(state, std::move(notices));  // start-up, before the shell runs
//   handle.notify();                                     // never blocks, never fails
//
// The task runs on a thread of its own (sync_runtime.hpp) until its channel closes or the
// returned handle is destroyed; keep the handle for the life of the process.
#include "kestavion_app/sync_runtime.hpp"
#include "kestavion_base/channel.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace kestavion_app {

struct AppState;

// One notification; carries nothing.
struct PushNotice {};

using PushNoticeReceiver = kestavion_base::Receiver<PushNotice>;

namespace detail {
// What differs between the dictionary's and the snippets' handle: the log line when the
// debouncer's receiver is gone.
struct AutoPushLabels {
  const char* target;
  const char* dropped_message;
};
inline constexpr AutoPushLabels kDictionaryPushLabels{"kestavion_app::auto_push",
                                                      "auto-push: receiver dropped, ignoring notification"};
inline constexpr AutoPushLabels kSnippetsPushLabels{"kestavion_app::auto_push_snippets",
                                                    "snippets auto-push: receiver dropped, ignoring"};

// Sends one notice; a closed channel is logged at DEBUG with the handle's label and ignored.
void notify(const kestavion_base::Sender<PushNotice>& sender, const AutoPushLabels& labels);
}  // namespace detail

template <const detail::AutoPushLabels& Labels>
class BasicAutoPusherHandle {
 public:
  BasicAutoPusherHandle() = default;
  explicit BasicAutoPusherHandle(kestavion_base::Sender<PushNotice> sender) : sender_(std::move(sender)) {}

  void notify() const { detail::notify(sender_, Labels); }

 private:
  kestavion_base::Sender<PushNotice> sender_;
};

// The dictionary's debouncer.
using AutoPusherHandle = BasicAutoPusherHandle<detail::kDictionaryPushLabels>;
// The snippets' debouncer.
using SnippetsAutoPusherHandle = BasicAutoPusherHandle<detail::kSnippetsPushLabels>;

template <class Handle>
std::pair<Handle, PushNoticeReceiver> make_auto_push_channel() {
  auto [tx, rx] = kestavion_base::make_channel<PushNotice>();
  return {Handle(std::move(tx)), std::move(rx)};
}

inline constexpr std::chrono::milliseconds kAutoPushDebounce{5000};

// The debouncers (log targets "kestavion_app::auto_push" and "kestavion_app::auto_push_snippets").
// `notices` is the receiver of the handle in `state`; `debounce` is 5 s in the program.
SyncTask dictionary_auto_push_task(std::shared_ptr<const AppState> state, PushNoticeReceiver notices,
                                   std::chrono::milliseconds debounce = kAutoPushDebounce);
SyncTask snippets_auto_push_task(std::shared_ptr<const AppState> state, PushNoticeReceiver notices,
                                 std::chrono::milliseconds debounce = kAutoPushDebounce);

}  // namespace kestavion_app
