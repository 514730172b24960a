// The safe copies to and from caller memory, on both system-call paths, and LocalAlloc.
#include <numeric>
#include <vector>

#include "fake_backend.h"

namespace {

// Runs each case once through process_vm_readv/writev and once through the pipe fallback.
class SafeMemoryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { PlatForcePipeCopies(GetParam() ? 1 : 0); }
  void TearDown() override { PlatForcePipeCopies(0); }
  fake::BadPages pages;
};

TEST_P(SafeMemoryTest, RefusesMemoryThatCannotBeAccessed) {
  uint8_t mine[16] = {};
  struct Case {
    const char* name;
    const void* from;
    size_t n;
    bool readable;
    bool writable;
  };
  const Case cases[] = {
      {"nil", nullptr, 1, false, false},
      {"read-only page", pages.readOnly(), 16, true, false},
      {"unmapped page", pages.unmapped(), 16, false, false},
      {"range running into an unmapped page", pages.unmapped() - 8, 16, false, false},
      {"nothing to copy, even from nil", nullptr, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlatSafeRead(mine, c.from, c.n), c.readable);
    EXPECT_EQ(PlatSafeWrite(const_cast<void*>(c.from), mine, c.n), c.writable);
  }
  EXPECT_EQ(pages.readOnly()[0], 0x5A) << "a refused write changed nothing";
}

TEST_P(SafeMemoryTest, CopiesValidBuffersOfAnySize) {
  // Sizes around the pipe's chunk size and beyond it.
  for (size_t n : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 17}}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> source(n), caller(n, 0), back(n, 0);
    std::iota(source.begin(), source.end(), uint8_t{1});
    ASSERT_TRUE(PlatSafeWrite(caller.data(), source.data(), n));
    EXPECT_EQ(caller, source);
    ASSERT_TRUE(PlatSafeRead(back.data(), caller.data(), n));
    EXPECT_EQ(back, source);
  }
}

// A refused copy leaves nothing behind for the next one (the pipe is drained).
TEST_P(SafeMemoryTest, FailedCopyDoesNotDisturbTheNext) {
  std::vector<uint8_t> mine(64, 0x11), caller(64, 0);
  EXPECT_FALSE(PlatSafeWrite(pages.readOnly(), mine.data(), mine.size()));
  EXPECT_FALSE(PlatSafeRead(mine.data(), pages.unmapped() - 32, 64));
  std::vector<uint8_t> source(64);
  std::iota(source.begin(), source.end(), uint8_t{100});
  ASSERT_TRUE(PlatSafeWrite(caller.data(), source.data(), source.size()));
  EXPECT_EQ(caller, source);
}

// The caller's own stack takes the fast path; the result must be the same.
TEST_P(SafeMemoryTest, CopiesOnTheCallersStack) {
  uint32_t onStack = 0;
  EXPECT_TRUE(PlatSafeStore(&onStack, uint32_t{0xDEADBEEF}));
  EXPECT_EQ(onStack, 0xDEADBEEFu);
  uint32_t loaded = 0;
  EXPECT_TRUE(PlatSafeLoad(&onStack, loaded));
  EXPECT_EQ(loaded, 0xDEADBEEFu);
}

INSTANTIATE_TEST_SUITE_P(Paths, SafeMemoryTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Pipe" : "VmCalls"; });

TEST(LocalMemoryTest, AllocatesFixedBlocks) {
  auto* zeroed = static_cast<uint8_t*>(LocalAlloc(LPTR, 4096));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(std::all_of(zeroed, zeroed + 4096, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(LocalFree(zeroed), nullptr);

  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(LocalFree(empty), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);

  constexpr UINT kMoveable = 0x0002;  // not part of the subset
  EXPECT_EQ(LocalAlloc(kMoveable, 16), nullptr);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

}  // namespace
