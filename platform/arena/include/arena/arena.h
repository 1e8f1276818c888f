// Memory at a fixed address for the kernel layer and the host, so that a
// run prints the same pointers every time: the same sequence of requests
// gets the same addresses, whatever malloc and address-space randomisation
// do. Until Start is called every request goes to the general allocator.
// Below both layers; a plug-in never includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace arena {

// 2 GiB, reserved without backing until touched (64 adapters fit), where
// plain, AddressSanitizer (high memory) and ThreadSanitizer (the range of
// position-independent executables) builds all leave memory to the program
// on x86-64, and where nothing else lands: below the lowest address a
// position-independent executable is loaded at, far above the heap of a
// fixed-address one (which the kernel may place up to 1 GiB past its end).
constexpr uintptr_t kBase = 0x5500'0000'0000;
constexpr size_t kSize = size_t{2} << 30;

// A deterministic allocator over a reserved range: blocks in size classes
// four to each power of two (64, 80, 96, 112, 128, 160, ...), carved in
// address order and reused oldest-freed first. Each block
// has a redzone before and after what was asked; under AddressSanitizer
// the redzones and freed blocks are poisoned. Thread-safe.
class Arena {
 public:
  // Maps [Base, Base + Size) without replacing any mapping; nullptr and a
  // reason in *Why when the range is taken or cannot be mapped.
  static Arena* Map(uintptr_t base, size_t size, std::string* why);
  ~Arena();  // unmaps the range; blocks still live are gone with it
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // 16-byte aligned, contents unspecified; nullptr when the arena is full.
  void* Allocate(size_t bytes);
  // False when Block is not a live block of this arena (nothing changes).
  bool Free(void* block);
  bool Holds(const void* p) const {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= base_ && a < base_ + size_;
  }
  size_t LiveBlocks() const;
  uintptr_t Base() const { return base_; }

  // The bytes before and after each block that no request reaches.
  static constexpr size_t kRedzone = 16;

 private:
  Arena(uintptr_t base, size_t size) : base_(base), size_(size), next_(base), covered_(base) {}
  static constexpr unsigned kMinShift = 6;   // 64-byte blocks
  static constexpr unsigned kMaxShift = 34;
  static constexpr unsigned kClasses = (kMaxShift - kMinShift + 1) * 4;
  static unsigned ClassOf(size_t bytes);  // kClasses when none is big enough
  static size_t SizeOf(unsigned sizeClass);
  uintptr_t TakeLocked(unsigned sizeClass);
  void CoverLocked(uintptr_t end);

  struct Live {
    unsigned sizeClass;
    size_t bytes;
  };
  const uintptr_t base_;
  const size_t size_;
  mutable std::mutex mutex_;
  uintptr_t next_;  // where the next fresh block is carved
  std::deque<uintptr_t> freed_[kClasses];
  std::unordered_map<uintptr_t, Live> live_;  // by the address handed out
  std::vector<std::pair<uintptr_t, size_t>> roots_;  // the leak checker's scan regions
  uintptr_t covered_;  // the end of the last of them
};

// The process's arena at kBase (or the range given); false with a reason
// when it cannot be had, and then the general allocator stays in use.
bool Start(std::string* why);
bool Start(uintptr_t base, size_t size, std::string* why);
// Back to the general allocator; false (and nothing changes) while a block
// of the arena is still live.
bool Stop();
bool Started();

// From the process's arena once started, else from the general allocator;
// nullptr when there is no room. Free takes a block of either kind.
void* Allocate(size_t bytes);
void Free(void* block);

template <typename T, typename... Args>
T* New(Args&&... args) {
  void* raw = Allocate(sizeof(T));
  if (raw == nullptr) throw std::bad_alloc();
  return new (raw) T(std::forward<Args>(args)...);
}

template <typename T>
void Delete(T* object) {
  if (object == nullptr) return;
  object->~T();
  Free(object);
}

// A base whose objects come from the arena with new and go back with delete.
struct Placed {
  static void* operator new(size_t bytes) {
    void* raw = Allocate(bytes);
    if (raw == nullptr) throw std::bad_alloc();
    return raw;
  }
  static void* operator new[](size_t bytes) { return operator new(bytes); }
  static void operator delete(void* p) noexcept { Free(p); }
  static void operator delete[](void* p) noexcept { Free(p); }
};

}  // namespace arena
