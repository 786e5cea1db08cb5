#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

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
