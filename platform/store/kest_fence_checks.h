// The checks a JobFence makes, by name, so that a test can turn each one
// off and show that what it guards then goes wrong.
#pragma once

namespace kest::store {

enum class FenceCheck {
  kBegin,           // db_begin_tx confirms the lease inside the new transaction
  kOwnTransaction,  // a write outside a transaction runs in a confirmed one
  kBeforeAction,    // job_may_act reads the lease before a change on a device
};

// On by default; per thread. Only the fence's own tests turn one off.
bool fence_check_on(FenceCheck check);
void set_fence_check(FenceCheck check, bool on);

}  // namespace kest::store
