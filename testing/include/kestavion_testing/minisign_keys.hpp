#pragma once
// minisign key pairs and signatures made at test time with Debian's `minisign` (nothing signed is
// kept in the repository). A key pair lives in a folder of the test; its secret key has no password.
//
//   kestavion_testing::MinisignKey key(dir.path(), "release");
//   shell_setting = key.setting();                          // Base64 of the public-key file
//   std::string sig = key.sign(package_path, "file:setup.exe");  // the .minisig text
#include <filesystem>
#include <string>
#include <string_view>

namespace kestavion_testing {

class MinisignKey {
 public:
  // Generates a fresh key pair in `dir` (files <name>.pub and <name>.sec); throws when minisign fails.
  MinisignKey(const std::filesystem::path& dir, std::string_view name);

  // The public-key file's text, and its Base64 text (the form of the updater's key setting).
  std::string public_file() const;
  std::string setting() const;

  // The signature file's text for `file` with this trusted comment; prehashed unless `legacy`.
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false) const;
  // The same for bytes, written to a file in the key's folder first.
  std::string sign_bytes(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path pub_;
  std::filesystem::path sec_;
};

}  // namespace kestavion_testing
