// The queue of coalescing descriptors and the recursive lock under all the
// plug-in's locking.
#include <regex>
#include <thread>

#include "adapter_fixture.h"

namespace vyraim_test {
namespace {

using QueueLockTest = PluginTest;

struct Element {
  Element* next;
  int value;
};

TEST_F(QueueLockTest, QueueIsFirstInFirstOutAndRefusesNothing) {
  SetDebugFlags(DBG_WARN);
  QUEUE queue;
  QueueInit(&queue);
  EXPECT_EQ(PopQueue(&queue), nullptr);
  EXPECT_EQ(queue.Count, 0u);

  Element elements[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
  for (Element& e : elements) {
    e.next = &elements[0];  // a stale link is overwritten on the push
    PushQueueAtTail(&queue, &e);
  }
  PushQueueAtTail(&queue, nullptr);
  EXPECT_TRUE(Printed("PushQueueAtTail failed 0\n"));
  EXPECT_EQ(queue.Count, 3u);
  for (int expected = 1; expected <= 3; expected++) {
    auto* e = static_cast<Element*>(PopQueue(&queue));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, expected);
  }
  EXPECT_EQ(queue.Head, nullptr);
  EXPECT_EQ(queue.Tail, nullptr);
  EXPECT_EQ(queue.Count, 0u);
}

TEST_F(QueueLockTest, OwnerMayTakeTheLockAgainAndReleasesAsOften) {
  RECURSIVE_SPIN_LOCK lock;
  RecursiveLockInit(&lock);
  EXPECT_EQ(lock.OwnerThread, LOCK_NO_OWNER);
  RecursiveLockAcquire(&lock);
  RecursiveLockAcquire(&lock);
  EXPECT_EQ(lock.RecursionCount, 2);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  RecursiveLockRelease(&lock);
  EXPECT_EQ(lock.OwnerThread, reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()));
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  RecursiveLockRelease(&lock);
  EXPECT_EQ(lock.OwnerThread, LOCK_NO_OWNER);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// A count kept without atomics stays exact only if the lock excludes the
// other threads, the recursive acquisitions included.
TEST_F(QueueLockTest, LockExcludesOtherThreads) {
  RECURSIVE_SPIN_LOCK lock;
  RecursiveLockInit(&lock);
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        RecursiveLockAcquire(&lock);
        RecursiveLockAcquire(&lock);
        long seen = counter;
        RecursiveLockRelease(&lock);
        counter = seen + 1;
        RecursiveLockRelease(&lock);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST_F(QueueLockTest, LockTracesNameTheRoleAndTheSourceLine) {
  km::RegistrySetDword(kParameters, "MebrinDebugFlag", 0x1000);
  hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  km::DebugClear();
  hostsim::RaiseStatus("eth0", static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT));
  const std::regex trace("(Read lock|Write lock|Spinlock): [0-9A-F]{16} (acquired|released) in [a-z_]+\\.cpp \\([0-9]+\\)\n");
  std::vector<std::string> records = km::DebugRecords();
  ASSERT_FALSE(records.empty());
  for (const std::string& line : records) EXPECT_TRUE(std::regex_match(line, trace)) << line;
  EXPECT_EQ(records.front().substr(0, 11), "Read lock: ");  // the lookup
  EXPECT_NE(records.front().find("adapter_refs.cpp"), std::string::npos);
}

}  // namespace
}  // namespace vyraim_test
