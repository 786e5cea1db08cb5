#pragma once
// Named, detached threads with a 2 MiB stack, for the program's long-lived workers (hotkey
// threads, forwarders, the pipeline, the overlay tasks). A thread that cannot be created ends the
// process with exit code 1 and "Error: cannot create thread <name>: <reason>" on standard error:
// the program cannot work without any of them.
//
//   kestavion_base::spawn_detached("kv-pipeline", [rx = std::move(rx)]() mutable { run(std::move(rx)); });
#include <functional>
#include <string>

namespace kestavion_base {

void spawn_detached(const std::string& name, std::move_only_function<void()> body);

}  // namespace kestavion_base
