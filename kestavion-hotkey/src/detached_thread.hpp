#pragma once
// The hotkey threads and their forwarders are named, detached threads; one that cannot be created
// ends the process (kestavion_base::spawn_detached).
#include "kestavion_base/thread.hpp"

namespace kestavion_hotkey::detail {

using kestavion_base::spawn_detached;

}  // namespace kestavion_hotkey::detail
