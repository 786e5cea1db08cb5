#pragma once
// Loopback ports for network tests.

namespace kestavion_testing {

// A loopback TCP port that was free a moment ago and has no listener: connecting is refused.
int closed_port();

}  // namespace kestavion_testing
