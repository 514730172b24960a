// Chunk records and chunk pools: queue order at both ends, the consumer's blocking pop and
// its kill, and what destroying a pool frees.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ChunkPool.h"
#include "platform/device_backend.h"

namespace {

class ChunkPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { handlesBefore_ = PlatOpenHandleCount(); }
  void TearDown() override { EXPECT_EQ(PlatOpenHandleCount(), handlesBefore_) << "a handle leaked"; }

 private:
  uint32_t handlesBefore_ = 0;
};

TEST_F(ChunkPoolTest, RecordsHaveTheirBufferAndEvent) {
  TPReadData pRead = NewReadData(512);
  ASSERT_NE(pRead, nullptr);
  ASSERT_NE(pRead->pData, nullptr);
  pRead->pData[127] = 0xA5A5A5A5;  // the whole buffer is ours (ASan checks it)
  EXPECT_EQ(pRead->Ovl.Internal, 0u);
  EXPECT_EQ(WaitForSingleObject(pRead->Ovl.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "created not signalled";
  SetEvent(pRead->Ovl.hEvent);
  EXPECT_EQ(WaitForSingleObject(pRead->Ovl.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(pRead->Ovl.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "auto-reset";
  DisposeReadData(pRead);
  EXPECT_EQ(DisposeLink(nullptr), nullptr);
}

// Pops from either end after pushes at either end, on a pool without a semaphore.
TEST_F(ChunkPoolTest, BothEndsKeepTheirOrder) {
  struct Step {
    char op;  // 'L' PushLast, 'F' PushFirst, 'l' PopLast, 'f' PopFirst
    int record;  // pushed record, or the record a pop must return (-1: nil)
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"empty pool pops nil", {{'f', -1}, {'l', -1}}},
      {"PushLast then PopFirst is FIFO", {{'L', 0}, {'L', 1}, {'f', 0}, {'f', 1}, {'f', -1}}},
      {"PushLast then PopLast is LIFO", {{'L', 0}, {'L', 1}, {'l', 1}, {'l', 0}, {'l', -1}}},
      {"PushFirst on empty is head and tail", {{'F', 0}, {'l', 0}, {'f', -1}}},
      {"A last, B first: B then A", {{'L', 0}, {'F', 1}, {'f', 1}, {'f', 0}}},
      {"mixed", {{'L', 0}, {'F', 1}, {'L', 2}, {'l', 2}, {'f', 1}, {'L', 3}, {'f', 0}, {'f', 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TChunkPool pool;
    std::vector<TPReadData> records;
    for (int i = 0; i < 4; ++i) records.push_back(NewReadData(8));
    std::vector<bool> queued(records.size(), false);
    for (const Step& step : c.steps) {
      if (step.op == 'L' || step.op == 'F') {
        (pool.*(step.op == 'L' ? &TChunkPool::PushLast : &TChunkPool::PushFirst))(records[step.record]);
        queued[step.record] = true;
        EXPECT_TRUE(pool.bGotData());
        continue;
      }
      TPReadData got = step.op == 'f' ? pool.PopFirst() : pool.PopLast();
      EXPECT_EQ(got, step.record < 0 ? nullptr : records[step.record]);
      if (step.record >= 0) queued[step.record] = false;
    }
    EXPECT_EQ(pool.bGotData(), pool.pFirst != nullptr);
    EXPECT_EQ(pool.pFirst == nullptr, pool.pLast == nullptr);
    for (size_t i = 0; i < records.size(); ++i)
      if (!queued[i]) DisposeReadData(records[i]);  // the queued ones go with the pool
  }
}

TEST_F(ChunkPoolTest, PushKillWithoutSemaphoreChangesNothing) {
  TChunkPool pool;
  pool.PushKill();
  EXPECT_FALSE(pool.bGotData());
  EXPECT_EQ(pool.PopFirst(), nullptr);
}

// The consumer blocks on an empty pool until a push or the kill; after the kill it gets every
// queued record in order, then nil.
TEST_F(ChunkPoolTest, BlockingPopEndsWithTheKill) {
  TChunkPool pool(true);
  TPReadData a = NewReadData(8), b = NewReadData(8);
  std::vector<TPReadData> got;
  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    while (TPReadData p = pool.PopFirst()) got.push_back(p);
    ended = true;
  });
  pool.PushLast(a);
  pool.PushLast(b);
  pool.PushKill();
  consumer.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  for (TPReadData p : got) DisposeReadData(p);
}

TEST_F(ChunkPoolTest, AKillFromAnotherThreadWakesABlockedConsumer) {
  TChunkPool pool(true);
  std::atomic<int> state{0};  // 1: about to pop, 2: popped nil
  std::thread consumer([&] {
    state = 1;
    EXPECT_EQ(pool.PopFirst(), nullptr);
    state = 2;
  });
  while (state.load() != 1) std::this_thread::yield();
  pool.PushKill();
  consumer.join();
  EXPECT_EQ(state.load(), 2);
}

// Destroying a pool disposes what it still holds (events closed: the fixture counts handles).
TEST_F(ChunkPoolTest, DestroyDisposesQueuedRecords) {
  const uint32_t before = PlatOpenHandleCount();
  {
    TChunkPool pool(true);
    for (int i = 0; i < 3; ++i) pool.PushLast(NewReadData(64));
    EXPECT_EQ(PlatOpenHandleCount(), before + 2 + 3);  // mutex, semaphore, three events
  }
  EXPECT_EQ(PlatOpenHandleCount(), before);
  { TChunkPool empty; }
  EXPECT_EQ(PlatOpenHandleCount(), before);
}

TEST_F(ChunkPoolTest, TakeChainEmptiesThePoolInOrder) {
  TChunkPool pool;
  TPReadData a = NewReadData(8), b = NewReadData(8);
  pool.PushLast(a);
  pool.PushLast(b);
  TPAcqChunkLink chain = pool.TakeChain();
  EXPECT_FALSE(pool.bGotData());
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->pRead, a);
  EXPECT_EQ(chain->pNext->pRead, b);
  EXPECT_EQ(TChunkPool::FreeChain(chain), 2u);
}

// Many producers and one blocking consumer: every record arrives exactly once.
TEST_F(ChunkPoolTest, ConcurrentProducersLoseNothing) {
  TChunkPool pool(true);
  constexpr int kProducers = 3, kEach = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        TPReadData r = NewReadData(4);
        r->DataUsed = static_cast<uint32_t>(p * kEach + i);
        (pool.*(i % 2 ? &TChunkPool::PushFirst : &TChunkPool::PushLast))(r);
      }
    });
  std::vector<bool> seen(kProducers * kEach, false);
  for (int n = 0; n < kProducers * kEach; ++n) {
    TPReadData r = pool.PopFirst();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(seen[r->DataUsed]);
    seen[r->DataUsed] = true;
    DisposeReadData(r);
  }
  for (std::thread& t : producers) t.join();
  EXPECT_FALSE(pool.bGotData());
}

}  // namespace
