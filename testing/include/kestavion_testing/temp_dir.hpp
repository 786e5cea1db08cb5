#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of
// the scope (write permission is given back first, so tests may take it away).
//
//   kestavion_testing::TempDir dir("kv-dict");
//   write(dir.path() / "dictionary.json", ...);
#include <filesystem>
#include <string>
#include <string_view>

namespace kestavion_testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace kestavion_testing
