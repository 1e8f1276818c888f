// The driving side's gate on the operations a driver must expect to fail:
// asked at each one, it lets a tool aim failures at any of them.
#include <memory>
#include <mutex>

#include "internal.h"

namespace {

using Gate = std::function<bool(km::Failable)>;

struct GateState {
  std::mutex mutex;
  std::shared_ptr<const Gate> gate;
};

GateState& G() {
  static GateState* state = new GateState;
  return *state;
}

}  // namespace

namespace km {

void SetFailureGate(std::function<bool(Failable what)> gate) {
  std::lock_guard lock(G().mutex);
  if (gate) {
    G().gate = std::make_shared<const Gate>(std::move(gate));
  } else {
    G().gate.reset();
  }
}

namespace detail {

bool PassesFailureGate(Failable what) {
  std::shared_ptr<const Gate> gate;
  {
    std::lock_guard lock(G().mutex);
    gate = G().gate;
  }
  // Called without the lock: the gate may print, and printing may allocate.
  return !gate || !*gate || (*gate)(what);
}

void ResetFailureGate() {
  std::lock_guard lock(G().mutex);
  G().gate.reset();
}

}  // namespace detail
}  // namespace km
