#pragma once
// Starts a named, detached thread with a 2 MiB stack. Failing to create it ends the process: the
// hotkey services cannot run without their threads.
#include <functional>
#include <string>

namespace kestavion_hotkey::detail {

void spawn_detached(const std::string& name, std::move_only_function<void()> body);

}  // namespace kestavion_hotkey::detail
