/*
 * Checks how the encrypted persona cache is written and read back. Tests either save a record
 * through save_persona_cache or seal a hand-made plaintext with write_sealed, then look at the
 * result through load_persona_cache or at the raw bytes. A load has three outcomes that the tests
 * keep apart: an error, a success holding a record, and a success holding nothing. The tests that
 * touch the disk use a temporary folder of their own, and log output is captured where a message
 * is part of the behaviour.
 */
#include "kestavion_persona/builtins.hpp"
#include "kestavion_persona/cache.hpp"

#include "kestavion_base/crypto.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestavion_persona;
using kestavion_testing::TempDir;
namespace fs = std::filesystem;
namespace crypto = kestavion_base::crypto;
namespace klog = kestavion_base::log;

namespace {

// EXPECT is used because the fatal ASSERT macros contain a plain return and do not compile in a
// function that returns a value.
CacheKey key_of(std::string_view api_key) {
  auto k = derive_cache_key(api_key);
  EXPECT_TRUE(k);
  return *k;
}

// Schema version 1 is the one the loader accepts. The etag carries its own quote marks, so saving
// it also exercises JSON escaping.
CachedPersonas record(std::vector<Persona> personas = builtin_personas()) {
  return CachedPersonas{1, "\"etag-1\"", "stable", 1'700'000'000, std::move(personas)};
}

std::string bytes_of(const fs::path& path) { return kestavion_testing::read_file(path); }

// The temporary stream is destroyed at the end of the statement, which closes the file, so the
// next read sees the bytes. Binary mode keeps line breaks as given, and the view's length lets
// zero bytes through.
void write_bytes(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// An authentic file holding any plaintext.
void write_sealed(const fs::path& path, const CacheKey& key, std::string_view plaintext) {
  // The buffer starts as the 12-byte nonce and later becomes the whole file. Sealing has to come
  // before the insert, while the buffer still holds the nonce alone.
  crypto::Bytes file(12);
  // A fatal failure in this helper returns from the helper, not from the test that called it.
  ASSERT_TRUE(crypto::random_bytes(file));
  auto sealed = crypto::aes256gcm_seal(key, file, crypto::as_bytes(plaintext));
  ASSERT_TRUE(sealed);
  file.insert(file.end(), sealed->begin(), sealed->end());
  write_bytes(path, std::string(file.begin(), file.end()));
}

// Decrypts by hand instead of through the loader, which pins the layout independently: 12 bytes of
// nonce, then ciphertext and tag. The spans point into the local string, so it has to outlive
// them. After a failed open the result is empty and the failure is already recorded.
std::string opened(const fs::path& path, const CacheKey& key) {
  const std::string file = bytes_of(path);
  const auto data = crypto::as_bytes(file);
  auto plain = crypto::aes256gcm_open(key, data.first(12), data.subspan(12));
  EXPECT_TRUE(plain);
  return plain ? std::string(plain->begin(), plain->end()) : std::string();
}

// Any successful load gives "<loaded>", even one that holds no record, so a comparison with an
// error text then fails with a readable value.
std::string load_error(const fs::path& path, const CacheKey& key) {
  auto r = load_persona_cache(path, key);
  return r ? std::string("<loaded>") : r.error().display();
}

}  // namespace

TEST(PersonaCache, SavedFileIsNonceCiphertextTagAndLoadsBack) {
  TempDir dir("kv-cache");
  const fs::path path = dir.path() / "sub" / "personas-cache.bin";
  const CacheKey key = key_of("kv_live_1234");
  CachedPersonas rec = record();
  // Non-ASCII letters, quotes and a line break all have to survive the JSON step.
  rec.personas[1].persona.name = "Ünïcödé \"quoted\"\n";
  rec.personas[1].rewrite.temperature = 0.1f;

  klog::ScopedCapture logs;
  ASSERT_TRUE(save_persona_cache(path, key, rec));  // creates the missing folder
  const std::string first = bytes_of(path);
  // AES-GCM ciphertext is as long as its plaintext, so the extra 28 bytes are the 12-byte nonce
  // plus the 16-byte tag.
  EXPECT_EQ(first.size(), cache_plaintext(rec).size() + 28);
  // A save writes this temporary first and renames it over the target, so success leaves none
  // behind.
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "personas-cache.bin.tmp"));
  EXPECT_TRUE(logs.contains(klog::Level::Debug, "persona cache saved", "kestavion_persona::cache"));
  // Nothing of the plaintext is on the disk.
  EXPECT_EQ(first.find("standard"), std::string::npos);

  // The plaintext: compact JSON, every key in order, non-ASCII as UTF-8.
  const std::string plain = opened(path, key);
  EXPECT_EQ(plain, cache_plaintext(rec));
  EXPECT_TRUE(plain.starts_with(R"({"schema_version":1,"etag":"\"etag-1\"","channel":"stable","fetched_at":1700000000,)"
                                R"("personas":[{"persona":{"id":"roh","name":"Roh","description":"Wörtliche)"))
      << plain.substr(0, 200);
  // The 32-bit 0.1f is written in short form. Widened to a double it would read
  // 0.10000000149011612.
  EXPECT_NE(plain.find(R"("temperature":0.1,"max_tokens":800,)"), std::string::npos);

  auto loaded = load_persona_cache(path, key);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->has_value());
  // The first star unwraps the expected, the second the optional inside it.
  EXPECT_EQ(**loaded, rec);

  // A second save of the same record gives another file that loads to the same record.
  ASSERT_TRUE(save_persona_cache(path, key, rec));
  // Key and plaintext are the same as before, so different bytes mean that a new nonce was used.
  EXPECT_NE(bytes_of(path), first);
  EXPECT_EQ(**load_persona_cache(path, key), rec);

  // An empty key is a key; an empty list is a valid cache.
  const CacheKey empty_key = key_of("");
  ASSERT_TRUE(save_persona_cache(path, empty_key, record({})));
  // Without this, the "loaded" message of the earlier loads would satisfy the check below.
  logs.clear();
  auto empty = load_persona_cache(path, empty_key);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->personas.empty());
  // Fatal on purpose: back() on the next line needs at least one log record.
  ASSERT_TRUE(logs.contains(klog::Level::Debug, "persona cache loaded"));
  EXPECT_EQ(logs.records().back().field("count"), "0");
}

TEST(PersonaCache, DamagedOrForeignFilesFailToDecrypt) {
  TempDir dir("kv-cache");
  const fs::path path = dir.path() / "personas-cache.bin";
  const CacheKey key = key_of("kv_live_1234");
  ASSERT_TRUE(save_persona_cache(path, key, record({})));
  const std::string good = bytes_of(path);

  // Another key, even one that differs only by a trailing space.
  EXPECT_EQ(load_error(path, key_of("kv_live_1234 ")), "cache decrypt: decrypt: AES-256-GCM authentication failed");

  // Every single flipped bit, in the nonce, the ciphertext or the tag.
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The step of 7 visits bits 0 and 7, the lowest and the highest of the byte.
    for (int bit = 0; bit < 8; bit += 7) {
      // Starting from the good bytes each time keeps the damage to a single bit.
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      write_bytes(path, bad);
      EXPECT_TRUE(load_error(path, key).starts_with("cache decrypt: decrypt: ")) << i;
    }
  }

  // Truncated files.
  for (const std::size_t size : {std::size_t{0}, std::size_t{12}}) {
    // With 0 or 12 bytes nothing follows the nonce, so the size check answers before any
    // decryption.
    write_bytes(path, good.substr(0, size));
    EXPECT_EQ(load_error(path, key), fmt::format("cache decrypt: cache file too small ({} bytes)", size));
  }
  for (const std::size_t size : {std::size_t{13}, std::size_t{27}, good.size() - 1}) {
    // 13 bytes pass the size check, but 13 and 27 are below the 28 that nonce and tag need, and
    // the last size lacks one tag byte. All three fail in the decrypt step.
    write_bytes(path, good.substr(0, size));
    EXPECT_TRUE(load_error(path, key).starts_with("cache decrypt: decrypt: ")) << size;
  }

  // Nothing of a failed load is changed on the disk.
  EXPECT_EQ(bytes_of(path), good.substr(0, good.size() - 1));
}

TEST(PersonaCache, RecordReadingRules) {
  TempDir dir("kv-cache");
  const fs::path path = dir.path() / "personas-cache.bin";
  const CacheKey key = key_of("k");
  const std::string roh = kestavion_base::json::dump(persona_to_json(builtin_personas()[0]));
  // Leaves out description, context_bias, rewrite and output, the parts a reader fills with
  // defaults.
  const std::string bare = R"({"persona":{"id":"p","name":"P"},"stt":{"provider":"x","model":"m","language":"ru"}})";
  // Doubled braces are literal braces to fmt. The schema is inserted as text without quotes, so
  // "2" becomes the JSON number 2.
  const auto doc = [](std::string_view personas, std::string_view schema = "1") {
    return fmt::format(R"({{"schema_version":{},"etag":"e","channel":"c","fetched_at":5,"personas":[{}]}})", schema, personas);
  };
  struct Case {
    const char* what;
    std::string plaintext;
    std::string error;  // empty: loads
  };
  // Expected errors stop before the column number where there is one, as they are compared as
  // prefixes. The null case replaces 17 characters, the length of "temperature":0.0 with its
  // quotes, in a copy, so `roh` stays intact for the schema check below.
  const Case cases[] = {
      {"extra sixth key", R"({"schema_version":1,"etag":"e","channel":"c","fetched_at":5,"x":[1],"personas":[]})", ""},
      {"no fetched_at", R"({"schema_version":1,"etag":"e","channel":"c","personas":[]})",
       "cache decrypt: deserialize: missing field `fetched_at` at line 1 column "},
      {"key twice", R"({"schema_version":1,"etag":"e","etag":"f","channel":"c","fetched_at":5,"personas":[]})",
       "cache decrypt: deserialize: duplicate field `etag` at line 1 column "},
      {"trailing text", doc("") + " x", "cache decrypt: deserialize: trailing characters at line 1 column "},
      {"negative time", R"({"schema_version":1,"etag":"e","channel":"c","fetched_at":-5,"personas":[]})",
       "cache decrypt: deserialize: invalid type: integer `-5`, expected u64"},
      {"temperature null", doc(std::string(roh).replace(roh.find("\"temperature\":0.0"), 17, "\"temperature\":null")),
       "cache decrypt: deserialize: invalid type: null, expected f32"},
      {"duplicate key in a persona", doc(R"({"persona":{"id":"p","id":"q","name":"P"},"stt":{}})"),
       "cache decrypt: deserialize: duplicate field `id`"},
      {"not JSON", "nope", "cache decrypt: deserialize: expected ident at line 1 column "},
      {"parts missing", doc(bare), ""},
  };
  for (const auto& c : cases) {
    // The file is sealed with the right key, so any error comes from reading the record, although
    // it still carries the "cache decrypt" prefix.
    write_sealed(path, key, c.plaintext);
    auto r = load_persona_cache(path, key);
    if (c.error.empty()) {
      ASSERT_TRUE(r && r->has_value()) << c.what << ": " << (r ? "none" : r.error().display());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.what << ": " << r.error().display();
    }
  }
  // Parts left out take their defaults.
  write_sealed(path, key, doc(bare));
  // Copied by value, because the loaded result is a temporary that ends with this statement.
  const Persona p = (*load_persona_cache(path, key))->personas.at(0);
  EXPECT_EQ(p.rewrite, RewriteConfig::absent());
  EXPECT_EQ(p.output.mode, "clipboard");

  // Another schema version is no error: nothing is returned, with a warning.
  write_sealed(path, key, doc(roh, "2"));
  klog::ScopedCapture logs;
  auto other = load_persona_cache(path, key);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  ASSERT_TRUE(logs.contains(klog::Level::Warn, "persona cache schema mismatch, discarding", "kestavion_persona::cache"));
  EXPECT_EQ(logs.records().back().field("stored"), "2");
  EXPECT_EQ(logs.records().back().field("expected"), "1");
}

TEST(PersonaCache, MissingFilesAndFailedSaves) {
  TempDir dir("kv-cache");
  const CacheKey key = key_of("k");
  klog::ScopedCapture logs;
  // A missing file and a missing folder count alike as "no cache yet": success, no record, no log
  // entry.
  for (const fs::path& missing : {dir.path() / "personas-cache.bin", dir.path() / "no" / "personas-cache.bin"}) {
    auto r = load_persona_cache(missing, key);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(logs.records().empty());
  fs::create_directory(dir.path() / "folder.bin");
  // A folder does exist, so this is a read error and not a missing cache.
  EXPECT_TRUE(load_error(dir.path() / "folder.bin", key).starts_with("cache decrypt: read: Is a directory"));

  // The parent cannot be created.
  write_bytes(dir.path() / "file", "x");
  auto no_parent = save_persona_cache(dir.path() / "file" / "personas-cache.bin", key, record({}));
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().display().starts_with("cache decrypt: mkdir parent: ")) << no_parent.error().display();

  // The temporary file cannot be written.
  const fs::path path = dir.path() / "personas-cache.bin";
  // A folder under the temporary's name cannot be opened for writing.
  fs::create_directory(dir.path() / "personas-cache.bin.tmp");
  auto no_tmp = save_persona_cache(path, key, record({}));
  ASSERT_FALSE(no_tmp);
  EXPECT_TRUE(no_tmp.error().display().starts_with("cache decrypt: write tmp: ")) << no_tmp.error().display();
  // Has to go, or the next save would stop at the write and not reach the rename.
  fs::remove(dir.path() / "personas-cache.bin.tmp");

  // The rename fails (a folder stands in the target's place): the temporary stays, the target too.
  fs::create_directory(path);
  auto no_rename = save_persona_cache(path, key, record({}));
  ASSERT_FALSE(no_rename);
  EXPECT_TRUE(no_rename.error().display().starts_with("cache decrypt: rename: ")) << no_rename.error().display();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::exists(dir.path() / "personas-cache.bin.tmp"));
  fs::remove(path);
  // The temporary left by the failed rename does not block a later save, which replaces it and
  // renames it away.
  ASSERT_TRUE(save_persona_cache(path, key, record({})));
  EXPECT_FALSE(fs::exists(dir.path() / "personas-cache.bin.tmp"));
}

TEST(PersonaCache, PathFollowsTheDataFolder) {
  using kestavion_platform::env::ScopedEnv;
  {
    // The inner block ends this override before the next one is set up.
    ScopedEnv env({{"KESTAVION_DATA_DIR", "/srv/kv"}});
    EXPECT_EQ(persona_cache_path(), fs::path("/srv/kv/personas-cache.bin"));
  }
  // All four variables are cleared together, as one inherited from the machine running the test
  // could still supply a folder.
  ScopedEnv none({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                  {"HOME", std::nullopt}});
  EXPECT_EQ(persona_cache_path(), std::nullopt);
}
