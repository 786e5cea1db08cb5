#pragma once
// Named, detached threads with the default 2 MiB stack. A thread that cannot be created ends the
// process with code 1: the program cannot work without any of its threads.
#include <functional>
#include <string>

namespace kestavion_app::detail {

void spawn_detached(const std::string& name, std::move_only_function<void()> body);

}  // namespace kestavion_app::detail
