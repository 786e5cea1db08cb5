#pragma once
// Starting a downloaded update's installer (the stand-in for the system's process start of a
// Windows setup program, run with its default mode while the program ends). On Linux there is no
// installer to run: the start is recorded (path and arguments) and reported as done, and the test
// control reads the record.
//
//   if (auto r = kestavion_platform::installer::start(setup_path, {}); !r) return r.error();
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestavion_platform::installer {

struct Start {
  std::filesystem::path path;
  std::vector<std::string> args;
};

// Refuses a relative path and a path that is not a regular file.
std::expected<void, std::string> start(const std::filesystem::path& path, const std::vector<std::string>& args);

// Every start so far in this process, in order.
std::vector<Start> starts();

}  // namespace kestavion_platform::installer
