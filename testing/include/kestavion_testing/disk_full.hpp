#pragma once
// A full disk, for tests of writers: the body runs in a forked child in which every write that
// would make a file longer than `limit` bytes fails with EFBIG ("File too large"), as a write to
// a full disk fails part-way. Returns the text the body returned in the child.
//
//   auto report = kestavion_testing::with_file_size_limit(200, [] { return save().error(); });
#include <cstddef>
#include <functional>
#include <string>

namespace kestavion_testing {

std::string with_file_size_limit(std::size_t limit, const std::function<std::string()>& body);

}  // namespace kestavion_testing
