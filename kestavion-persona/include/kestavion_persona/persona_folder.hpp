#pragma once
// The personas folder at start-up: installing the built-in persona files, loading the folder,
// and removing persona files that are not (or no longer) used.
//
// A persona file is an entry whose extension is exactly "toml" (lower case; ".toml" alone has no
// extension) and that is a regular file or a symbolic link. Log lines use the target
// "kestavion_persona".
#include "kestavion_persona/persona.hpp"
#include "kestavion_persona/persona_file.hpp"

#include <expected>
#include <filesystem>
#include <vector>

namespace kestavion_persona {

bool is_persona_file_name(const std::filesystem::path& path);

// Creates the folder, writes the four built-in personas over their files (stopping at the first
// failure, which is returned), then deletes every persona file whose stem is not a built-in id.
std::expected<void, PersonaLoadError> install_builtin_personas(const std::filesystem::path& dir);

// Reads the folder's persona files in file-name order. A file that fails to load is skipped with
// a warning; only personas whose id is a built-in id are kept. Fails only when the folder cannot
// be listed.
std::expected<std::vector<Persona>, PersonaLoadError> load_local_personas(const std::filesystem::path& dir);

// Deletes every persona file of the folder and then the folder itself when that left it empty.
// Returns how many files were deleted; failures are logged.
std::size_t remove_legacy_persona_files(const std::filesystem::path& dir);

}  // namespace kestavion_persona
