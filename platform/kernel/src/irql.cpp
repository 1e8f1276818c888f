// The IRQL of each thread, the task priority register that mirrors it, and
// the thread identity drivers see.
#include "internal.h"

// Only its address matters: one per thread, stable for the thread's life.
struct KTHREAD {
  int unused;
};

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local KTHREAD t_thread{};

}  // namespace

KIRQL KeGetCurrentIrql() { return t_irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  if (NewIrql < t_irql) {
    km::detail::BugCheckF("KeRaiseIrql from %u to the lower IRQL %u", t_irql, NewIrql);
  }
  if (NewIrql > HIGH_LEVEL) km::detail::BugCheckF("KeRaiseIrql to the invalid IRQL %u", NewIrql);
  *OldIrql = t_irql;
  t_irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  if (NewIrql > t_irql) {
    km::detail::BugCheckF("KeLowerIrql from %u to the higher IRQL %u", t_irql, NewIrql);
  }
  t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

ULONG64 __readcr8() { return t_irql; }

VOID __writecr8(ULONG64 Value) {
  if (Value > HIGH_LEVEL) {
    km::detail::BugCheckF("cr8 written with the invalid IRQL %llu", static_cast<unsigned long long>(Value));
  }
  t_irql = static_cast<KIRQL>(Value);
}

PKTHREAD KeGetCurrentThread() { return &t_thread; }

namespace km::detail {

void SetIrql(KIRQL irql) { t_irql = irql; }

void RequireIrqlAtMost(KIRQL level, const char* who) {
  if (t_irql > level) BugCheckF("%s called at IRQL %u (at most %u allowed)", who, t_irql, level);
}

void RunAtDispatch(PNDIS_TIMER_FUNCTION routine, PVOID context) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  routine(nullptr, context, nullptr, nullptr);
  // A routine that leaves the IRQL changed would corrupt whoever runs next.
  if (t_irql != DISPATCH_LEVEL) BugCheckF("timer routine returned at IRQL %u", t_irql);
  KeLowerIrql(old);
}

}  // namespace km::detail
