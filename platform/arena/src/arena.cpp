// The fixed-address arena and the switch between it and the general
// allocator.
#include "arena/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_ASAN 1
#endif
#endif
#ifdef ARENA_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace arena {
namespace {

std::atomic<Arena*> process{nullptr};

std::string HexAddress(uintptr_t a) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(a));
  return text;
}

// Freed blocks of a size wait this many frees before they are handed out
// again, so that a use after free meets poison, not a new owner: up to 64
// of the small ones, about 1 MiB of each larger size, none above 1 MiB.
size_t Hold(size_t blockBytes) {
  constexpr size_t kHoldBytes = size_t{1} << 20;
  return std::min<size_t>(64, kHoldBytes / blockBytes);
}

// The leak checker scans what the arena's blocks point to (they hold the
// only pointers to some heap memory) in steps of this many bytes.
constexpr size_t kRootStep = size_t{1} << 20;

}  // namespace

Arena* Arena::Map(uintptr_t base, size_t size, std::string* why) {
  const std::string range = HexAddress(base) + "-" + HexAddress(base + size);
  if (base % 4096 != 0 || size % 4096 != 0 || size == 0 || base + size < base) {
    *why = "the range " + range + " is not whole pages";
    return nullptr;
  }
  void* want = reinterpret_cast<void*>(base);
  void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) {
    const int error = errno;
    *why = error == EEXIST ? "the range " + range + " is already in use"
                           : "cannot map " + range + ": " + std::strerror(error);
    return nullptr;
  }
  if (got != want) {
    // A kernel that does not know the flag takes the address as a hint.
    munmap(got, size);
    *why = "the system would not place the range " + range + " there";
    return nullptr;
  }
  return new Arena(base, size);
}

Arena::~Arena() {
#ifdef ARENA_ASAN
  for (const auto& [begin, bytes] : roots_) __lsan_unregister_root_region(reinterpret_cast<void*>(begin), bytes);
#endif
  // The shadow outlives the mapping: a later mapping here starts clean.
  ARENA_UNPOISON(reinterpret_cast<void*>(base_), next_ - base_);
  munmap(reinterpret_cast<void*>(base_), size_);
}

size_t Arena::SizeOf(unsigned sizeClass) {
  const size_t power = size_t{1} << (kMinShift + sizeClass / 4);
  return power + power / 4 * (sizeClass % 4);
}

unsigned Arena::ClassOf(size_t bytes) {
  const size_t need = std::max<size_t>(bytes, 1) + 2 * kRedzone;
  if (need < bytes) return kClasses;
  unsigned sizeClass = 0;
  while (sizeClass < kClasses && SizeOf(sizeClass) < need) ++sizeClass;
  return sizeClass;
}

void Arena::CoverLocked(uintptr_t end) {
  if (end <= covered_) return;
  const uintptr_t to = std::min(base_ + size_, (end + kRootStep - 1) / kRootStep * kRootStep);
#ifdef ARENA_ASAN
  __lsan_register_root_region(reinterpret_cast<void*>(covered_), to - covered_);
#endif
  roots_.emplace_back(covered_, to - covered_);
  covered_ = to;
}

uintptr_t Arena::TakeLocked(unsigned sizeClass) {
  std::deque<uintptr_t>& freed = freed_[sizeClass];
  const size_t bytes = SizeOf(sizeClass);
  if (freed.size() > Hold(bytes)) {
    const uintptr_t block = freed.front();
    freed.pop_front();
    return block;
  }
  if (bytes <= base_ + size_ - next_) {
    const uintptr_t block = next_;
    next_ += bytes;
    CoverLocked(next_);
    return block;
  }
  // Full: the held blocks go before the request is refused.
  if (freed.empty()) return 0;
  const uintptr_t block = freed.front();
  freed.pop_front();
  return block;
}

void* Arena::Allocate(size_t bytes) {
  const unsigned sizeClass = ClassOf(bytes);
  if (sizeClass >= kClasses || SizeOf(sizeClass) > size_) return nullptr;
  std::lock_guard lock(mutex_);
  const uintptr_t block = TakeLocked(sizeClass);
  if (block == 0) return nullptr;
  const uintptr_t user = block + kRedzone;
  live_.emplace(user, Live{sizeClass, bytes});
  ARENA_POISON(reinterpret_cast<void*>(block), SizeOf(sizeClass));
  ARENA_UNPOISON(reinterpret_cast<void*>(user), bytes);
  return reinterpret_cast<void*>(user);
}

bool Arena::Free(void* block) {
  const auto user = reinterpret_cast<uintptr_t>(block);
  std::lock_guard lock(mutex_);
  auto it = live_.find(user);
  if (it == live_.end()) return false;
  const unsigned sizeClass = it->second.sizeClass;
  live_.erase(it);
  ARENA_POISON(reinterpret_cast<void*>(user - kRedzone), SizeOf(sizeClass));
  freed_[sizeClass].push_back(user - kRedzone);
  return true;
}

size_t Arena::LiveBlocks() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

bool Start(std::string* why) { return Start(kBase, kSize, why); }

bool Start(uintptr_t base, size_t size, std::string* why) {
  if (process.load(std::memory_order_acquire) != nullptr) {
    *why = "the arena is already started";
    return false;
  }
  Arena* arena = Arena::Map(base, size, why);
  if (arena == nullptr) return false;
  process.store(arena, std::memory_order_release);
  return true;
}

bool Stop() {
  Arena* arena = process.load(std::memory_order_acquire);
  if (arena == nullptr || arena->LiveBlocks() != 0) return false;
  process.store(nullptr, std::memory_order_release);
  delete arena;
  return true;
}

bool Started() { return process.load(std::memory_order_acquire) != nullptr; }

void* Allocate(size_t bytes) {
  Arena* arena = process.load(std::memory_order_acquire);
  if (arena != nullptr) return arena->Allocate(bytes);
  return std::malloc(bytes != 0 ? bytes : 1);
}

void Free(void* block) {
  if (block == nullptr) return;
  Arena* arena = process.load(std::memory_order_acquire);
  if (arena == nullptr || !arena->Holds(block)) {
    std::free(block);
    return;
  }
  if (!arena->Free(block)) {
    // As the general allocator does with a double free: stop at once.
    std::fprintf(stderr, "arena: free of %p, which is not a live block\n", block);
    std::abort();
  }
}

}  // namespace arena
