#include "kestavion_base/memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string_view>

namespace memory = kestavion_base::memory;

namespace {

constexpr std::size_t kWords = 64 * 1024;  // 256 KiB of constants: many whole pages

constexpr std::array<std::uint32_t, kWords> make_table() {
  std::array<std::uint32_t, kWords> t{};
  std::uint32_t x = 2463534242u;
  for (auto& v : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = x;
  }
  return t;
}

constexpr std::array<std::uint32_t, kWords> kTable = make_table();  // a read-only segment

std::array<std::uint32_t, 4096> g_written{};  // a writable one, changed at run time

[[gnu::noinline]] int twice(int v) { return 2 * v; }
// Pointers the loader relocates: read-only once relocated, but not what the file holds.
int (*const kFunctions[])(int) = {&twice};
const char* const kNames[] = {"Diktat", "Wörterbuch"};

std::uint64_t sum_of_table() {
  const volatile std::uint32_t* p = kTable.data();
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < kWords; ++i) s += p[i];
  return s;
}

}  // namespace

TEST(ReadOnlyPages, ComeBackWithTheirBytesAndWrittenOrRelocatedDataStays) {
  std::iota(g_written.begin(), g_written.end(), 7u);
  const std::uint64_t expected = sum_of_table();

  // A range: the whole pages inside it.
  const std::size_t range = memory::release_read_only_pages(kTable.data(), kTable.data() + kWords);
  EXPECT_GE(range, sizeof kTable - 2 * 4096);
  EXPECT_LE(range, sizeof kTable);
  EXPECT_EQ(sum_of_table(), expected);

  // The whole object holding an address: its code and constants, while its code runs.
  EXPECT_GT(memory::release_read_only_pages(&kTable), sizeof kTable);
  EXPECT_EQ(sum_of_table(), expected);
  EXPECT_EQ(kFunctions[0](21), 42);
  EXPECT_EQ(std::string_view(kNames[1]), "Wörterbuch");
  for (std::size_t i = 0; i < g_written.size(); ++i) ASSERT_EQ(g_written[i], i + 7) << i;
}

TEST(ReadOnlyPages, NothingOutsideAReadOnlySegmentIsReleased) {
  std::iota(g_written.begin(), g_written.end(), 1u);
  int on_stack = 5;
  auto on_heap = std::make_unique<std::array<char, 1 << 20>>();
  (*on_heap)[4096] = 'x';

  EXPECT_EQ(memory::release_read_only_pages(nullptr), 0u);
  EXPECT_EQ(memory::release_read_only_pages(&on_stack), 0u);
  EXPECT_EQ(memory::release_read_only_pages(on_heap.get()), 0u);
  EXPECT_EQ(memory::release_read_only_pages(on_heap->data(), on_heap->data() + on_heap->size()), 0u);
  EXPECT_EQ(memory::release_read_only_pages(g_written.data(), g_written.data() + g_written.size()), 0u);
  EXPECT_EQ(memory::release_read_only_pages(kTable.data() + kWords, kTable.data()), 0u);

  EXPECT_EQ(on_stack, 5);
  EXPECT_EQ((*on_heap)[4096], 'x');
  for (std::size_t i = 0; i < g_written.size(); ++i) ASSERT_EQ(g_written[i], i + 1) << i;
}
