#pragma once
// The private folders update packages are downloaded into: "kestavion-update-XXXXXX" in the
// temporary folder, 0700, locked (flock on the folder) for as long as the process that made it
// uses it. A download that fails removes its folder; one that is killed leaves it, and the next
// start of the program removes such leftovers: folders with that prefix, owned by this user, older
// than the running process and not locked (a folder another running instance downloads into, or
// keeps for its installer, stays).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestavion_shell::detail {

inline constexpr std::string_view kUpdateFolderPrefix = "kestavion-update-";

class UpdateFolder {
 public:
  // A fresh folder under `root`; the error is a German reason.
  static std::expected<UpdateFolder, std::string> create(const std::filesystem::path& root);
  UpdateFolder(UpdateFolder&& o) noexcept;
  UpdateFolder& operator=(UpdateFolder&&) = delete;
  ~UpdateFolder();  // removes the folder unless kept, then lets go of the lock

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder (the installer runs from there) and its lock until the process ends.
  void keep();

 private:
  UpdateFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool keep_ = false;
};

// Removes the leftover update folders under `root` (see above) modified before `older_than`;
// returns how many were removed.
std::size_t remove_stale_update_folders(const std::filesystem::path& root,
                                        std::chrono::system_clock::time_point older_than);

// The temporary folder: TMPDIR when set, else /tmp.
std::filesystem::path default_temp_root();

// When the running process started (from /proc; rounded down to the second, so never later).
std::chrono::system_clock::time_point process_start_time();

}  // namespace kestavion_shell::detail
