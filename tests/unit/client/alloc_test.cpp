// The program's allocation functions: a failed allocation ends the process at once, after one
// line on standard error.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kHuge = std::size_t{1} << 62;

// Keeps the compiler from dropping an allocation whose result is unused.
void* volatile sink;

TEST(AllocDeathTest, FailedAllocationEndsTheProcessWithItsSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sink = ::operator new(kHuge), testing::KilledBySignal(SIGABRT),
              "memory allocation of 4611686018427387904 bytes failed\n");
  EXPECT_EXIT(sink = ::operator new(kHuge, std::nothrow), testing::KilledBySignal(SIGABRT),
              "memory allocation of 4611686018427387904 bytes failed\n");
  EXPECT_EXIT(sink = ::operator new(kHuge, std::align_val_t{64}), testing::KilledBySignal(SIGABRT),
              "memory allocation of 4611686018427387904 bytes failed\n");
}

TEST(Alloc, EveryPowerOfTwoAlignmentIsServed) {
  for (std::size_t align = 1; align <= 4096; align *= 2) {
    void* p = ::operator new(24, std::align_val_t{align});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << align;
    ::operator delete(p, std::align_val_t{align});
  }
  void* zero = ::operator new(0);
  EXPECT_NE(zero, nullptr);
  ::operator delete(zero);
}

}  // namespace
