// KFifo and KLockableFifo on their own: counts moved, order, wrap-around, flush, full/empty, and
// their storage in the pool.
#include <cstdint>
#include <deque>
#include <random>

#include "cl_fixture.h"

namespace cltest {
namespace {

using FifoTest = sim::KernelTest;

// One step: write `n` items (next values of a running sequence) or read `n`.
struct Step {
  // Chooses between writing and reading. Writes take their items from the running sequence, so a
  // step states only how many.
  bool write;
  ULONG n;
  ULONG moved;  // what the call returns
};

struct FifoCase {
  const char* name;
  // Counted in items, not bytes. The tests use all of it, as no slot is kept free to tell full
  // from empty.
  ULONG capacity;
  std::vector<Step> steps;
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class FifoSteps : public FifoTest, public ::testing::WithParamInterface<FifoCase> {};

// Runs the steps on a FIFO of USHORT (items wider than a byte) and checks every count and every
// item read against a plain queue.
TEST_P(FifoSteps, MovesMinOfAskedAndPossibleInOrder) {
  const FifoCase& c = GetParam();
  KFifo<USHORT> fifo(c.capacity, NonPagedPool);
  ASSERT_TRUE(fifo.IsValid());
  std::deque<USHORT> model;
  USHORT next = 1;
  for (size_t i = 0; i < c.steps.size(); i++) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(i);
    // One element longer than asked and filled with a marker: this leaves an item behind the count
    // to check after a read, and keeps the buffer non-empty when n is 0.
    std::vector<USHORT> buffer(s.n + 1, 0xEEEE);
    if (s.write) {
      for (ULONG k = 0; k < s.n; k++) buffer[k] = USHORT(next + k);
      ULONG got = fifo.Write(buffer.data(), s.n);
      ASSERT_EQ(got, s.moved);
      // Only the accepted items enter the model, and the sequence moves on by that many. With 6 of
      // 8 held and 5 more offered, 7 and 8 go in and the next write starts at 9 again.
      for (ULONG k = 0; k < got; k++) model.push_back(USHORT(next + k));
      next = USHORT(next + got);
    } else {
      ULONG got = fifo.Read(buffer.data(), s.n);
      ASSERT_EQ(got, s.moved);
      for (ULONG k = 0; k < got; k++) {
        ASSERT_EQ(buffer[k], model.front()) << k;
        model.pop_front();
      }
      // With got = n this is the spare element; with a short read it is the first item that was
      // asked for but not there.
      EXPECT_EQ(buffer[got], 0xEEEE) << "written past the count read";
    }
    EXPECT_EQ(fifo.NumberOfItemsAvailableForRead(), model.size());
    // Room and content must add up to the capacity after each step, wherever the data lies in the
    // ring.
    EXPECT_EQ(fifo.NumberOfItemsAvailableForWrite(), c.capacity - model.size());
    EXPECT_EQ(fifo.IsEmpty(), model.empty());
    EXPECT_EQ(fifo.IsFull(), model.size() == c.capacity);
  }
}

// In "WriteWraps" six items go in and four come out, leaving two. Five more make seven and run
// over the end of the eight slots, so asking for eight gives seven. "FillAcrossTheEnd" does the
// same until full: one item is left, nine are offered, seven fit.
INSTANTIATE_TEST_SUITE_P(
    Fifo, FifoSteps,
    ::testing::Values(
        FifoCase{"WriteIntoRoom", 8, {{true, 5, 5}}}, FifoCase{"WriteMoreThanRoom", 8, {{true, 6, 6}, {true, 5, 2}}},
        FifoCase{"WriteWhenFull", 8, {{true, 8, 8}, {true, 1, 0}, {false, 8, 8}}},
        FifoCase{"ReadMoreThanHeld", 8, {{true, 3, 3}, {false, 5, 3}}},
        FifoCase{"ReadWhenEmpty", 8, {{false, 4, 0}, {true, 1, 1}, {false, 1, 1}, {false, 1, 0}}},
        FifoCase{"NothingAsked", 8, {{true, 0, 0}, {true, 2, 2}, {false, 0, 0}}},
        FifoCase{"WriteWraps", 8, {{true, 6, 6}, {false, 4, 4}, {true, 5, 5}, {false, 8, 7}}},
        FifoCase{"ReadWraps", 8, {{true, 7, 7}, {false, 5, 5}, {true, 6, 6}, {false, 3, 3}, {false, 8, 5}}},
        FifoCase{"FillAcrossTheEnd", 8, {{true, 5, 5}, {false, 4, 4}, {true, 9, 7}, {false, 9, 8}}},
        FifoCase{"CapacityOne", 1, {{true, 3, 1}, {true, 1, 0}, {false, 2, 1}, {true, 1, 1}, {false, 1, 1}}}),
    [](const ::testing::TestParamInfo<FifoCase>& i) { return std::string(i.param.name); });

TEST_F(FifoTest, LongRandomRunMatchesAQueue) {
  KFifo<UCHAR> fifo(37, NonPagedPool);
  std::deque<UCHAR> model;
  // A fixed seed, so a failure comes back with the same sequence of steps.
  std::mt19937 rng(12345);
  UCHAR next = 0;
  for (int i = 0; i < 20000; i++) {
    // From 0 to 49: at times more than the capacity of 37, but never more than the 64 bytes of the
    // buffer.
    ULONG n = rng() % 50;
    UCHAR buffer[64];
    if (rng() % 2) {
      for (ULONG k = 0; k < n; k++) buffer[k] = UCHAR(next + k);
      ULONG got = fifo.Write(buffer, n);
      ASSERT_EQ(got, std::min<ULONG>(n, 37 - ULONG(model.size())));
      for (ULONG k = 0; k < got; k++) model.push_back(UCHAR(next + k));
      // Wraps from 255 to 0. The model wraps in the same way, so the comparison holds.
      next = UCHAR(next + got);
    } else {
      ULONG got = fifo.Read(buffer, n);
      ASSERT_EQ(got, std::min<ULONG>(n, ULONG(model.size())));
      for (ULONG k = 0; k < got; k++, model.pop_front()) ASSERT_EQ(buffer[k], model.front());
    }
  }
}

TEST_F(FifoTest, FlushEmptiesAndGivesTheWholeRoomBack) {
  KLockableFifo<UCHAR> fifo(4, NonPagedPool);
  const UCHAR in[4] = {1, 2, 3, 4};
  UCHAR out[4] = {};
  ASSERT_EQ(fifo.Write(in, 3), 3u);
  ASSERT_EQ(fifo.Read(out, 2), 2u);  // head off the start
  fifo.LockedFlush();
  EXPECT_TRUE(fifo.IsEmpty());
  EXPECT_EQ(fifo.LockedNumberOfItemsAvailableForRead(), 0u);
  // The two slots already read and the one still filled must all come back, or the four-item write
  // below would fall short.
  EXPECT_EQ(fifo.LockedNumberOfItemsAvailableForWrite(), 4u);
  EXPECT_EQ(fifo.Read(out, 4), 0u);
  ASSERT_EQ(fifo.LockedWrite(in, 4), 4u);
  EXPECT_TRUE(fifo.IsFull());
  ASSERT_EQ(fifo.LockedRead(out, 4), 4u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 4), std::vector<UCHAR>(in, in + 4));
}

TEST_F(FifoTest, StorageIsOneBlockUnderTheDriversTagFreedByInvalidateAndTheDestructor) {
  {
    KFifo<ULONG> fifo(10, NonPagedPool);
    EXPECT_EQ(sim::pool_usage(kTag).blocks, 1u);
    // Exactly ten items, with no spare slot and no header in the block.
    EXPECT_EQ(sim::pool_usage(kTag).bytes, 10 * sizeof(ULONG));
    EXPECT_EQ(fifo.Capacity(), 10u);
    // Initialize again: the old storage goes, the new one is empty.
    const ULONG v = 7;
    // Puts an item in first, so that finding the FIFO empty after the second Initialize means
    // something.
    fifo.Write(&v, 1);
    ASSERT_TRUE(fifo.Initialize(3, NonPagedPool));
    EXPECT_EQ(sim::pool_usage(kTag).bytes, 3 * sizeof(ULONG));
    EXPECT_TRUE(fifo.IsEmpty());
    fifo.Invalidate();
    EXPECT_FALSE(fifo.IsValid());
    EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
    // Gives the FIFO storage once more, so that the destructor at the end of the scope has a block
    // to free.
    ASSERT_TRUE(fifo.Initialize(3, NonPagedPool));
  }
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

TEST_F(FifoTest, WithoutStorageItRefusesAndMovesNothing) {
  struct Case {
    const char* name;
    ULONG items;
    bool fail_pool;
  };
  for (const Case& c :
       {Case{"no items", 0, false}, Case{"too many bytes", 0x40000000, false}, Case{"no pool", 16, true}}) {
    SCOPED_TRACE(c.name);
    if (c.fail_pool) sim::pool_fail(kTag, 1);
    KFifo<USHORT> fifo;
    EXPECT_FALSE(fifo.Initialize(c.items, NonPagedPool));
    EXPECT_FALSE(fifo.IsValid());
    USHORT buffer[4] = {1, 2, 3, 4};
    // A FIFO without storage stays callable: it behaves as one that is full and empty at once, and
    // moves nothing either way.
    EXPECT_EQ(fifo.Write(buffer, 4), 0u);
    EXPECT_EQ(fifo.Read(buffer, 4), 0u);
    EXPECT_TRUE(fifo.IsEmpty());
    EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
  }
}

// A FIFO made with the library's new, as drivers make theirs.
TEST_F(FifoTest, PoolFifoDeletesItsStorageWithItself) {
  auto* fifo = new (NonPagedPool) KLockableFifo<UCHAR>(100, NonPagedPool);
  ASSERT_NE(fifo, nullptr);
  // One block is the FIFO object itself, the other its storage. Deleting the object has to give
  // back both.
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 2u);
  delete fifo;
  EXPECT_EQ(sim::pool_usage(kTag).blocks, 0u);
}

}  // namespace
}  // namespace cltest
