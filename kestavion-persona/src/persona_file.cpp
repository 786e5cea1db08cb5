/*
 * Loads a persona from a TOML file and writes one to a file named after its id. Loading limits the
 * size and checks the encoding before the text reaches the TOML parser; writing checks the id and
 * serializes before it touches the disk. Both report failure as a PersonaLoadError, whose kind
 * separates I/O trouble from a bad document or an unusable persona.
 */
#include "kestavion_persona/persona_file.hpp"


#include "kestavion_base/utf.hpp"
#include "kestavion_platform/atomic_file.hpp"

#include <fmt/format.h>


namespace kestavion_persona {

namespace atomic_file = kestavion_platform::atomic_file;

std::string PersonaLoadError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::TomlParse: return "toml parse: " + detail;
    case Kind::InvalidPersona: return "invalid persona: " + detail;
  }
  return detail;
}

namespace {

bool usable_as_file_name(std::string_view id) {
  // The length 3 is given explicitly so that the NUL counts as a search character; without it the
  // view would end before it. Two dots are refused anywhere, so "a..b" fails too.
  return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

}  // namespace

std::expected<Persona, PersonaLoadError> load_persona_file(const std::filesystem::path& path) {
  auto text = kestavion_platform::atomic_file::read_file(path, kMaxPersonaFileBytes);
  if (!text) return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::Io, text.error().message});
  if (text->size() > kMaxPersonaFileBytes) {
    return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::TomlParse,
                                            fmt::format("document too large (more than {} bytes)", kMaxPersonaFileBytes)});
  }
  // Reported as an I/O error, not a parse error, and checked before parsing.
  if (!kestavion_base::utf::is_valid_utf8(*text)) {
    return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::Io, "stream did not contain valid UTF-8"});
  }
  auto persona = parse_persona_toml(*text);
  if (!persona) return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::TomlParse, persona.error()});
  return std::move(*persona);
}

std::expected<void, PersonaLoadError> write_persona_file(const std::filesystem::path& dir, const Persona& persona) {
  const std::string& id = persona.persona.id;
  if (!usable_as_file_name(id)) {
    return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::InvalidPersona,
                                            fmt::format("id \"{}\" cannot be used as a file name", id)});
  }
  // Serialized first, so a persona that cannot be expressed leaves an existing file untouched.
  auto text = persona_to_toml(persona);
  if (!text) {
    return std::unexpected(
        PersonaLoadError{PersonaLoadError::Kind::InvalidPersona, fmt::format("serialize {}: {}", id, text.error())});
  }
  // The folder must already exist; install_builtin_personas creates it before calling this.
  auto written = atomic_file::write_file_atomic(dir / (id + ".toml"), *text, {.create_parent = false});
  if (!written) return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::Io, written.error().message});
  return {};
}

}  // namespace kestavion_persona
