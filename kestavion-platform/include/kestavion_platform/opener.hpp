#pragma once
// Opening a URL or a folder with the desktop's default handler (the stand-in for the system's
// "open" call): `xdg-open` with the target as its one argument, started without a shell and not
// waited for.
//
//   if (auto r = kestavion_platform::opener::open("https://example.org/"); !r) log(r.error());
//
// Tests (and instances under test control) record instead of starting anything:
//   kestavion_platform::opener::ScopedRecorder rec;
//   ... EXPECT_EQ(rec.opened(), std::vector<std::string>{"mailto:a@b.de"});
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_platform::opener {

// Refuses an empty target and one starting with '-' (it would read as an option).
std::expected<void, std::string> open(std::string_view target);

class ScopedRecorder {
 public:
  ScopedRecorder();
  ~ScopedRecorder();
  ScopedRecorder(const ScopedRecorder&) = delete;
  ScopedRecorder& operator=(const ScopedRecorder&) = delete;

  std::vector<std::string> opened() const;
  // The next open() fails with this text (and records nothing).
  void fail_next(std::string error);
};

}  // namespace kestavion_platform::opener
