#pragma once
// The notify handles of the two automatic-push debouncers: senders of unbounded channels of empty
// messages. The dictionary and snippet commands call notify() after every successful change; the
// debouncer task owns the receiver and pushes after a quiet period.
//
//   auto [handle, notices] = make_auto_push_channel();   // handle: managed state; notices: the task
//   handle.notify();                                     // never blocks, never fails
#include "kestavion_base/channel.hpp"

#include <utility>

namespace kestavion_app {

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

}  // namespace kestavion_app
