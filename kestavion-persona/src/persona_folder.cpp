/*
 * Manages the folder of persona files: installs the builtin set, loads it, and clears the folder
 * when it is no longer used. All three operations take their files from persona_files, which lists
 * them in sorted order, and then work file by file. Installing and loading accept only ids in
 * BUILTIN_STYLE_IDS. A problem with a single file while loading or removing is logged and skipped,
 * whereas a failed builtin write ends the installation.
 */
#include "kestavion_persona/persona_folder.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_persona/builtins.hpp"
#include "kestavion_platform/atomic_file.hpp"

#include <algorithm>

namespace kestavion_persona {

namespace fs = std::filesystem;
namespace klog = kestavion_base::log;

namespace {

constexpr std::string_view kTarget = "kestavion_persona";

bool is_builtin_id(std::string_view id) {
  return std::find(BUILTIN_STYLE_IDS.begin(), BUILTIN_STYLE_IDS.end(), id) != BUILTIN_STYLE_IDS.end();
}

// The folder's persona files sorted by name; nullopt with the error when the folder cannot be
// listed completely.
std::expected<std::vector<fs::path>, std::error_code> persona_files(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  // When increment fails, the iterator becomes the end iterator and the loop stops, so the check
  // after the loop is what reports a listing cut short.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::error_code type_ec;
    // Does not follow links, so a symlink is listed even if its target is gone, and a directory
    // named x.toml is left out.
    const auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) continue;
    if (is_persona_file_name(it->path())) files.push_back(it->path());
  }
  if (ec) return std::unexpected(ec);
  std::sort(files.begin(), files.end());
  return files;
}

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace

// Compares case-sensitively. A file called just ".toml" does not count, because a leading dot
// starts the name and not an extension.
bool is_persona_file_name(const fs::path& path) { return path.extension() == ".toml"; }

std::expected<void, PersonaLoadError> install_builtin_personas(const fs::path& dir) {
  std::error_code ec = kestavion_platform::atomic_file::create_private_dirs(dir);
  if (ec) return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::Io, io_text(ec)});
  for (const auto& persona : builtin_personas()) {
    // Overwrites the file even if it exists, so local edits to a builtin persona do not last. The
    // first failure returns before any orphan is removed.
    if (auto w = write_persona_file(dir, persona); !w) return w;
    klog::info(kTarget, "wrote builtin persona (forced canonical content)",
               {{"path", (dir / (persona.persona.id + ".toml")).string()}});
  }
  auto files = persona_files(dir);
  // The builtins are already written at this point, so a folder that cannot be listed only means
  // that orphans stay.
  if (!files) return {};
  for (const auto& path : *files) {
    const std::string stem = path.stem().native();
    // The file name decides here, not the id inside. Names that are not valid UTF-8 are left
    // alone.
    if (!kestavion_base::utf::is_valid_utf8(stem) || is_builtin_id(stem)) continue;
    if (fs::remove(path, ec)) {
      klog::info(kTarget, "removed orphan persona file (not in BUILTIN_STYLE_IDS)", {{"path", path.string()}});
    } else {
      // remove also returns false without an error when the file has already gone, hence the "not
      // found" text.
      klog::warn(kTarget, "failed to remove orphan persona file",
                 {{"path", path.string()}, {"error", ec ? io_text(ec) : std::string("not found")}});
    }
  }
  return {};
}

std::expected<std::vector<Persona>, PersonaLoadError> load_local_personas(const fs::path& dir) {
  auto files = persona_files(dir);
  if (!files) return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::Io, io_text(files.error())});
  std::vector<Persona> personas;
  for (const auto& path : *files) {
    auto persona = load_persona_file(path);
    if (!persona) {
      klog::warn(kTarget, "failed to load persona", {{"path", path.string()}, {"error", persona.error().display()}});
      continue;
    }
    // Here the id inside the file decides, whatever the file is called.
    if (!is_builtin_id(persona->persona.id)) {
      klog::warn(kTarget, "ignoring non-builtin persona file (custom personas are disabled)",
                 {{"id", persona->persona.id}, {"path", path.string()}});
      continue;
    }
    klog::info(kTarget, "loaded persona", {{"id", persona->persona.id}});
    personas.push_back(std::move(*persona));
  }
  return personas;
}

std::size_t remove_legacy_persona_files(const fs::path& dir) {
  auto files = persona_files(dir);
  if (!files) return 0;
  std::size_t removed = 0;
  for (const auto& path : *files) {
    std::error_code ec;
    if (fs::remove(path, ec)) {
      // Counts only files this call deleted; one that vanished in the meantime is neither counted
      // nor logged.
      ++removed;
    } else if (ec) {
      klog::warn(kTarget, "legacy persona file removal failed", {{"path", path.string()}, {"error", io_text(ec)}});
    }
  }
  if (removed == 0) return 0;
  std::error_code ec;
  // remove deletes a directory only when it is empty, so other content keeps it in place, and that
  // is not treated as a failure.
  if (fs::remove(dir, ec)) {
    klog::info(kTarget, "legacy persona files cleaned up (server-source active)", {{"dir", dir.string()}, {"removed", removed}});
  } else {
    klog::info(kTarget, "legacy persona files removed (directory kept, may contain other items)",
               {{"dir", dir.string()}, {"removed", removed}});
  }
  return removed;
}

}  // namespace kestavion_persona
