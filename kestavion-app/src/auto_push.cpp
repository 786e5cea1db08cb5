#include "kestavion_app/auto_push.hpp"

#include "kestavion_base/log.hpp"

namespace kestavion_app::detail {

void notify(const kestavion_base::Sender<PushNotice>& sender, const AutoPushLabels& labels) {
  if (!sender.send(PushNotice{})) kestavion_base::log::debug(labels.target, labels.dropped_message);
}

}  // namespace kestavion_app::detail
