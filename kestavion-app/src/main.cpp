// The process entry.
#include "kestavion_base/log.hpp"

namespace klog = kestavion_base::log;

// Logging is initialised before the start line is written.
int main() {
  klog::init();
  klog::info("kestavion_app", "kestavion starting", {{"version", "0.7.2"}});
  return 0;
}
