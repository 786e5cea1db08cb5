#pragma once
// The error value of the shell's operations: one display text.
#include <string>

namespace kestavion_shell {

struct ShellError {
  std::string message;

  const std::string& display() const { return message; }
};

}  // namespace kestavion_shell
