/*
 * Four threads write through copies of one Locked handle to show that copies share a value and a
 * lock, and a second test shows that take() empties the cell.
 */
#include "kestavion_base/locked.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

TEST(Locked, CopiesShareOneValueAndWritesAreExclusive) {
  kestavion_base::Locked<int> a(0);
  auto b = a;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([b] {
      // The lambda is not mutable, so its b is const and write() has to work on a const handle. A
      // single lost update would leave less than 4 * 10000.
      for (int i = 0; i < 10000; ++i) b.write([](int& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.get(), 40000);
  EXPECT_TRUE(a.same_as(b));
}

TEST(Locked, TakeLeavesDefault) {
  kestavion_base::Locked<std::optional<std::string>> cell(std::string("x"));
  EXPECT_EQ(cell.take(), "x");
  EXPECT_EQ(cell.get(), std::nullopt);
  EXPECT_EQ(cell.read([](const auto& v) { return v.has_value(); }), false);
}
