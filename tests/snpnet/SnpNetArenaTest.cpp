// SnpNet's arena for the link services' records: size classes, reuse,
// chunks taken only when needed and all given back, large blocks from the
// pool, failures of the pool answered with null.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SimFixture.h"
#include "snpnet/SnpNetArena.h"

namespace snpnettest {
namespace {

class SnpNetArenaTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    SnpNetArenaInit(&arena_, Bs());
    allocator_ = SnpNetArenaAllocator(&arena_);
  }
  void BeforeTeardown() override {
    for (void *block : blocks_) allocator_.Free(allocator_.Context, block);
    blocks_.clear();
    SnpNetArenaRelease(&arena_);
  }
  void *Take(UINTN size) {
    void *block = allocator_.Allocate(allocator_.Context, size);
    if (block != nullptr) blocks_.push_back(block);
    return block;
  }
  void Give(void *block) {
    allocator_.Free(allocator_.Context, block);
    blocks_.erase(std::find(blocks_.begin(), blocks_.end(), block));
  }
  size_t PoolBlocks() { return Fw().Memory().PoolBlocksOutstanding(); }

  SNPNET_ARENA arena_{};
  LINK_ALLOCATOR allocator_{};
  std::vector<void *> blocks_;
};

TEST_F(SnpNetArenaTest, BlocksAreZeroedAlignedAndReusedWithinTheirClass) {
  auto *first = static_cast<uint8_t *>(Take(1600));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
  std::memset(first, 0xA5, 1600);
  Give(first);
  // The same class (up to 2 KiB) gets the block back, zeroed again.
  auto *again = static_cast<uint8_t *>(Take(2048));
  EXPECT_EQ(again, first);
  EXPECT_EQ(std::count(again, again + 2048, 0), 2048);
  // Another class does not.
  EXPECT_NE(Take(2049), first);
  EXPECT_NE(Take(0), nullptr);  // a zero-byte request is a smallest block
}

TEST_F(SnpNetArenaTest, ManyBlocksShareAFewChunks) {
  const size_t before = PoolBlocks();
  // 2 KiB blocks with their headers: 31 to a 64 KiB chunk.
  for (int i = 0; i < 31; i++) ASSERT_NE(Take(2000), nullptr);
  EXPECT_EQ(arena_.ChunkCount, 1u);
  EXPECT_EQ(PoolBlocks(), before + 1);
  ASSERT_NE(Take(2000), nullptr);
  EXPECT_EQ(arena_.ChunkCount, 2u);
  for (int i = 0; i < 100; i++) ASSERT_NE(Take(64), nullptr);  // the second chunk's tail
  EXPECT_EQ(arena_.ChunkCount, 2u);
  EXPECT_EQ(arena_.BlocksInUse, 132u);
  // Freed blocks stay in the arena until it is released.
  while (!blocks_.empty()) Give(blocks_.back());
  EXPECT_EQ(PoolBlocks(), before + 2);
  SnpNetArenaRelease(&arena_);
  EXPECT_EQ(PoolBlocks(), before);
  EXPECT_EQ(arena_.ChunkCount, 0u);
}

TEST_F(SnpNetArenaTest, LargeBlocksComeFromThePoolAndGoBackAtOnce) {
  const size_t before = PoolBlocks();
  void *largest = Take(SNPNET_ARENA_LARGEST);
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(arena_.ChunkCount, 1u);
  void *large = Take(SNPNET_ARENA_LARGEST + 1);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(arena_.ChunkCount, 1u);
  EXPECT_EQ(PoolBlocks(), before + 2);
  Give(large);
  EXPECT_EQ(PoolBlocks(), before + 1);
  EXPECT_EQ(allocator_.Allocate(allocator_.Context, ~UINTN(0) - 4), nullptr);
}

TEST_F(SnpNetArenaTest, APoolFailureIsNullAndLeavesTheArenaUsable) {
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(Take(100), nullptr);  // no chunk
  EXPECT_EQ(arena_.BlocksInUse, 0u);
  ASSERT_NE(Take(100), nullptr);
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(Take(SNPNET_ARENA_LARGEST * 2), nullptr);
  EXPECT_NE(Take(100), nullptr);  // from the chunk already there
  EXPECT_EQ(arena_.BlocksInUse, 2u);
}

}  // namespace
}  // namespace snpnettest
