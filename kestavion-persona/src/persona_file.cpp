#include "kestavion_persona/persona_file.hpp"

#include "kestavion_base/utf.hpp"
#include "kestavion_platform/atomic_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

PersonaLoadError io_error(int err) { return {PersonaLoadError::Kind::Io, atomic_file::IoError::from_errno(err).message}; }

bool usable_as_file_name(std::string_view id) {
  return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// The file's bytes, reading at most `limit` + 1 of them so that an oversized file is noticed
// without being held in memory.
std::expected<std::string, int> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) break;
  }
  ::close(fd);
  return data;
}

}  // namespace

std::expected<Persona, PersonaLoadError> load_persona_file(const std::filesystem::path& path) {
  auto text = read_bounded(path, kMaxPersonaFileBytes);
  if (!text) return std::unexpected(io_error(text.error()));
  if (text->size() > kMaxPersonaFileBytes) {
    return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::TomlParse,
                                            fmt::format("document too large (more than {} bytes)", kMaxPersonaFileBytes)});
  }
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
  auto text = persona_to_toml(persona);
  if (!text) {
    return std::unexpected(
        PersonaLoadError{PersonaLoadError::Kind::InvalidPersona, fmt::format("serialize {}: {}", id, text.error())});
  }
  auto written = atomic_file::write_file_atomic(dir / (id + ".toml"), *text, {.create_parent = false});
  if (!written) return std::unexpected(PersonaLoadError{PersonaLoadError::Kind::Io, written.error().message});
  return {};
}

}  // namespace kestavion_persona
