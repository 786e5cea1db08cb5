/*
 * Keeps the snippets as a list in memory, mirrors it to a JSON file, and applies snippets to text.
 * The methods that edit the list change memory first and then write the whole list, so after a
 * failed save memory is ahead of the file. add() and update() check lengths and duplicate
 * triggers, while the replace and merge paths take records as they come. pipeline_snippets() picks
 * and orders the entries in the way apply_snippets() expects.
 */
#include "kestavion_snippets/local.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_dictionary/merge.hpp"
#include "kestavion_dictionary/hit_count.hpp"
#include "kestavion_dictionary/record_io.hpp"
#include "kestavion_dictionary/store_file.hpp"
#include "kestavion_platform/data_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace kestavion_snippets {

namespace klog = kestavion_base::log;
namespace replace = kestavion_dictionary::replace;
namespace store_file = kestavion_dictionary::store_file;

namespace {

constexpr std::string_view kTarget = "kestavion_snippets::local";

// The callback gets a null document when there is nothing to parse, which counts as success and
// gives an empty list. A load error of kind Io stays Io; other kinds become Json.
std::expected<std::vector<TextSnippet>, SnippetStoreError> read_file(
    const std::filesystem::path& path, store_file::Locking locking = store_file::Locking::Take,
    store_file::BrokenFile broken = store_file::BrokenFile::Leave) {
  std::vector<TextSnippet> snippets;
  auto r = store_file::load(
      path, {kTarget, "text_snippets"},
      [&](const sj::Value* doc) -> std::expected<void, sj::Error> {
        if (!doc) return {};
        auto list = read_text_snippets(*doc);
        if (!list) return std::unexpected(list.error());
        snippets = std::move(*list);
        return {};
      },
      locking, broken);
  if (!r) {
    return std::unexpected(r.error().kind == store_file::LoadError::Kind::Io ? SnippetStoreError::io(r.error().message)
                                                                             : SnippetStoreError::json(r.error().message));
  }
  return snippets;
}

}  // namespace

std::string SnippetValidationError::display() const {
  switch (kind) {
    case Kind::TriggerTooShort: return fmt::format("Trigger ist zu kurz (mindestens {} Zeichen)", limit);
    case Kind::TriggerTooLong: return fmt::format("Trigger ist zu lang (maximal {} Zeichen)", limit);
    case Kind::ReplacementTooLong: return fmt::format("Ersetzungs-Text ist zu lang (maximal {} Zeichen)", limit);
    case Kind::DuplicateTrigger: return "Ein Eintrag mit diesem Trigger existiert bereits";
  }
  return {};
}

std::string SnippetValidationError::fmt_debug() const {
  switch (kind) {
    // Doubled braces are fmt's escape for literal ones, so a limit of 4 prints as "TriggerTooShort
    // { min: 4 }".
    case Kind::TriggerTooShort: return fmt::format("TriggerTooShort {{ min: {} }}", limit);
    case Kind::TriggerTooLong: return fmt::format("TriggerTooLong {{ max: {} }}", limit);
    case Kind::ReplacementTooLong: return fmt::format("ReplacementTooLong {{ max: {} }}", limit);
    case Kind::DuplicateTrigger: return "DuplicateTrigger";
  }
  return {};
}

// The member that is read depends on the kind: `id` for NotFound, `invalid` for Invalid, `detail`
// for the others.
std::string SnippetStoreError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::Json: return "json parse: " + detail;
    case Kind::NotFound: return "entry not found: " + id.to_string();
    case Kind::Regex: return "regex compile: " + detail;
    case Kind::Invalid: return "invalid snippet: " + invalid.display();
  }
  return detail;
}

std::string SnippetStoreError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({})", detail);
    case Kind::Json: return fmt::format("Json({})", detail);
    case Kind::NotFound: return fmt::format("NotFound({})", id.to_string());
    case Kind::Regex: return fmt::format("Regex({})", detail);
    case Kind::Invalid: return fmt::format("Invalid({})", invalid.fmt_debug());
  }
  return detail;
}

// Compares whole triggers after lower-casing, whatever their case_sensitive, enabled or scope
// values: "MfG" and "mfg" clash even if both are case-sensitive. `skip_id` leaves out the entry
// being edited, so that it can keep its own trigger or change just its case.
bool is_duplicate_trigger(std::span<const TextSnippet> snippets, std::string_view trigger,
                          const std::optional<Uuid>& skip_id) {
  const std::string wanted = unicode_lowercase(trigger);
  for (const auto& s : snippets) {
    if (skip_id && s.id == *skip_id) continue;
    if (unicode_lowercase(s.trigger) == wanted) return true;
  }
  return false;
}

// Returns the first broken limit, trigger before replacement, or nullopt if the lengths are fine.
// Both bounds are inclusive and count characters, not bytes: "äää" counts as 3 although it takes 6
// bytes. The replacement has no lower bound, so an empty one passes.
std::optional<SnippetValidationError> validate_lengths(std::string_view trigger, std::string_view replacement) {
  const std::size_t n = replace::char_count(trigger);
  if (n < kTriggerMinChars) return SnippetValidationError::trigger_too_short();
  if (n > kTriggerMaxChars) return SnippetValidationError::trigger_too_long();
  if (replace::char_count(replacement) > kReplacementMaxChars) return SnippetValidationError::replacement_too_long();
  return std::nullopt;
}

std::expected<LocalJsonSnippets, SnippetStoreError> LocalJsonSnippets::open(std::filesystem::path path,
                                                                           store_file::BrokenFile broken) {
  auto snippets = read_file(path, store_file::Locking::Take, broken);
  if (!snippets) return std::unexpected(snippets.error());
  // Must come before the return, which moves both the path and the list away.
  klog::info(kTarget, "text_snippets loaded", {{"path", path.string()}, {"snippet_count", snippets->size()}});
  return LocalJsonSnippets(std::move(path), std::move(*snippets));
}

// Does not look at the file; the first save writes over whatever is there.
LocalJsonSnippets LocalJsonSnippets::empty(std::filesystem::path path) { return LocalJsonSnippets(std::move(path), {}); }

// On failure the list in memory stays as it was; on success it is replaced, and changes that were
// never saved are lost.
std::expected<void, SnippetStoreError> LocalJsonSnippets::reload() {
  auto snippets = read_file(path_);
  if (!snippets) return std::unexpected(snippets.error());
  snippets_ = std::move(*snippets);
  return {};
}

std::string text_snippets_file_text(const std::vector<TextSnippet>& snippets) {
  ordered_json array = ordered_json::array();
  for (const auto& s : snippets) array.push_back(write_text_snippet(s));
  return kestavion_dictionary::record_io::dump_store_array(array);
}

// The text comes from memory alone, so entries that another store object wrote since the last load
// are not in it. reload_and_merge_remote() is the path that reads the file first.
std::expected<void, SnippetStoreError> LocalJsonSnippets::save() {
  auto r = store_file::save(path_, text_snippets_file_text(snippets_), "text_snippets.tmp");
  if (!r) return std::unexpected(SnippetStoreError::io(r.error().message));
  return {};
}

std::vector<TextSnippet> LocalJsonSnippets::list(const Scope& scope) const {
  std::vector<TextSnippet> out;
  for (const auto& s : snippets_)
    if (s.scope == scope) out.push_back(s);
  return out;
}

// Picks enabled personal snippets and sorts them by trigger length, longest first, then by hit
// count. Triggers of 5 characters with 2 hits, 13 with 0 and 5 with 9 come out as 13, 5 (9 hits),
// 5 (2 hits). apply_snippets() sorts stably by length alone, so the hit-count order among equal
// lengths survives there.
std::vector<TextSnippet> LocalJsonSnippets::pipeline_snippets() const {
  struct Keyed {
    std::size_t length;
    // Points into snippets_, which stays unchanged until the copies are made below.
    const TextSnippet* snippet;
  };
  std::vector<Keyed> keyed;
  for (const auto& s : snippets_)
    if (s.scope.is_personal() && s.enabled) keyed.push_back({replace::char_count(s.trigger), &s});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.length != b.length) return a.length > b.length;
    return a.snippet->hit_count > b.snippet->hit_count;
  });
  std::vector<TextSnippet> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(*k.snippet);
  return out;
}

// Both checks run before the list is touched, so a refused snippet leaves no trace. The id and
// timestamps are stored as the caller set them, and the id is not compared with existing ones.
std::expected<void, SnippetStoreError> LocalJsonSnippets::add(TextSnippet snippet) {
  if (auto invalid = validate_lengths(snippet.trigger, snippet.replacement)) {
    return std::unexpected(SnippetStoreError::invalid_snippet(*invalid));
  }
  if (is_duplicate_trigger(snippets_, snippet.trigger)) {
    return std::unexpected(SnippetStoreError::invalid_snippet(SnippetValidationError::duplicate_trigger()));
  }
  snippets_.push_back(std::move(snippet));
  return save();
}

std::expected<void, SnippetStoreError> LocalJsonSnippets::update(const Uuid& id, const TextSnippetPatch& patch) {
  // Runs before the lookup: an unknown id combined with a taken trigger is reported as a
  // duplicate, not as not found.
  if (patch.trigger && is_duplicate_trigger(snippets_, *patch.trigger, id)) {
    return std::unexpected(SnippetStoreError::invalid_snippet(SnippetValidationError::duplicate_trigger()));
  }
  auto it = std::find_if(snippets_.begin(), snippets_.end(), [&](const TextSnippet& s) { return s.id == id; });
  if (it == snippets_.end()) return std::unexpected(SnippetStoreError::not_found(id));
  // A field missing from the patch is checked with its stored value, so the limits apply to the
  // entry as it will be. A patch that merely flips `enabled` is thus refused too if the stored
  // trigger is out of range.
  const std::string& trigger = patch.trigger ? *patch.trigger : it->trigger;
  const std::string& replacement = patch.replacement ? *patch.replacement : it->replacement;
  if (auto invalid = validate_lengths(trigger, replacement)) {
    return std::unexpected(SnippetStoreError::invalid_snippet(*invalid));
  }
  // Assignments start only after the last check, so a refused patch never leaves the entry half
  // changed.
  if (patch.trigger) it->trigger = *patch.trigger;
  if (patch.replacement) it->replacement = *patch.replacement;
  if (patch.case_sensitive) it->case_sensitive = *patch.case_sensitive;
  if (patch.word_boundary) it->word_boundary = *patch.word_boundary;
  if (patch.enabled) it->enabled = *patch.enabled;
  it->updated_at = now_ms();
  return save();
}

std::expected<void, SnippetStoreError> LocalJsonSnippets::remove(const Uuid& id) {
  const auto removed = std::erase_if(snippets_, [&](const TextSnippet& s) { return s.id == id; });
  // An unknown id returns here without writing the file.
  if (removed == 0) return std::unexpected(SnippetStoreError::not_found(id));
  return save();
}

void LocalJsonSnippets::record_hit(const Uuid& id) { record_hits({&id, 1}); }

// Skips the write when nothing was counted. A failed save is logged and not returned; the new
// counts stay in memory and go out with the next successful save.
void LocalJsonSnippets::record_hits(std::span<const Uuid> ids) {
  if (!kestavion_dictionary::count_hits(snippets_, ids)) return;
  if (auto r = save(); !r) {
    klog::warn(kTarget, "text_snippets save after record_hit failed", {{"error", r.error().display()}});
  }
}

// Takes the list without length or duplicate checks, so records from the server may break the
// limits that add() enforces.
std::expected<void, SnippetStoreError> LocalJsonSnippets::replace_entries(std::vector<TextSnippet> snippets) {
  snippets_ = std::move(snippets);
  return save();
}

// Merges into the list in memory, not into what the file holds now.
std::expected<void, SnippetStoreError> LocalJsonSnippets::merge_remote(const std::vector<TextSnippet>& remote) {
  return replace_entries(kestavion_dictionary::merge::merge_records(snippets_, remote));
}

// Merges the remote records into the file's current content and then replaces the list in memory
// with the result; entries that were only in memory are dropped. If the read fails, memory is
// unchanged.
std::expected<void, SnippetStoreError> LocalJsonSnippets::reload_and_merge_remote(const std::vector<TextSnippet>& remote) {
  // Held from the read to the end of the write, so that no other holder of this lock can write in
  // between and have its change overwritten. Both calls below therefore pass HeldByCaller.
  kestavion_platform::atomic_file::PathLock lock(path_);
  auto snippets = read_file(path_, store_file::Locking::HeldByCaller);
  if (!snippets) return std::unexpected(snippets.error());
  snippets_ = kestavion_dictionary::merge::merge_records(*snippets, remote);
  auto r = store_file::save(path_, text_snippets_file_text(snippets_), "text_snippets.tmp",
                            store_file::Locking::HeldByCaller);
  if (!r) return std::unexpected(SnippetStoreError::io(r.error().message));
  return {};
}

std::optional<std::filesystem::path> text_snippets_path() {
  return kestavion_platform::data_file("text_snippets.json");
}

// Runs the enabled snippets over the text one after another, longest trigger first. Scope is not
// looked at, so the caller has to pass a list already narrowed to the right one.
std::expected<ApplyOutcome, SnippetStoreError> apply_snippets(std::string_view text,
                                                              std::span<const TextSnippet> snippets) {
  ApplyOutcome outcome;
  // Leaves before a pattern is compiled, so a trigger that would not compile does no harm to empty
  // text.
  if (text.empty()) return outcome;
  struct Keyed {
    std::size_t length;
    const TextSnippet* snippet;
  };
  std::vector<Keyed> kept;
  for (const auto& s : snippets)
    if (s.enabled) kept.push_back({replace::char_count(s.trigger), &s});
  outcome.text = std::string(text);
  if (kept.empty()) return outcome;
  // Longest first keeps "gruss" from eating the start of "gruss formell". The sort must be stable
  // because the caller's order decides between triggers of equal length.
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) { return a.length > b.length; });
  for (const auto& k : kept) {
    auto pattern = replace::compile_record(k.snippet->trigger, k.snippet->case_sensitive, k.snippet->word_boundary);
    // Gives up the whole pass: replacements and hits gathered so far are discarded with `outcome`.
    if (!pattern) return std::unexpected(SnippetStoreError::regex(pattern.error().message));
    // Works on the output of the earlier snippets, so inserted text can be replaced in turn, but
    // only by snippets later in the order. A snippet is listed once in `hits`, however many places
    // it matched.
    if ((*pattern)->replace_all(outcome.text, k.snippet->replacement)) outcome.hits.push_back(k.snippet->id);
  }
  return outcome;
}

}  // namespace kestavion_snippets
