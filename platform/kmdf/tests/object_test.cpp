// Objects on their own: typed contexts, parents and children, references, memory copies, spin
// locks, collections and scripted failures.
#include <vector>

#include "fx_fixture.h"

namespace fxtest {
namespace {

struct BIG_CONTEXT {
  ULONG values[64];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(BIG_CONTEXT, GetBigContext)

struct OTHER_CONTEXT {
  ULONG value;
};
WDF_DECLARE_CONTEXT_TYPE(OTHER_CONTEXT)

using Objects = ObjectTest;

WDFMEMORY make_memory(WDFOBJECT parent, size_t size = 16, PWDF_OBJECT_ATTRIBUTES given = nullptr) {
  WDF_OBJECT_ATTRIBUTES attributes;
  if (given != nullptr) {
    attributes = *given;
  } else {
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  }
  attributes.ParentObject = parent;
  WDFMEMORY m = nullptr;
  EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, sim::pool_tag("Test"), size, &m, nullptr), STATUS_SUCCESS);
  return m;
}

TEST_F(Objects, AContextIsZeroFilledTypedAndLeadsBackToItsObject) {
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, BIG_CONTEXT);
  WDFMEMORY m = make_memory(nullptr, 8, &attributes);
  BIG_CONTEXT* c = GetBigContext(m);
  ASSERT_NE(c, nullptr);
  for (ULONG v : c->values) EXPECT_EQ(v, 0u);
  EXPECT_EQ(WdfObjectContextGetObject(c), static_cast<WDFOBJECT>(m));
  EXPECT_EQ(WdfObjectGet_OTHER_CONTEXT(m), nullptr);  // no context of that type
  WdfObjectDelete(m);
}

TEST_F(Objects, DeletingAParentDeletesItsChildrenFirst) {
  static std::vector<WDFOBJECT> order;
  order.clear();
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = [](WDFOBJECT o) { order.push_back(o); };
  WDFMEMORY parent = make_memory(nullptr, 8, &attributes);
  WDFMEMORY child = make_memory(parent, 8, &attributes);
  WDFMEMORY grandchild = make_memory(child, 8, &attributes);
  WDFSPINLOCK lock;
  WDF_OBJECT_ATTRIBUTES la;
  WDF_OBJECT_ATTRIBUTES_INIT(&la);
  la.ParentObject = child;
  ASSERT_EQ(WdfSpinLockCreate(&la, &lock), STATUS_SUCCESS);
  EXPECT_EQ(sim::kmdf::objects_alive().size(), 4u);
  WdfObjectDelete(parent);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], static_cast<WDFOBJECT>(grandchild));
  EXPECT_EQ(order[1], static_cast<WDFOBJECT>(child));
  EXPECT_EQ(order[2], static_cast<WDFOBJECT>(parent));
  EXPECT_TRUE(sim::kmdf::objects_alive().empty());
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("Test")).blocks, 0u);
}

TEST_F(Objects, AHandleUsedAfterDeletionIsAFault) {
  WDFMEMORY m = make_memory(nullptr);
  WdfObjectDelete(m);
  auto f = faults_of([&] { EXPECT_EQ(WdfMemoryGetBuffer(m, nullptr), nullptr); });
  EXPECT_TRUE(mentions(f, "WdfMemoryGetBuffer")) << (f.empty() ? "" : f[0]);
}

TEST_F(Objects, MemoryCopiesStayInsideTheBuffer) {
  WDFMEMORY m = make_memory(nullptr, 16);
  UCHAR in[16], out[16];
  for (int i = 0; i < 16; i++) in[i] = UCHAR(i + 1);
  EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 0, in, 16), STATUS_SUCCESS);
  EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 10, in, 7), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 17, in, 0), STATUS_INVALID_BUFFER_SIZE);
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(WdfMemoryCopyToBuffer(m, 12, out, 5), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 0xEE);  // nothing copied
  EXPECT_EQ(WdfMemoryCopyToBuffer(m, 12, out, 4), STATUS_SUCCESS);
  EXPECT_EQ(out[0], 13);
  EXPECT_EQ(out[3], 16);
  WdfObjectDelete(m);
}

TEST_F(Objects, MemoryComesFromThePoolWithItsTag) {
  WDFMEMORY m = make_memory(nullptr, 100);
  EXPECT_EQ(sim::pool_usage(sim::pool_tag("Test")).bytes, 100u);
  WdfObjectDelete(m);
  sim::pool_fail(sim::pool_tag("Test"), 1);
  WDFMEMORY failed = reinterpret_cast<WDFMEMORY>(1);
  PVOID buffer = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, sim::pool_tag("Test"), 8, &failed, &buffer),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(Objects, ACollectionCountsItsItemsAndHoldsThemPastTheirDeletion) {
  WDFCOLLECTION c;
  ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &c), STATUS_SUCCESS);
  WDFMEMORY a = make_memory(nullptr);
  WDFMEMORY b = make_memory(nullptr);
  EXPECT_EQ(WdfCollectionAdd(c, a), STATUS_SUCCESS);
  EXPECT_EQ(WdfCollectionAdd(c, b), STATUS_SUCCESS);
  EXPECT_EQ(WdfCollectionGetCount(c), 2u);
  EXPECT_EQ(WdfCollectionGetItem(c, 1), static_cast<WDFOBJECT>(b));
  EXPECT_EQ(WdfCollectionGetItem(c, 2), nullptr);
  WdfObjectDelete(a);  // still referenced by the collection
  EXPECT_EQ(WdfCollectionGetCount(c), 2u);
  WdfCollectionRemove(c, a);
  EXPECT_EQ(WdfCollectionGetCount(c), 1u);
  auto f = faults_of([&] { WdfCollectionRemove(c, a); });
  EXPECT_FALSE(f.empty());
  WdfObjectDelete(c);  // drops its reference to b; b stays
  EXPECT_EQ(sim::kmdf::objects_alive().size(), 1u);
  WdfObjectDelete(b);
}

TEST_F(Objects, ScriptedFailuresHitTheNthCallsOnly) {
  sim::kmdf::fail_call(sim::kmdf::Call::kCollectionCreate, STATUS_INSUFFICIENT_RESOURCES, 2, 2);
  uint64_t before = sim::kmdf::call_count(sim::kmdf::Call::kCollectionCreate);
  WDFCOLLECTION c[4];
  NTSTATUS s[4];
  for (int i = 0; i < 4; i++) s[i] = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &c[i]);
  EXPECT_EQ(s[0], STATUS_SUCCESS);
  EXPECT_EQ(s[1], STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(s[2], STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(s[3], STATUS_SUCCESS);
  EXPECT_EQ(c[1], nullptr);
  EXPECT_EQ(sim::kmdf::call_count(sim::kmdf::Call::kCollectionCreate) - before, 4u);
  WdfObjectDelete(c[0]);
  WdfObjectDelete(c[3]);
}

TEST_F(Objects, ASpinLockRaisesToDispatchLevelWhileHeld) {
  WDFSPINLOCK lock;
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
  WdfSpinLockAcquire(lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  WdfSpinLockRelease(lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  WdfObjectDelete(lock);
}

}  // namespace
}  // namespace fxtest
