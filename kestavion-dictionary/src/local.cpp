/*
 * Holds the dictionary entries in memory, mirrors them to a JSON file and applies them to text.
 * The mutating methods change entries_ first and then write the whole list, so after a failed save
 * the change is still in memory and the caller gets the error, or a log line in the case of hits.
 * reload_and_merge_remote instead starts from the file and keeps its lock from the read to the
 * write. apply_dictionary touches no store: it returns the new text and the ids of the entries
 * that matched, which is the form record_hits takes.
 */
#include "kestavion_dictionary/local.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_dictionary/hit_count.hpp"
#include "kestavion_dictionary/record_io.hpp"
#include "kestavion_dictionary/store_file.hpp"
#include "kestavion_platform/data_dir.hpp"
#include "kestavion_dictionary/merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kestavion_dictionary {

namespace klog = kestavion_base::log;
namespace sj = kestavion_base::strict_json;

namespace {

constexpr std::string_view kTarget = "kestavion_dictionary::local";

DictionaryStoreError from_load_error(const store_file::LoadError& e) {
  return e.kind == store_file::LoadError::Kind::Io ? DictionaryStoreError::io(e.message)
                                                   : DictionaryStoreError::json(e.message);
}

// Loads the list through store_file::load, whose callback fills entries. The vector is assigned
// after the whole list has parsed, so one bad entry fails the load and no partial list gets out.
std::expected<std::vector<DictionaryEntry>, DictionaryStoreError> read_file(
    const std::filesystem::path& path, store_file::Locking locking = store_file::Locking::Take,
    store_file::BrokenFile broken = store_file::BrokenFile::Leave) {
  std::vector<DictionaryEntry> entries;
  auto r = store_file::load(
      path, {kTarget, "dictionary"},
      [&](const sj::Value* doc) -> std::expected<void, sj::Error> {
        // A null document means that the file is absent or blank; entries stays empty and the load
        // succeeds.
        if (!doc) return {};
        auto list = read_dictionary_entries(*doc);
        if (!list) return std::unexpected(list.error());
        entries = std::move(*list);
        return {};
      },
      locking, broken);
  if (!r) return std::unexpected(from_load_error(r.error()));
  return entries;
}

}  // namespace

std::string DictionaryStoreError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Json: return "json parse: " + detail;
    case Kind::NotFound: return "entry not found: " + id.to_string();
    case Kind::Regex: return "regex compile: " + detail;
  }
  return detail;
}

std::string DictionaryStoreError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({})", detail);
    case Kind::Json: return fmt::format("Json({})", detail);
    case Kind::NotFound: return fmt::format("NotFound({})", id.to_string());
    case Kind::Regex: return fmt::format("Regex({})", detail);
  }
  return detail;
}

std::expected<LocalJsonDictionary, DictionaryStoreError> LocalJsonDictionary::open(std::filesystem::path path,
                                                                                 store_file::BrokenFile broken) {
  // Setting a broken file aside does not turn the failure into success: the error still comes
  // back. A caller that wants to carry on can use empty() with the same path.
  auto entries = read_file(path, store_file::Locking::Take, broken);
  if (!entries) return std::unexpected(entries.error());
  klog::info(kTarget, "dictionary loaded", {{"path", path.string()}, {"entry_count", entries->size()}});
  return LocalJsonDictionary(std::move(path), std::move(*entries));
}

// Does not touch the disk, so a file already at this path stays there until the first save
// replaces it.
LocalJsonDictionary LocalJsonDictionary::empty(std::filesystem::path path) {
  return LocalJsonDictionary(std::move(path), {});
}

std::expected<void, DictionaryStoreError> LocalJsonDictionary::reload() {
  auto entries = read_file(path_);
  if (!entries) return std::unexpected(entries.error());
  // Reached after a successful read; on failure the old entries stay in use.
  entries_ = std::move(*entries);
  return {};
}

std::string dictionary_file_text(const std::vector<DictionaryEntry>& entries) {
  ordered_json array = ordered_json::array();
  for (const auto& e : entries) array.push_back(write_dictionary_entry(e));
  return record_io::dump_store_array(array);
}

// Writes the list in memory without reading the file first, so whatever the file held before is
// replaced.
std::expected<void, DictionaryStoreError> LocalJsonDictionary::save() {
  auto r = store_file::save(path_, dictionary_file_text(entries_), "dictionary.tmp");
  if (!r) return std::unexpected(DictionaryStoreError::io(r.error().message));
  return {};
}

// Returns copies, disabled entries included, in stored order.
std::vector<DictionaryEntry> LocalJsonDictionary::list(const Scope& scope) const {
  std::vector<DictionaryEntry> out;
  for (const auto& e : entries_)
    if (e.scope == scope) out.push_back(e);
  return out;
}

std::expected<void, DictionaryStoreError> LocalJsonDictionary::add(DictionaryEntry entry) {
  entries_.push_back(std::move(entry));
  return save();
}

// Changes the first entry with this id and leaves alone the fields the patch does not set. An
// unknown id returns before the save, so the file is not rewritten.
std::expected<void, DictionaryStoreError> LocalJsonDictionary::update(const Uuid& id, const DictionaryEntryPatch& patch) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DictionaryEntry& e) { return e.id == id; });
  if (it == entries_.end()) return std::unexpected(DictionaryStoreError::not_found(id));
  if (patch.from) it->from = *patch.from;
  if (patch.to) it->to = *patch.to;
  if (patch.case_sensitive) it->case_sensitive = *patch.case_sensitive;
  if (patch.word_boundary) it->word_boundary = *patch.word_boundary;
  if (patch.enabled) it->enabled = *patch.enabled;
  // Stamped even when the patch sets no field.
  it->updated_at = now_ms();
  return save();
}

std::expected<void, DictionaryStoreError> LocalJsonDictionary::remove(const Uuid& id) {
  // Erases every entry with this id, whereas update stops at the first.
  const auto removed = std::erase_if(entries_, [&](const DictionaryEntry& e) { return e.id == id; });
  if (removed == 0) return std::unexpected(DictionaryStoreError::not_found(id));
  return save();
}

// Wraps the single id in a span of length one, which is valid for the length of the call.
void LocalJsonDictionary::record_hit(const Uuid& id) { record_hits({&id, 1}); }

void LocalJsonDictionary::record_hits(std::span<const Uuid> ids) {
  // When no count changed there is nothing to store, and the file write is skipped.
  if (!count_hits(entries_, ids)) return;
  // Hits have no error return, so a failed save is logged. The new counts stay in memory and go
  // out with the next save that succeeds.
  if (auto r = save(); !r) {
    klog::warn(kTarget, "dictionary save after record_hit failed", {{"error", r.error().display()}});
  }
}

std::vector<DictionaryEntry> LocalJsonDictionary::pipeline_entries() const {
  std::vector<DictionaryEntry> out;
  for (const auto& e : entries_)
    if (e.scope.is_personal() && e.enabled) out.push_back(e);
  // Puts the most used entries first. The sort is stable, so equal counts keep their stored order:
  // counts 3, 7, 3 become 7, then the first 3, then the second. The order matters because
  // apply_dictionary runs the entries one after another.
  std::stable_sort(out.begin(), out.end(),
                   [](const DictionaryEntry& a, const DictionaryEntry& b) { return a.hit_count > b.hit_count; });
  return out;
}

// Merges into the entries in memory; reload_and_merge_remote merges into what the file holds at
// that moment.
std::expected<void, DictionaryStoreError> LocalJsonDictionary::merge_remote(const std::vector<DictionaryEntry>& remote) {
  return replace_entries(merge::merge_records(entries_, remote));
}

std::expected<void, DictionaryStoreError> LocalJsonDictionary::reload_and_merge_remote(
    const std::vector<DictionaryEntry>& remote) {
  // Held until the method returns, so no other holder of this lock can write between the read and
  // the save. Both calls below pass HeldByCaller and do not take it themselves.
  kestavion_platform::atomic_file::PathLock lock(path_);
  auto entries = read_file(path_, store_file::Locking::HeldByCaller);
  if (!entries) return std::unexpected(entries.error());
  // The merge starts from the entries just read, so a change that was in memory but not in the
  // file is dropped.
  entries_ = merge::merge_records(*entries, remote);
  auto r = store_file::save(path_, dictionary_file_text(entries_), "dictionary.tmp", store_file::Locking::HeldByCaller);
  if (!r) return std::unexpected(DictionaryStoreError::io(r.error().message));
  return {};
}

std::expected<void, DictionaryStoreError> LocalJsonDictionary::replace_entries(std::vector<DictionaryEntry> entries) {
  entries_ = std::move(entries);
  return save();
}

std::optional<std::filesystem::path> dictionary_path() { return kestavion_platform::data_file("dictionary.json"); }

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would become a huge number when
  // cast to unsigned; it is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<ApplyOutcome, DictionaryStoreError> apply_dictionary(std::string_view text,
                                                                   std::span<const DictionaryEntry> entries) {
  // Points into the caller's span, which must outlive this call; the outcome itself holds copies.
  std::vector<const DictionaryEntry*> kept;
  kept.reserve(entries.size());
  for (const auto& e : entries)
    if (e.enabled) kept.push_back(&e);
  ApplyOutcome outcome;
  // Returns before compiling, so a pattern that would fail goes unreported when the text is empty.
  if (kept.empty() || text.empty()) {
    outcome.text = std::string(text);
    return outcome;
  }
  std::vector<std::shared_ptr<const replace::Pattern>> patterns;
  patterns.reserve(kept.size());
  // Compiles the patterns before replacing anything: one that fails ends the call with an error,
  // and no half-replaced text is returned.
  for (const auto* e : kept) {
    auto p = replace::compile_record(e->from, e->case_sensitive, e->word_boundary);
    if (!p) return std::unexpected(DictionaryStoreError::regex(p.error().message));
    patterns.push_back(std::move(*p));
  }
  outcome.text = std::string(text);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Works on the output of the entries before it. With "a" to "b" followed by "b" to "c", the
    // text "a" ends as "c" and both ids are recorded. An id is added once per matching entry,
    // however many places it replaced.
    if (patterns[i]->replace_all(outcome.text, kept[i]->to)) outcome.hits.push_back(kept[i]->id);
  }
  return outcome;
}

}  // namespace kestavion_dictionary
