// A producer and a consumer on two threads, as a completion routine and a read request share
// the record FIFO: every byte arrives once and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Private.h"
#include "sim/kmdf.h"
#include "sim/test_support.h"

namespace zqtest {
namespace {

class FifoConcurrent : public sim::KernelTest {};

TEST_F(FifoConcurrent, AProducerAndAConsumerSeeEveryByteOnceInOrder) {
  WDFMEMORY parent;
  PVOID buffer = nullptr;
  ASSERT_EQ(
      WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, ZQUSB_POOL_TAG, ZQUSB_FIFO_OBJECT_SIZE, &parent, &buffer),
      STATUS_SUCCESS);
  SampleFifo* fifo = static_cast<SampleFifo*>(buffer);
  ASSERT_EQ(fifo->Initialize(1, 1000, NonPagedPool, parent), STATUS_SUCCESS);

  const uint32_t total = 400000;
  std::atomic<bool> order_ok{true};
  std::thread producer([&] {
    uint32_t sent = 0;
    UCHAR chunk[16];
    while (sent < total) {
      LONG n = LONG(std::min<uint32_t>(16, total - sent));
      for (LONG i = 0; i < n; i++) chunk[i] = UCHAR(sent + uint32_t(i));
      LONG stored = fifo->Write(chunk, n);
      sent += uint32_t(stored);
      if (stored == 0) std::this_thread::yield();
    }
  });
  std::thread consumer([&] {
    uint32_t got = 0;
    UCHAR out[100];
    while (got < total) {
      LONG n = fifo->Read(out, LONG(sizeof out));
      for (LONG i = 0; i < n; i++) {
        if (out[i] != UCHAR(got + uint32_t(i))) order_ok = false;
      }
      got += uint32_t(n);
      if (n == 0) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_TRUE(order_ok);
  EXPECT_EQ(fifo->NumberOfItemsAvailableForRead(), 0);
  WdfObjectDelete(parent);
  EXPECT_TRUE(sim::kmdf::objects_alive().empty());
}

}  // namespace
}  // namespace zqtest
