#pragma once
// Whole-file replacement for the JSON stores and the persona cache: the new content goes into a
// sibling "<name>.tmp", is flushed to the disk and renamed over the target, so a reader sees either
// the old or the new file, never a half-written one.
//
// Several store instances may save the same file (the sync side keeps its own instance): every
// save of one path runs under one process-wide lock per path, the same for every spelling of it.
//
//   auto r = kestavion_platform::atomic_file::write_file_atomic(path, text, {.fallback_tmp_name = "dictionary.tmp"});
//   if (!r) log(r.error().message);
//
//   { kestavion_platform::atomic_file::PathLock lock(path); ... read, maybe set_aside ... }
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace kestavion_platform::atomic_file {

// An operating-system I/O failure: errno (0 when not from the system) and its display text,
// "<description> (os error <n>)" or a plain description.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int err);
  static IoError other(std::string message);
};

// The mutex shared by every writer of this path in the process. Paths are compared after making
// them absolute, normalising them and resolving the existing part through symbolic links.
std::shared_ptr<std::mutex> path_lock(const std::filesystem::path& target);

// Holds the path's lock for its lifetime.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& target);
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::lock_guard<std::mutex> guard_;
};

struct Options {
  // Create a missing parent folder (with all missing folders above it).
  bool create_parent = true;
  // Force the data to the disk before the rename.
  bool sync = true;
  // Delete the temporary file when the rename fails.
  bool remove_tmp_on_rename_failure = true;
  // Take the path's lock for the save; false when the caller already holds a PathLock.
  bool lock = true;
  // Name of the temporary file for a path without a file name ("dictionary.tmp").
  std::string fallback_tmp_name = "file.tmp";
};

// Creates a missing folder with all missing folders above it, each with mode 0700: what the program
// keeps is the user's alone. Folders that exist keep their mode (a data folder the user made).
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Creates (or empties) the temporary file of a replacement, open for writing, with the mode the
// replaced file will have: the target's permission bits when it exists, else 0600.
std::expected<int, IoError> open_replacement(const std::filesystem::path& tmp, const std::filesystem::path& target);

// The temporary file's path: the target's file name plus ".tmp" in the same folder (a name that is
// not valid UTF-8 is converted lossily first); a path without a file name gets `fallback_name`
// appended instead.
std::filesystem::path tmp_path(const std::filesystem::path& target, std::string_view fallback_name);

// Replaces the target's whole content: create the parent when missing (0700, as
// create_private_dirs), create/empty the temporary file (open_replacement), write all bytes (a
// write that accepts nothing fails with "failed to write whole buffer"),
// flush to the disk, close, rename over the target. After a failed write or flush the temporary
// file stays; after a failed rename it is deleted. The target is untouched by every failure.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                               const Options& options = {});

// The file's bytes; at most `limit` + 1 of them are read, so a result longer than `limit` means
// the file is too large (it is noticed without being held in memory whole). Only a regular file
// is read: a folder fails with EISDIR, anything else (a FIFO, a device, a socket) with EINVAL and
// "not a regular file", without blocking on the open.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t limit = static_cast<std::size_t>(-1));

// Moves an existing file aside to "<name>.broken-<UTC time stamp>" (with "-2", "-3", ... when
// that name is taken) in the same folder, so nothing saves over content that failed to load.
// Returns the new path. Does not lock; call under PathLock.
std::expected<std::filesystem::path, IoError> set_aside(const std::filesystem::path& target);

}  // namespace kestavion_platform::atomic_file
