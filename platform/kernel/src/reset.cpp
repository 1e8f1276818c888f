// Puts the whole emulated machine back to its first state.
#include "internal.h"

namespace km {

void Reset() {
  // The clock first: its thread must not run a timer into what goes next.
  detail::ResetClock();
  detail::ResetRegistry();
  detail::ResetIrps();
  detail::ResetMdls();
  detail::ResetObjects();
  detail::ResetDebug();
  detail::ResetLedger();
  detail::ResetVersion();
  detail::ResetFailureGate();
  detail::SetIrql(PASSIVE_LEVEL);
}

}  // namespace km
