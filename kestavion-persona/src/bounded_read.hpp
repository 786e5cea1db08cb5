#pragma once
// Reading a whole file with a size bound, so that an oversized file is noticed without being held
// in memory.
#include <expected>
#include <filesystem>
#include <string>

namespace kestavion_persona::detail {

// The file's bytes; at most `limit` + 1 of them are read, so a result longer than `limit` means
// the file is too large. Fails with the errno of the failed call.
std::expected<std::string, int> read_bounded(const std::filesystem::path& path, std::size_t limit);

}  // namespace kestavion_persona::detail
