#pragma once
// The display text of a failed result, or "<succeeded>" when there is no error, so that a test
// expecting a failure fails cleanly instead of reading an error that is not there.
//
//   EXPECT_EQ(kestavion_testing::error_text(store.pull()), "snippets sync not active");
#include <expected>
#include <string>

namespace kestavion_testing {

template <class T, class E>
std::string error_text(const std::expected<T, E>& r) {
  return r ? std::string("<succeeded>") : r.error().display();
}

}  // namespace kestavion_testing
