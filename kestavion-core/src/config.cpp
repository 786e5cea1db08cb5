#include "kestavion_core/config.hpp"

#include "kestavion_base/json.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_core/config_toml.hpp"
#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_platform/credentials.hpp"
#include "kestavion_platform/data_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace kestavion_core::config {
namespace {

namespace klog = kestavion_base::log;
namespace creds = kestavion_platform::credentials;

constexpr std::string_view kTarget = "kestavion_core::config";
constexpr const char* kFileName = "config.toml";

std::string errno_text(int err) { return std::system_category().message(err); }

std::recursive_mutex& settings_mutex() {
  static std::recursive_mutex m;
  return m;
}

enum class FileState { Missing, Loaded, Invalid };

struct FileContent {
  FileState state = FileState::Missing;
  AppConfig config;
};

// Reads and parses the settings file. Only regular files are read (a FIFO or device under the
// name must not block or flood the reader), and only up to the size limit.
FileContent read_settings_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return {errno == ENOENT || errno == ENOTDIR ? FileState::Missing : FileState::Invalid, {}};
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok) {
    char buf[16384];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigFileBytes) ok = false;
  }
  ::close(fd);
  if (!ok) return {FileState::Invalid, {}};
  auto parsed = parse_config_toml(text);
  if (!parsed) return {FileState::Invalid, {}};
  return {FileState::Loaded, std::move(*parsed)};
}

// `key_unreadable` (when given) tells whether the credential store could not be read.
AppConfig load_unlocked(bool* key_unreadable = nullptr) {
  const auto dir = kestavion_platform::data_dir();
  if (!dir) return AppConfig{};
  FileContent file = read_settings_file(*dir / kFileName);
  AppConfig config = file.state == FileState::Loaded ? std::move(file.config) : AppConfig{};

  // The stored key counts whatever became of the file; a plain key from a file that loaded is
  // the fallback (older or hand-written files). A store that cannot be read holds no key.
  auto stored = creds::default_store()->read(*dir);
  if (stored && stored->has_value()) config.cloud.kestavion_api_key = std::move(**stored);
  if (key_unreadable) *key_unreadable = !stored;

  if (config.hotkey) {
    config.hotkeys.dictation = std::move(*config.hotkey);
    config.hotkey.reset();
  }
  return config;
}

std::expected<void, std::string> write_error(std::string_view cause) {
  return std::unexpected(fmt::format("Konfiguration schreiben fehlgeschlagen: {}", cause));
}

// The account key lives only in the desktop's Secret Service; without a usable one (none on the
// session bus, a locked keyring, no answer) a login cannot be kept. The page shows a connection
// message, so the log says what really failed (never the key).
std::expected<void, std::string> credential_error(std::string_view action, const creds::CredentialError& error) {
  klog::warn(kTarget, fmt::format("account key could not be {} in the Secret Service (desktop keyring)", action),
             {{"error", error.display()},
              {"help", "run the desktop's keyring (GNOME Keyring, KWallet) or scripts/with-keyring.sh"}});
  return write_error(error.display());
}

std::expected<void, std::string> store_api_key(const std::filesystem::path& dir, const std::optional<std::string>& key) {
  const auto store = creds::default_store();
  if (!key) {
    if (auto removed = store->remove(dir); !removed) return credential_error("removed", removed.error());
    return {};
  }
  // An unchanged key is not written again.
  if (auto current = store->read(dir); current && current->has_value() && **current == *key) return {};
  if (auto written = store->write(dir, *key); !written) return credential_error("stored", written.error());
  return {};
}

// A file that exists but does not load is renamed beside itself before it is overwritten, so a
// hand-edited file with a mistake is not lost.
std::expected<void, std::string> set_aside_if_invalid(const std::filesystem::path& path) {
  if (read_settings_file(path).state != FileState::Invalid) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::filesystem::path aside = path;
  aside += fmt::format(".invalid-{}", ms);
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
    aside = path;
    aside += fmt::format(".invalid-{}-{}", ms, n);
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) return write_error(ec.message());
  klog::warn(kTarget, "settings file did not load and was set aside before saving", {{"path", aside.string()}});
  return {};
}

// Replaced atomically (temporary sibling, flush, rename): a kill or a full disk during the save
// leaves the old file whole.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  auto written = kestavion_platform::atomic_file::write_file_atomic(path, text, {.create_parent = false});
  if (!written) {
    const auto& e = written.error();
    return write_error(e.code != 0 ? errno_text(e.code) : e.message);
  }
  return {};
}

// `keep_stored_key`: leave the credential store alone (the key was not readable when loaded).
std::expected<void, std::string> save_unlocked(const AppConfig& config, bool keep_stored_key = false) {
  const auto dir = kestavion_platform::data_dir();
  if (!dir) return std::unexpected(std::string("APPDATA nicht gesetzt"));
  const std::filesystem::path path = *dir / kFileName;

  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (const auto ec = kestavion_platform::atomic_file::create_private_dirs(parent)) {
      return std::unexpected(fmt::format("Verzeichnis erstellen fehlgeschlagen: {}", ec.message()));
    }
  }

  if (!keep_stored_key) {
    if (auto stored = store_api_key(*dir, config.cloud.kestavion_api_key); !stored) return stored;
  }

  auto text = write_config_toml(config);
  if (!text) return std::unexpected(fmt::format("Konfiguration serialisieren fehlgeschlagen: {}", text.error()));

  if (auto aside = set_aside_if_invalid(path); !aside) return aside;
  return write_file(path, *text);
}

}  // namespace

HotkeyConfig default_dictation_binding() { return {{"Ctrl", "Win"}, ""}; }
HotkeyConfig default_toggle_binding() { return {{"Ctrl", "Shift"}, ""}; }
HotkeyConfig default_cancel_binding() { return {{"Ctrl", "Alt"}, "Esc"}; }
HotkeyConfig default_persona_slot_binding(int slot) { return {{"Ctrl", "Alt"}, fmt::format("F{}", slot)}; }
HotkeyConfig default_paste_last_binding() { return {{"Ctrl", "Alt"}, "V"}; }

void serialize_hotkey_entry(std::string& out, std::string_view name, const HotkeyConfig& binding, bool first) {
  if (!first) out += ',';
  out += kestavion_base::json::dump(kestavion_base::json::ordered_json(std::string(name)));
  out += ':';
  out += binding.serialize();
}

std::optional<std::filesystem::path> config_path() { return kestavion_platform::data_file(kFileName); }

AppConfig load_config() {
  std::lock_guard lock(settings_mutex());
  return load_unlocked();
}

std::expected<void, std::string> save_config(const AppConfig& config) {
  std::lock_guard lock(settings_mutex());
  return save_unlocked(config);
}

namespace detail {

std::expected<AppConfig, std::string> update_config(
    const std::function<std::expected<void, std::string>(AppConfig&)>& change) {
  std::lock_guard lock(settings_mutex());
  bool key_unreadable = false;
  AppConfig config = load_unlocked(&key_unreadable);
  if (auto changed = change(config); !changed) return std::unexpected(std::move(changed.error()));
  // A key that could not be read and was not set by the change is not a key to delete: a locked
  // or unreachable store must not cost the user the stored key at the next settings change.
  const bool keep_stored_key = key_unreadable && !config.cloud.kestavion_api_key;
  if (auto saved = save_unlocked(config, keep_stored_key); !saved) return std::unexpected(std::move(saved.error()));
  return config;
}

}  // namespace detail
}  // namespace kestavion_core::config
