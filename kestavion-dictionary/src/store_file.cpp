/*
 * Loads and saves a JSON store file under a path lock. load checks size, encoding and syntax in
 * turn, then passes the parsed document to the accept callback, which can still refuse it; an
 * absent or blank file reaches the callback as null. On failure the caller can have the file moved
 * aside. save replaces the file atomically.
 */
#include "kestavion_dictionary/store_file.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestavion_dictionary::store_file {

namespace fs = std::filesystem;
namespace af = kestavion_platform::atomic_file;
namespace klog = kestavion_base::log;

namespace {

void set_aside_broken(const fs::path& path, const LoadLabels& labels, const LoadError& error) {
  struct stat st {};
  // Moves regular files alone; a directory or device at the path stays where it is.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string error_text =
      fmt::format("{}: {}", error.kind == LoadError::Kind::Io ? "io" : "json parse", error.message);
  auto moved = af::set_aside(path);
  if (moved) {
    klog::warn(labels.log_target, fmt::format("{} file could not be loaded and was set aside", labels.store_name),
               {{"path", path.string()}, {"moved_to", moved->string()}, {"error", error_text}});
  } else {
    klog::warn(labels.log_target, fmt::format("{} file could not be loaded nor set aside", labels.store_name),
               {{"path", path.string()}, {"error", error_text}, {"set_aside_error", moved.error().message}});
  }
}

}  // namespace

std::expected<void, LoadError> load(
    const fs::path& path, const LoadLabels& labels,
    const std::function<std::expected<void, kestavion_base::strict_json::Error>(
        const kestavion_base::strict_json::Value*)>& accept,
    Locking locking, BrokenFile broken) {
  // An optional lets the lock be skipped when the caller holds it. Once taken, it lasts through
  // the callback and through any setting aside.
  std::optional<af::PathLock> lock;
  if (locking == Locking::Take) lock.emplace(path);

  struct stat st {};
  // A failed stat counts as no file yet: the callback gets null and the load succeeds.
  if (::stat(path.c_str(), &st) != 0) {
    (void)accept(nullptr);
    return {};
  }

  auto fail = [&](LoadError error) -> std::expected<void, LoadError> {
    // Must run before the error is moved into the return value, since the log line quotes it.
    if (broken == BrokenFile::SetAside) set_aside_broken(path, labels, error);
    return std::unexpected(std::move(error));
  };

  auto text = af::read_file(path, kMaxStoreFileBytes);
  if (!text) return fail(LoadError{LoadError::Kind::Io, text.error().message});
  // Text of exactly the limit passes this test; one byte more is refused.
  if (text->size() > kMaxStoreFileBytes) {
    return fail(LoadError{LoadError::Kind::Io, fmt::format("file too large (more than {} bytes)", kMaxStoreFileBytes)});
  }
  if (!kestavion_base::utf::is_valid_utf8(*text)) {
    return fail(LoadError{LoadError::Kind::Io, "stream did not contain valid UTF-8"});
  }
  // Blank text is not valid JSON, so it is caught before the parser and treated like an absent
  // file.
  if (kestavion_base::utf::is_blank(*text)) {
    (void)accept(nullptr);
    return {};
  }
  auto doc = kestavion_base::strict_json::parse(*text);
  if (!doc) return fail(LoadError{LoadError::Kind::Json, doc.error().display()});
  // A refusal by the callback counts as a broken file too, so well-formed JSON of the wrong shape
  // can also be set aside.
  if (auto r = accept(&*doc); !r) return fail(LoadError{LoadError::Kind::Json, r.error().display()});
  return {};
}

std::expected<void, af::IoError> save(const fs::path& path, std::string_view text, std::string_view fallback_tmp_name,
                                      Locking locking) {
  af::Options options;
  options.fallback_tmp_name = std::string(fallback_tmp_name);
  // Off when the caller already holds the path lock, as in a read, merge and write under one lock.
  options.lock = locking == Locking::Take;
  return af::write_file_atomic(path, text, options);
}

}  // namespace kestavion_dictionary::store_file
