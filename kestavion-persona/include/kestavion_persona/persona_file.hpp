#pragma once
// Persona files: one TOML document per persona, named "<id>.toml", in the personas folder.
//
//   auto p = kestavion_persona::load_persona_file(dir / "standard.toml");
//   if (!p) log(p.error().display());                 // "toml parse: missing field `stt` at line 1 column 1"
//   auto w = kestavion_persona::write_persona_file(dir, persona);   // replaces dir/<id>.toml atomically
#include "kestavion_persona/persona.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace kestavion_persona {

// The error of the persona file operations; its display text is the variant's prefix and the detail.
struct PersonaLoadError {
  enum class Kind {
    Io,              // "io: {}": creating, reading or writing a file (also a file that is not UTF-8)
    TomlParse,       // "toml parse: {}": not TOML, too large or deep, or not a persona
    InvalidPersona,  // "invalid persona: {}": the persona cannot be written as a file
  };
  Kind kind = Kind::Io;
  std::string detail;

  std::string display() const;

  bool operator==(const PersonaLoadError&) const = default;
};

// Reads the whole file as UTF-8 text and parses it; never writes.
std::expected<Persona, PersonaLoadError> load_persona_file(const std::filesystem::path& path);

// Writes the persona to "<id>.toml" in `dir` (which must exist), replacing the file atomically.
// The id becomes a file name, so an empty id and ids holding "/", "\", NUL or ".." are refused
// (InvalidPersona) before anything is written.
std::expected<void, PersonaLoadError> write_persona_file(const std::filesystem::path& dir, const Persona& persona);

}  // namespace kestavion_persona
