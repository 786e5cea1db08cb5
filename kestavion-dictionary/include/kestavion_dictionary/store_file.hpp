#pragma once
// The file protocol shared by the dictionary and the snippets store: a bare JSON array of records,
// read whole and replaced atomically.
//
// Reading: a file whose metadata cannot be read counts as absent (empty list); a read failure or
// content that is not UTF-8 is an I/O error; a file that is blank after trimming Unicode white
// space is an empty list; otherwise the whole text must be one JSON value (only JSON white space
// around it) that the caller's reader accepts. Only regular files of at most kMaxStoreFileBytes
// are read.
//
// A regular file that exists but fails to load is set aside beside itself with a time stamp (WARN
// with the new name) when the caller asks for it: the store's own opening at start-up, which then
// starts empty, so that no later save replaces the user's data unseen. Every other reader (the
// sync side's instance, its re-reads and merges) leaves the file where it is and fails: its
// content may hold entries not yet uploaded, and the next local save writes a whole file again.
#include "kestavion_base/strict_json.hpp"
#include "kestavion_platform/atomic_file.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestavion_dictionary::store_file {

struct LoadError {
  enum class Kind { Io, Json };
  Kind kind;
  std::string message;  // the I/O error's text, or the JSON reader's message with its position
};

struct LoadLabels {
  std::string_view log_target;  // e.g. "kestavion_dictionary::local"
  std::string_view store_name;  // e.g. "dictionary", used in the WARN lines
};

// Whether the call takes the path's lock itself or runs under a PathLock its caller holds (a
// read-merge-save keeps one lock across all three steps).
enum class Locking { Take, HeldByCaller };

// What becomes of a regular file that exists but does not load.
enum class BrokenFile { Leave, SetAside };

// The largest store file read: far above any list a user keeps, and the sync replies' own bound.
inline constexpr std::size_t kMaxStoreFileBytes = 64u * 1024 * 1024;

// `accept` receives the parsed document, or nullptr for an absent or blank file, and returns the
// record reader's error when the document is no valid list.
std::expected<void, LoadError> load(
    const std::filesystem::path& path, const LoadLabels& labels,
    const std::function<std::expected<void, kestavion_base::strict_json::Error>(
        const kestavion_base::strict_json::Value*)>& accept,
    Locking locking = Locking::Take, BrokenFile broken = BrokenFile::Leave);

// Atomic replace through "<name>.tmp" (or `fallback_tmp_name` for a path without a file name),
// flushed to the disk, under the path's lock.
std::expected<void, kestavion_platform::atomic_file::IoError> save(const std::filesystem::path& path,
                                                                   std::string_view text,
                                                                   std::string_view fallback_tmp_name,
                                                                   Locking locking = Locking::Take);

}  // namespace kestavion_dictionary::store_file
