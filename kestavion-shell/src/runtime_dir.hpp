#pragma once
// The runtime folder of one data folder: where the single-instance socket and the launcher's
// page files live, mode 0700. "$XDG_RUNTIME_DIR/kestavion-<uid>-<16 hex digits of the data
// folder's SHA-256>" when XDG_RUNTIME_DIR is ours; else ".runtime" inside the data folder (created
// 0700 when missing), a place no other user can take first; without a data folder
// "/tmp/kestavion-<uid>-<hex>". A folder there that is not ours, or not a real folder, is refused.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestavion_shell::detail {

std::expected<std::filesystem::path, std::string> ensure_runtime_dir(const std::optional<std::filesystem::path>& data_dir);

// A folder that only we may use: created 0700 when missing; refused when it is a symbolic link,
// not a folder or owned by another user; group and other rights taken away when present.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Writes `contents` to `path` with mode 0600 (replacing it atomically).
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace kestavion_shell::detail
