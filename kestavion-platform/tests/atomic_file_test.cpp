#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace af = kestavion_platform::atomic_file;
namespace fs = std::filesystem;

using kestavion_testing::read_file;
using kestavion_testing::TempDir;

TEST(AtomicFile, WritesThroughSiblingTmpAndCreatesParents) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "dictionary.json";
  ASSERT_TRUE(af::write_file_atomic(target, "[]").has_value());
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_FALSE(fs::exists(target.parent_path() / "dictionary.json.tmp"));

  ASSERT_TRUE(af::write_file_atomic(target, "[1]").has_value());
  EXPECT_EQ(read_file(target), "[1]");
}

TEST(AtomicFile, TmpNames) {
  EXPECT_EQ(af::tmp_path("/d/dictionary.json", "dictionary.tmp"), fs::path("/d/dictionary.json.tmp"));
  EXPECT_EQ(af::tmp_path("text_snippets.json", "x.tmp"), fs::path("text_snippets.json.tmp"));
  EXPECT_EQ(af::tmp_path("/d/", "dictionary.tmp"), fs::path("/d/dictionary.tmp"));
  EXPECT_EQ(af::tmp_path("/d/\xff.json", "x.tmp"), fs::path("/d/\xEF\xBF\xBD.json.tmp"));
}

TEST(AtomicFile, FailedRenameRemovesTmpAndLeavesTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "store.json";
  fs::create_directories(target / "inner");  // a non-empty folder cannot be replaced by a file
  auto r = af::write_file_atomic(target, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code, 0);
  EXPECT_NE(r.error().message.find("(os error"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "store.json.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "inner"));

  af::Options keep;
  keep.remove_tmp_on_rename_failure = false;
  ASSERT_FALSE(af::write_file_atomic(target, "data", keep).has_value());
  EXPECT_EQ(read_file(dir.path() / "store.json.tmp"), "data");
}

TEST(AtomicFile, UncreatableParentFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto r = af::write_file_atomic(dir.path() / "file" / "sub" / "store.json", "data");
  ASSERT_FALSE(r.has_value());
}

TEST(AtomicFile, OneLockPerPathWhateverItsSpelling) {
  TempDir dir;
  const fs::path a = dir.path() / "x.json";
  const fs::path b = dir.path() / "sub" / ".." / "x.json";
  fs::create_directories(dir.path() / "sub");
  EXPECT_EQ(af::path_lock(a), af::path_lock(b));
  EXPECT_NE(af::path_lock(a), af::path_lock(dir.path() / "y.json"));
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  EXPECT_EQ(af::path_lock(a), af::path_lock(dir.path() / "link" / "x.json"));
}

// Readers racing the saves of several writers only ever see one complete version.
TEST(AtomicFile, ConcurrentWritersNeverLeaveAHalfFile) {
  TempDir dir;
  const fs::path target = dir.path() / "shared.json";
  const std::string big_a(200'000, 'a');
  const std::string big_b(300'000, 'b');
  ASSERT_TRUE(af::write_file_atomic(target, big_a).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string s = read_file(target);
      if (s != big_a && s != big_b) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      af::Options o;
      o.sync = false;  // the race is about the rename, not the disk
      for (int i = 0; i < 40; ++i) {
        if (!af::write_file_atomic(target, (w + i) % 2 ? big_a : big_b, o)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "shared.json.tmp"));
}

TEST(AtomicFile, SetAsideMovesTheFileBesideItself) {
  TempDir dir;
  const fs::path target = dir.path() / "dictionary.json";
  std::ofstream(target) << "broken";
  auto first = af::set_aside(target);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_EQ(first->filename().string().rfind("dictionary.json.broken-", 0), 0u);
  EXPECT_EQ(read_file(*first), "broken");

  std::ofstream(target) << "broken again";
  auto second = af::set_aside(target);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);  // same second: a suffix keeps both
  EXPECT_EQ(read_file(*second), "broken again");

  EXPECT_FALSE(af::set_aside(dir.path() / "missing.json").has_value());
}

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The process's usual umask, whatever the test runner set, for the time of a test.
struct Umask022 {
  mode_t old = ::umask(022);
  ~Umask022() { ::umask(old); }
};

}  // namespace

// Folders the program makes are 0700 and the files it writes 0600, whatever the umask lets
// through; a folder that exists keeps its mode, and a replaced file keeps the mode it had.
TEST(AtomicFile, PrivateFoldersAndFiles) {
  Umask022 umask;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // a folder the user made
  const fs::path target = dir.path() / "Kestavion" / "personas" / "standard.toml";
  ASSERT_TRUE(af::write_file_atomic(target, "a").has_value());
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "Kestavion"), 0700u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);

  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(af::write_file_atomic(target, "b").has_value());
  EXPECT_EQ(mode_of(target), 0640u);
  // A temporary file left by an earlier run does not pass its mode on.
  const fs::path other = dir.path() / "other.json";
  std::ofstream(af::tmp_path(other, "x.tmp")) << "left";
  ::chmod(af::tmp_path(other, "x.tmp").c_str(), 0666);
  ASSERT_TRUE(af::write_file_atomic(other, "c").has_value());
  EXPECT_EQ(mode_of(other), 0600u);

  EXPECT_FALSE(af::create_private_dirs(dir.path() / "x" / "y"));
  EXPECT_EQ(mode_of(dir.path() / "x"), 0700u);
  EXPECT_FALSE(af::create_private_dirs(dir.path()));
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  EXPECT_TRUE(af::create_private_dirs(target / "below-a-file"));
}

// The whole-file reader reads regular files only: a FIFO fails at once (no writer would ever come),
// so do a device and a folder; a symbolic link to a regular file is read.
TEST(AtomicFile, ReaderRefusesAllButRegularFiles) {
  TempDir dir;
  const fs::path fifo = dir.path() / "personas-cache.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    fs::path path;
    int code;
  } cases[] = {
      {"FIFO", fifo, EINVAL},
      {"device", "/dev/zero", EINVAL},
      {"folder", dir.path(), EISDIR},
      {"missing", dir.path() / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = af::read_file(c.path, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_EQ(af::read_file(fifo).error().message, "not a regular file");

  std::ofstream(dir.path() / "real") << "inhalt";
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(af::read_file(dir.path() / "link").value_or(""), "inhalt");
}
