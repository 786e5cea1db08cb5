#pragma once
// The data folder, decided anew on every call:
//   1. KESTAVION_DATA_DIR when set, taken exactly as set (no trimming, no checks);
//   2. otherwise the folder "Kestavion" under the application-data folder;
//   3. otherwise none.
// The application-data folder stands in for %APPDATA%: APPDATA when set, else $XDG_DATA_HOME,
// else $HOME/.local/share; none when none of these is set.
#include <filesystem>
#include <optional>

namespace kestavion_platform {

std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> data_dir();
// A file directly inside the data folder; none without a data folder.
std::optional<std::filesystem::path> data_file(const char* name);

}  // namespace kestavion_platform
