// The tests' view of a SampleFifo's fields, which the driver keeps to the FIFO itself.
#pragma once

#include "SampleFifo.h"

struct SampleFifoProbe {
  static UCHAR initialized(const SampleFifo* f) { return f->m_initialized; }
  static UCHAR flag(const SampleFifo* f) { return f->m_flag; }
  static ULONG item_size(const SampleFifo* f) { return f->m_itemSize; }
  static LONG read_index(const SampleFifo* f) { return f->m_readIndex; }
  static LONG write_index(const SampleFifo* f) { return f->m_writeIndex; }
  static LONG size(const SampleFifo* f) { return f->m_size; }
  static PUCHAR storage(const SampleFifo* f) { return f->m_storage; }
};
