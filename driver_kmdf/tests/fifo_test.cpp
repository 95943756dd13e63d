// The sample FIFO on its own: capacity, the slot that stays empty, wrapping writes and reads in
// order, and a long random run against a plain model.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "Private.h"
#include "fifo_probe.h"
#include "sim/kmdf.h"
#include "sim/test_support.h"

namespace zqtest {
namespace {

// A FIFO in a framework memory object, as the driver keeps it, with its storage and lock
// children of a parent object that the fixture deletes.
class Fifo : public sim::KernelTest {
 protected:
  void TearDown() override {
    if (parent_ != nullptr) WdfObjectDelete(parent_);
    for (const std::string& o : sim::kmdf::objects_alive()) ADD_FAILURE() << "framework object alive: " << o;
    sim::KernelTest::TearDown();
  }

  SampleFifo* make(LONG capacity, NTSTATUS expected = STATUS_SUCCESS) {
    EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, ZQUSB_POOL_TAG, ZQUSB_FIFO_OBJECT_SIZE, &parent_,
                              nullptr),
              STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = parent_;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, ZQUSB_POOL_TAG, ZQUSB_FIFO_OBJECT_SIZE, &memory, &buffer),
              STATUS_SUCCESS);
    SampleFifo* fifo = static_cast<SampleFifo*>(buffer);
    EXPECT_EQ(fifo->Initialize(1, capacity, NonPagedPool, parent_), expected);
    return fifo;
  }

  static std::vector<UCHAR> counting(size_t n, UCHAR first = 0) {
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; i++) v[i] = UCHAR(first + i);
    return v;
  }

  WDFMEMORY parent_ = nullptr;
};

TEST_F(Fifo, ANewFifoOfCapacity32000Has32000FreeAndNothingToRead) {
  SampleFifo* f = make(32000);
  EXPECT_TRUE(SampleFifoProbe::initialized(f));
  EXPECT_TRUE(f->IsReady());
  EXPECT_EQ(SampleFifoProbe::flag(f), 1);
  EXPECT_EQ(SampleFifoProbe::size(f), 32001);
  EXPECT_EQ(f->ItemsAvailableForWrite(), 32000);
  EXPECT_EQ(f->NumberOfItemsAvailableForRead(), 0);
  EXPECT_EQ(sim::pool_usage(ZQUSB_FIFO_TAG).bytes, 32001u);
}

TEST_F(Fifo, Writing32001ItemsStores32000AndReadsThemBackInOrder) {
  SampleFifo* f = make(32000);
  std::vector<UCHAR> in = counting(32001);
  EXPECT_EQ(f->Write(in.data(), 32001), 32000);
  EXPECT_EQ(f->ItemsAvailableForWrite(), 0);
  EXPECT_EQ(f->NumberOfItemsAvailableForRead(), 32000);
  EXPECT_EQ(f->Write(in.data(), 1), 0);  // full: the last slot stays empty
  std::vector<UCHAR> out(32001, 0xEE);
  EXPECT_EQ(f->Read(out.data(), 32000), 32000);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32000, in.begin()));
  EXPECT_EQ(out[32000], 0xEE);
  EXPECT_EQ(f->NumberOfItemsAvailableForRead(), 0);
}

TEST_F(Fifo, AWrapAroundWriteStoresBothPiecesAndTheReadReturnsThemInOrder) {
  SampleFifo* f = make(10);  // 11 slots
  std::vector<UCHAR> first = counting(8);
  std::vector<UCHAR> drop(5);
  ASSERT_EQ(f->Write(first.data(), 8), 8);
  ASSERT_EQ(f->Read(drop.data(), 5), 5);  // read index 5, write index 8
  std::vector<UCHAR> second = counting(7, 100);
  EXPECT_EQ(f->Write(second.data(), 7), 7);  // slots 8-10, then 0-3
  EXPECT_EQ(SampleFifoProbe::write_index(f), 4);
  EXPECT_EQ(f->NumberOfItemsAvailableForRead(), 10);
  EXPECT_EQ(f->ItemsAvailableForWrite(), 0);
  std::vector<UCHAR> out(10);
  EXPECT_EQ(f->Read(out.data(), 10), 10);  // slots 5-10, then 0-3
  std::vector<UCHAR> expected = {5, 6, 7, 100, 101, 102, 103, 104, 105, 106};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(SampleFifoProbe::read_index(f), 4);
}

TEST_F(Fifo, AReadOfMoreThanIsThereReturnsWhatItCopied) {
  SampleFifo* f = make(100);
  std::vector<UCHAR> in = counting(40);
  f->Write(in.data(), 40);
  std::vector<UCHAR> out(100, 0xEE);
  EXPECT_EQ(f->Read(out.data(), 100), 40);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_EQ(out[40], 0xEE);
  EXPECT_EQ(f->Read(out.data(), 100), 0);
}

TEST_F(Fifo, ResetEmptiesIt) {
  SampleFifo* f = make(16);
  std::vector<UCHAR> in = counting(12);
  f->Write(in.data(), 12);
  f->Reset();
  EXPECT_EQ(f->NumberOfItemsAvailableForRead(), 0);
  EXPECT_EQ(f->ItemsAvailableForWrite(), 16);
  EXPECT_EQ(SampleFifoProbe::read_index(f), 0);
  EXPECT_EQ(SampleFifoProbe::write_index(f), 0);
}

TEST_F(Fifo, WithoutStorageEverythingIsZero) {
  sim::pool_fail(ZQUSB_FIFO_TAG, 1);
  SampleFifo* f = make(32000, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(SampleFifoProbe::initialized(f));
  EXPECT_EQ(SampleFifoProbe::storage(f), nullptr);
  EXPECT_FALSE(f->IsReady());
  UCHAR b[4] = {1, 2, 3, 4};
  EXPECT_EQ(f->ItemsAvailableForWrite(), 0);
  EXPECT_EQ(f->NumberOfItemsAvailableForRead(), 0);
  EXPECT_EQ(f->Write(b, 4), 0);
  EXPECT_EQ(f->Read(b, 4), 0);
  f->Reset();
}

TEST_F(Fifo, CountsOfZeroOrLessMoveNothing) {
  SampleFifo* f = make(8);
  UCHAR b[4] = {1, 2, 3, 4};
  EXPECT_EQ(f->Write(b, 0), 0);
  EXPECT_EQ(f->Write(b, -5), 0);
  f->Write(b, 4);
  EXPECT_EQ(f->Read(b, -1), 0);
  EXPECT_EQ(f->NumberOfItemsAvailableForRead(), 4);
}

TEST_F(Fifo, ARandomRunMatchesAPlainQueue) {
  const LONG capacity = 97;
  SampleFifo* f = make(capacity);
  std::deque<UCHAR> model;
  std::mt19937 rng(7);
  UCHAR next = 0;
  for (int step = 0; step < 20000; step++) {
    LONG n = LONG(rng() % 40);
    if (rng() % 2) {
      std::vector<UCHAR> in(size_t(n) + 1);
      for (LONG i = 0; i < n; i++) in[size_t(i)] = next++;
      LONG stored = f->Write(in.data(), n);
      LONG expect = std::min<LONG>(n, capacity - LONG(model.size()));
      ASSERT_EQ(stored, expect);
      for (LONG i = 0; i < stored; i++) model.push_back(in[size_t(i)]);
      next = UCHAR(next - (n - stored));
    } else {
      std::vector<UCHAR> out(size_t(n) + 1);
      LONG got = f->Read(out.data(), n);
      ASSERT_EQ(got, std::min<LONG>(n, LONG(model.size())));
      for (LONG i = 0; i < got; i++) {
        ASSERT_EQ(out[size_t(i)], model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(f->NumberOfItemsAvailableForRead(), LONG(model.size()));
    ASSERT_EQ(f->ItemsAvailableForWrite(), capacity - LONG(model.size()));
  }
}

}  // namespace
}  // namespace zqtest
