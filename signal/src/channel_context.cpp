// Allocation and initial state of a DTMF or tone channel's context.
#include "channel_context.h"

#include <atomic>
#include <new>

namespace {
std::atomic<bool> fail_allocations{false};
}

void channel_context_fail_allocations(bool fail) { fail_allocations.store(fail); }

channel_context *channel_context_new() {
  if (fail_allocations.load()) return nullptr;
  // Value-initialised: all zero, which is the tone detector's whole initial state.
  channel_context *ctx = new (std::nothrow) channel_context();
  if (ctx == nullptr) return nullptr;
  ctx->dtmf_mode = 0;
  dtmf_filter_bank_init(&ctx->dtmf);
  return ctx;
}

void channel_context_free(channel_context *ctx) { delete ctx; }

void channel_context_free_all(channel_context *(&slots)[SIGVOX_CHANNELS]) {
  for (channel_context *&ctx : slots) {
    channel_context_free(ctx);
    ctx = nullptr;
  }
}
