// The object model: pool-backed objects with typed contexts, the parent/child tree, references,
// handle checks, and the scripted failures tests use to reach a driver's error branches.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "fx.h"

namespace fx {
namespace {

// Holds each object from publish to its last release, including deleted ones that are still
// referenced. The tree lock guards it. lookup searches it by address, so a stale handle is
// recognised without being dereferenced.
std::unordered_set<Object*>& live() {
  static std::unordered_set<Object*> objects;
  return objects;
}

// A call fails while count is above 0 and skip has run down to 0; with count 0 the script is idle.
struct Script {
  NTSTATUS status = STATUS_SUCCESS;
  uint32_t skip = 0;   // calls to let through first
  uint32_t count = 0;  // calls to fail after that
};

struct Scripts {
  std::mutex mu;
  Script script[size_t(sim::kmdf::Call::kCount)];
  uint64_t calls[size_t(sim::kmdf::Call::kCount)] = {};
};

Scripts& scripts() {
  static Scripts s;
  return s;
}

// Works for any non-zero a, not just powers of two: round_up(13, 8) is 20 / 8 * 8 = 16.
size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

constexpr size_t kContextAlign = 16;

struct BlockLayout {
  size_t context_header_offset;
  size_t context_offset;
  size_t total;
};

// The header has to end exactly where the context begins, since a context finds it by stepping
// back one ContextHeader, so any padding goes before the header. With 64-bit pointers the header
// takes 24 bytes: an object of 112 bytes gives 112 + 24 = 136, rounded up to a context offset of
// 144 and a header offset of 120.
BlockLayout layout(size_t object_size, size_t context_size) {
  BlockLayout l;
  size_t after_object = round_up(object_size, alignof(ContextHeader));
  l.context_offset = round_up(after_object + sizeof(ContextHeader), kContextAlign);
  l.context_header_offset = l.context_offset - sizeof(ContextHeader);
  l.total = l.context_offset + context_size;
  return l;
}

// Marks and lists a whole subtree, children before their parent: if P has children A and B, and A
// has a child C, the order is C, A, B, P. The caller must hold the tree lock. A child already
// marked belongs to another delete and is left to it.
void collect_post_order(Object* o, std::vector<Object*>* out) {
  o->deleted = true;
  std::vector<Object*> kids = o->children;
  for (Object* c : kids) {
    if (!c->deleted) collect_post_order(c, out);
  }
  out->push_back(o);
}

}  // namespace

std::mutex& tree_lock() {
  static std::mutex m;
  return m;
}

const char* kind_name(Kind kind) {
  switch (kind) {
  case Kind::kDriver:
    return "WDFDRIVER";
  case Kind::kDevice:
    return "WDFDEVICE";
  case Kind::kQueue:
    return "WDFQUEUE";
  case Kind::kRequest:
    return "WDFREQUEST";
  case Kind::kMemory:
    return "WDFMEMORY";
  case Kind::kSpinLock:
    return "WDFSPINLOCK";
  case Kind::kCollection:
    return "WDFCOLLECTION";
  case Kind::kFileObject:
    return "WDFFILEOBJECT";
  case Kind::kUsbDevice:
    return "WDFUSBDEVICE";
  case Kind::kUsbInterface:
    return "WDFUSBINTERFACE";
  case Kind::kUsbPipe:
    return "WDFUSBPIPE";
  }
  return "?";
}

void fault(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  sim::report_fault(text);
}

// Makes the checks that can fail before the object exists, so create has nothing to unwind: once
// the block is there, only construction and publish follow.
NTSTATUS allocate(PWDF_OBJECT_ATTRIBUTES attributes, Object* default_parent, size_t object_size, size_t object_align,
                  void** storage, void** context, size_t* context_size) {
  (void)default_parent;
  if (object_align > kContextAlign) {
    fault("framework object alignment %zu not supported", object_align);
    return STATUS_INVALID_PARAMETER;
  }
  size_t csize = 0;
  if (attributes != nullptr) {
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
      fault("WDF_OBJECT_ATTRIBUTES.Size is %u, not %zu", attributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES));
      return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (attributes->ContextTypeInfo != nullptr) {
      csize = attributes->ContextTypeInfo->ContextSize;
      // The override can only enlarge the context: for a type of 24 bytes, an override of 100
      // gives 100, but one of 8 still gives 24.
      if (attributes->ContextSizeOverride > csize) csize = attributes->ContextSizeOverride;
    }
    if (attributes->ParentObject != nullptr && lookup(attributes->ParentObject, "ParentObject") == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
  }
  BlockLayout l = layout(object_size, csize);
  void* block = ExAllocatePoolWithTag(NonPagedPool, l.total, kObjectTag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  memset(block, 0, l.total);
  *storage = block;
  *context = csize != 0 ? static_cast<char*>(block) + l.context_offset : nullptr;
  *context_size = csize;
  return STATUS_SUCCESS;
}

// Runs on a constructed object. The link to the parent and the entry in the live set are made
// under one hold of the tree lock, so no other thread holding it sees one without the other.
void publish(Object* object, PWDF_OBJECT_ATTRIBUTES attributes, Object* parent, void* context, size_t context_size) {
  if (attributes != nullptr) {
    object->cleanup = attributes->EvtCleanupCallback;
    object->destroy = attributes->EvtDestroyCallback;
    object->scope = attributes->SynchronizationScope;
    if (context_size != 0) {
      // Stored in its unique form, because WdfObjectGetTypedContextWorker compares type
      // descriptors by address and resolves the one it is given in the same way.
      object->context_type = attributes->ContextTypeInfo->UniqueType != nullptr
                                 ? attributes->ContextTypeInfo->UniqueType
                                 : attributes->ContextTypeInfo;
      object->context = context;
      ContextHeader* h = static_cast<ContextHeader*>(context) - 1;
      h->object = object;
      h->type = object->context_type;
      h->magic = kContextMagic;
    }
  }
  std::lock_guard<std::mutex> l(tree_lock());
  object->parent = parent;
  if (parent != nullptr) parent->children.push_back(object);
  live().insert(object);
}

void free_storage(void* storage) { ExFreePoolWithTag(storage, kObjectTag); }

void reference(Object* object) { object->refs.fetch_add(1); }

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. The
// destroy callback runs while the object and its context are still whole.
void release(Object* object) {
  if (object->refs.fetch_sub(1) != 1) return;
  if (object->destroy != nullptr) object->destroy(handle<WDFOBJECT>(object));
  {
    // The address leaves the live set before the block is freed. The other way round, a new object
    // given the same address could be dropped from the set by this erase.
    std::lock_guard<std::mutex> l(tree_lock());
    live().erase(object);
  }
  object->~Object();
  free_storage(object);
}

// Under the tree lock the subtree is marked and its root cut from the parent; the callbacks and
// the releases follow without the lock. A second delete of the same object returns at the deleted
// check, so the cleanups run once.
void delete_object(Object* object) {
  std::vector<Object*> order;
  {
    std::lock_guard<std::mutex> l(tree_lock());
    if (object->deleted) return;
    collect_post_order(object, &order);
    if (object->parent != nullptr) {
      auto& siblings = object->parent->children;
      for (size_t i = 0; i < siblings.size(); i++) {
        if (siblings[i] == object) {
          siblings.erase(siblings.begin() + long(i));
          break;
        }
      }
    }
  }
  // All cleanups finish before the first release, so this delete frees no object of the subtree
  // while a cleanup still runs. The tree lock is not held, since a callback may make calls that
  // take it in lookup, and the mutex is not recursive.
  for (Object* o : order) {
    if (o->cleanup != nullptr) o->cleanup(handle<WDFOBJECT>(o));
    o->on_delete();
  }
  // Drops the reference each object was created with. One that is also held elsewhere, by a
  // collection for example, stays allocated until that holder lets go.
  for (Object* o : order) release(o);
}

// Membership is tested before o->deleted is read, because a stale handle may point to freed
// memory. The result carries no reference, so the caller must be sure that the object stays alive
// while it uses the pointer.
Object* lookup(const void* handle_value, const char* api) {
  if (handle_value == nullptr) {
    fault("%s: NULL handle", api);
    return nullptr;
  }
  Object* o = static_cast<Object*>(const_cast<void*>(handle_value));
  std::lock_guard<std::mutex> l(tree_lock());
  if (live().count(o) == 0) {
    fault("%s: %p is not a framework object (deleted, completed or never made)", api, handle_value);
    return nullptr;
  }
  if (o->deleted) {
    fault("%s: %s %p has been deleted", api, kind_name(o->kind), handle_value);
    return nullptr;
  }
  return o;
}

NTSTATUS scripted(sim::kmdf::Call call) {
  Scripts& s = scripts();
  std::lock_guard<std::mutex> l(s.mu);
  size_t i = size_t(call);
  // Counted whatever the outcome, so call_count includes the calls that a script made fail.
  s.calls[i]++;
  Script& sc = s.script[i];
  if (sc.count == 0) return STATUS_SUCCESS;
  if (sc.skip > 0) {
    sc.skip--;
    return STATUS_SUCCESS;
  }
  sc.count--;
  return sc.status;
}

}  // namespace fx

namespace sim {
namespace kmdf {

const char* call_name(Call call) {
  switch (call) {
  case Call::kDriverCreate:
    return "WdfDriverCreate";
  case Call::kDeviceCreate:
    return "WdfDeviceCreate";
  case Call::kIoQueueCreate:
    return "WdfIoQueueCreate";
  case Call::kDeviceCreateDeviceInterface:
    return "WdfDeviceCreateDeviceInterface";
  case Call::kMemoryCreate:
    return "WdfMemoryCreate";
  case Call::kSpinLockCreate:
    return "WdfSpinLockCreate";
  case Call::kCollectionCreate:
    return "WdfCollectionCreate";
  case Call::kCollectionAdd:
    return "WdfCollectionAdd";
  case Call::kRequestCreate:
    return "WdfRequestCreate";
  case Call::kUsbTargetDeviceCreate:
    return "WdfUsbTargetDeviceCreate";
  case Call::kUsbTargetDeviceRetrieveConfigDescriptor:
    return "WdfUsbTargetDeviceRetrieveConfigDescriptor";
  case Call::kUsbTargetDeviceSelectConfig:
    return "WdfUsbTargetDeviceSelectConfig";
  case Call::kUsbTargetDeviceRetrieveInformation:
    return "WdfUsbTargetDeviceRetrieveInformation";
  case Call::kDeviceAssignS0IdleSettings:
    return "WdfDeviceAssignS0IdleSettings";
  case Call::kDeviceAssignSxWakeSettings:
    return "WdfDeviceAssignSxWakeSettings";
  case Call::kUsbTargetPipeFormatRequestForUrb:
    return "WdfUsbTargetPipeFormatRequestForUrb";
  case Call::kRequestSend:
    return "WdfRequestSend";
  case Call::kCount:
    break;
  }
  return "?";
}

// Replaces any earlier script for the call, and nth counts from now, not from the first call ever
// made. With nth 3 and count 2, skip becomes 2: two calls pass, the third and fourth fail and the
// fifth passes again. An nth of 0 means the same as 1, the next call.
void fail_call(Call call, NTSTATUS status, uint32_t nth, uint32_t count) {
  fx::Scripts& s = fx::scripts();
  std::lock_guard<std::mutex> l(s.mu);
  fx::Script& sc = s.script[size_t(call)];
  sc.status = status;
  sc.skip = nth > 0 ? nth - 1 : 0;
  sc.count = count;
}

// Only the scripts are reset; the call counts go on from where they were.
void clear_call_failures() {
  fx::Scripts& s = fx::scripts();
  std::lock_guard<std::mutex> l(s.mu);
  for (fx::Script& sc : s.script) sc = fx::Script();
}

uint64_t call_count(Call call) {
  fx::Scripts& s = fx::scripts();
  std::lock_guard<std::mutex> l(s.mu);
  return s.calls[size_t(call)];
}

// The live set is unordered, so callers cannot rely on the order of the lines.
std::vector<std::string> objects_alive() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> l(fx::tree_lock());
  for (fx::Object* o : fx::live()) {
    std::string line = fx::kind_name(o->kind);
    if (o->context_type != nullptr && o->context_type->ContextName != nullptr) {
      line += std::string(" context ") + o->context_type->ContextName;
    }
    line += std::string(" parent ") + (o->parent != nullptr ? fx::kind_name(o->parent->kind) : "none");
    if (o->deleted) line += " (deleted, still referenced)";
    out.push_back(line);
  }
  return out;
}

}  // namespace kmdf
}  // namespace sim

// -----------------------------------------------------------------------------------------------
// Object calls

extern "C" PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
  fx::Object* o = fx::lookup(Handle, "WdfObjectGetTypedContextWorker");
  if (o == nullptr || TypeInfo == nullptr || o->context_type == nullptr) return nullptr;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = TypeInfo->UniqueType != nullptr ? TypeInfo->UniqueType : TypeInfo;
  // Asking for another type than the object's own gives NULL without a fault, unlike a bad handle,
  // which lookup reports.
  return o->context_type == unique ? o->context : nullptr;
}

extern "C" WDFOBJECT WdfObjectContextGetObject(PVOID ContextPointer) {
  if (ContextPointer == nullptr) {
    fx::fault("WdfObjectContextGetObject: NULL context");
    return nullptr;
  }
  // The header is read from just below the pointer, so the pointer must be the start of a context
  // and not a field inside it. The magic number is what tells a real header from other memory.
  fx::ContextHeader* h = static_cast<fx::ContextHeader*>(ContextPointer) - 1;
  if (h->magic != fx::kContextMagic) {
    fx::fault("WdfObjectContextGetObject: %p is not an object context", ContextPointer);
    return nullptr;
  }
  return fx::handle<WDFOBJECT>(h->object);
}

extern "C" VOID WdfObjectDelete(WDFOBJECT Object) {
  fx::Object* o = fx::lookup(Object, "WdfObjectDelete");
  if (o == nullptr) return;
  // What a driver may delete itself is memory, spin locks, collections and the requests it
  // created; the kinds listed first are refused with a fault.
  switch (o->kind) {
  case fx::Kind::kDriver:
  case fx::Kind::kDevice:
  case fx::Kind::kQueue:
  case fx::Kind::kFileObject:
  case fx::Kind::kUsbDevice:
  case fx::Kind::kUsbInterface:
  case fx::Kind::kUsbPipe:
    fx::fault("WdfObjectDelete: a %s belongs to the framework", fx::kind_name(o->kind));
    return;
  case fx::Kind::kRequest: {
    fx::Request* r = static_cast<fx::Request*>(o);
    if (r->origin == fx::RequestOrigin::kDelivered) {
      fx::fault("WdfObjectDelete: a request the framework delivered is completed, not deleted");
      return;
    }
    if (r->target != nullptr) {
      // The target's lock guards send_state, which other threads may change. A request held by a
      // stopped target is refused too, since its state is kHeld and not kIdle.
      std::lock_guard<std::mutex> l(r->target.load()->mu);
      if (r->send_state != fx::SendState::kIdle) {
        fx::fault("WdfObjectDelete: the request is still sent to its target");
        return;
      }
    }
    break;
  }
  default:
    break;
  }
  fx::delete_object(o);
}

extern "C" VOID WdfObjectReference(WDFOBJECT Handle) {
  fx::Object* o = fx::lookup(Handle, "WdfObjectReference");
  if (o != nullptr) fx::reference(o);
}

extern "C" VOID WdfObjectDereference(WDFOBJECT Handle) {
  fx::Object* o = fx::lookup(Handle, "WdfObjectDereference");
  if (o != nullptr) fx::release(o);
}

// -----------------------------------------------------------------------------------------------
// Memory objects

fx::Memory::~Memory() {
  // Runs at the last reference and not at deletion, so whoever holds a reference keeps the buffer
  // as well.
  if (buffer != nullptr) ExFreePoolWithTag(buffer, tag);
}

extern "C" NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                                    size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer) {
  if (Memory == nullptr) {
    fx::fault("WdfMemoryCreate: no handle to fill");
    return STATUS_INVALID_PARAMETER;
  }
  *Memory = nullptr;
  if (Buffer != nullptr) *Buffer = nullptr;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kMemoryCreate);
  if (!NT_SUCCESS(status)) return status;
  if (BufferSize == 0) return STATUS_INVALID_PARAMETER;
  fx::Driver* driver = fx::the_driver();
  // The caller's tag wins, then the driver's, then the tag of the object blocks. The chosen one is
  // kept in the object, because the destructor has to free the buffer with the same tag.
  ULONG tag = PoolTag != 0 ? PoolTag : (driver != nullptr && driver->pool_tag != 0 ? driver->pool_tag : fx::kObjectTag);
  void* buffer = ExAllocatePoolWithTag(PoolType, BufferSize, tag);
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  fx::Memory* m = nullptr;
  status = fx::create(Attributes, driver, &m);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(buffer, tag);
    return status;
  }
  m->buffer = buffer;
  m->size = BufferSize;
  m->tag = tag;
  *Memory = fx::handle<WDFMEMORY>(m);
  if (Buffer != nullptr) *Buffer = buffer;
  return STATUS_SUCCESS;
}

extern "C" PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
  fx::Memory* m = fx::get<fx::Memory>(Memory, "WdfMemoryGetBuffer", fx::Kind::kMemory);
  if (BufferSize != nullptr) *BufferSize = m != nullptr ? m->size : 0;
  return m != nullptr ? m->buffer : nullptr;
}

// The offset is tested first so that m->size - offset cannot wrap, and no sum of offset and n is
// formed that could overflow. With a size of 16 and an offset of 12, 4 bytes fit and 8 give
// STATUS_BUFFER_TOO_SMALL. An offset equal to the size passes only with n 0.
static NTSTATUS check_range(const fx::Memory* m, size_t offset, size_t n) {
  if (offset > m->size) return STATUS_INVALID_BUFFER_SIZE;
  if (n > m->size - offset) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                                          size_t NumBytesToCopyTo) {
  fx::Memory* m = fx::get<fx::Memory>(SourceMemory, "WdfMemoryCopyToBuffer", fx::Kind::kMemory);
  if (m == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = check_range(m, SourceOffset, NumBytesToCopyTo);
  if (!NT_SUCCESS(status)) return status;
  memcpy(Buffer, static_cast<char*>(m->buffer) + SourceOffset, NumBytesToCopyTo);
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                            size_t NumBytesToCopyFrom) {
  fx::Memory* m = fx::get<fx::Memory>(DestinationMemory, "WdfMemoryCopyFromBuffer", fx::Kind::kMemory);
  if (m == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = check_range(m, DestinationOffset, NumBytesToCopyFrom);
  if (!NT_SUCCESS(status)) return status;
  memcpy(static_cast<char*>(m->buffer) + DestinationOffset, Buffer, NumBytesToCopyFrom);
  return STATUS_SUCCESS;
}

// -----------------------------------------------------------------------------------------------
// Spin locks

extern "C" NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock) {
  if (SpinLock == nullptr) return STATUS_INVALID_PARAMETER;
  *SpinLock = nullptr;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kSpinLockCreate);
  if (!NT_SUCCESS(status)) return status;
  fx::SpinLock* s = nullptr;
  status = fx::create(SpinLockAttributes, fx::the_driver(), &s);
  if (NT_SUCCESS(status)) *SpinLock = fx::handle<WDFSPINLOCK>(s);
  return status;
}

extern "C" VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock) {
  fx::SpinLock* s = fx::get<fx::SpinLock>(SpinLock, "WdfSpinLockAcquire", fx::Kind::kSpinLock);
  if (s == nullptr) return;
  // The old level goes into a local and reaches the shared field only once the lock is held. A
  // write made while still waiting would replace the level that the current holder has to restore.
  KIRQL old;
  KeAcquireSpinLock(&s->lock, &old);
  s->old_irql = old;
}

extern "C" VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock) {
  fx::SpinLock* s = fx::get<fx::SpinLock>(SpinLock, "WdfSpinLockRelease", fx::Kind::kSpinLock);
  if (s == nullptr) return;
  KeReleaseSpinLock(&s->lock, s->old_irql);
}

// -----------------------------------------------------------------------------------------------
// Collections

void fx::Collection::on_delete() {
  // Done at deletion and not in the destructor, so the items are let go even if somebody still
  // holds a reference to the collection. They are swapped out first because release can run
  // destroy callbacks, which must not happen under mu.
  std::vector<Object*> drop;
  {
    std::lock_guard<std::mutex> l(mu);
    drop.swap(items);
  }
  for (Object* o : drop) release(o);
}

extern "C" NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection) {
  if (Collection == nullptr) return STATUS_INVALID_PARAMETER;
  *Collection = nullptr;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kCollectionCreate);
  if (!NT_SUCCESS(status)) return status;
  fx::Collection* c = nullptr;
  status = fx::create(CollectionAttributes, fx::the_driver(), &c);
  if (NT_SUCCESS(status)) *Collection = fx::handle<WDFCOLLECTION>(c);
  return status;
}

extern "C" ULONG WdfCollectionGetCount(WDFCOLLECTION Collection) {
  fx::Collection* c = fx::get<fx::Collection>(Collection, "WdfCollectionGetCount", fx::Kind::kCollection);
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> l(c->mu);
  return ULONG(c->items.size());
}

extern "C" NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object) {
  fx::Collection* c = fx::get<fx::Collection>(Collection, "WdfCollectionAdd", fx::Kind::kCollection);
  fx::Object* o = fx::lookup(Object, "WdfCollectionAdd");
  if (c == nullptr || o == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = fx::scripted(sim::kmdf::Call::kCollectionAdd);
  if (!NT_SUCCESS(status)) return status;
  // Taken before the item is listed, so a listed item has its reference from the start. Adding the
  // same object twice lists it twice and takes two references.
  fx::reference(o);
  std::lock_guard<std::mutex> l(c->mu);
  c->items.push_back(o);
  return STATUS_SUCCESS;
}

static void remove_at(fx::Collection* c, size_t index) {
  fx::Object* o;
  {
    std::lock_guard<std::mutex> l(c->mu);
    o = c->items[index];
    c->items.erase(c->items.begin() + long(index));
  }
  // Released after the lock is dropped, as this may be the last reference and run the item's
  // destroy callback.
  fx::release(o);
}

extern "C" VOID WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item) {
  fx::Collection* c = fx::get<fx::Collection>(Collection, "WdfCollectionRemove", fx::Kind::kCollection);
  if (c == nullptr) return;
  size_t index = SIZE_MAX;
  {
    std::lock_guard<std::mutex> l(c->mu);
    for (size_t i = 0; i < c->items.size(); i++) {
      // Compared by address and not through lookup, so an item deleted since it was added can
      // still be removed and its reference dropped. Of duplicates, the first is taken.
      if (c->items[i] == reinterpret_cast<fx::Object*>(Item)) {
        index = i;
        break;
      }
    }
  }
  if (index == SIZE_MAX) {
    fx::fault("WdfCollectionRemove: %p is not in the collection", static_cast<void*>(Item));
    return;
  }
  remove_at(c, index);
}

extern "C" VOID WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index) {
  fx::Collection* c = fx::get<fx::Collection>(Collection, "WdfCollectionRemoveItem", fx::Kind::kCollection);
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> l(c->mu);
    if (Index >= c->items.size()) {
      fx::fault("WdfCollectionRemoveItem: index %u past the end (%zu items)", Index, c->items.size());
      return;
    }
  }
  remove_at(c, Index);
}

extern "C" WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index) {
  fx::Collection* c = fx::get<fx::Collection>(Collection, "WdfCollectionGetItem", fx::Kind::kCollection);
  if (c == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(c->mu);
  // An index past the end gives NULL without a fault, so a driver can loop until NULL. The handle
  // comes without a reference of its own and relies on the collection's.
  return Index < c->items.size() ? fx::handle<WDFOBJECT>(c->items[Index]) : nullptr;
}

// A fault for a bad handle names WdfCollectionGetItem here, since that call makes the check.
extern "C" WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION Collection) { return WdfCollectionGetItem(Collection, 0); }

extern "C" WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION Collection) {
  fx::Collection* c = fx::get<fx::Collection>(Collection, "WdfCollectionGetLastItem", fx::Kind::kCollection);
  if (c == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(c->mu);
  // back() needs at least one item, so an empty collection is answered with NULL first.
  return c->items.empty() ? nullptr : fx::handle<WDFOBJECT>(c->items.back());
}
