// The host's packet, buffer and data pools: reserved ahead through
// NewBlock, handed out from free lists, so that a frame costs the host no
// trip to the general allocator.
#include <cstdint>
#include <cstring>
#include <new>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOSTSIM_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTSIM_POOL_ASAN 1
#endif
#endif
#ifdef HOSTSIM_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define POOL_POISON(at, size) ASAN_POISON_MEMORY_REGION((at), (size))
#define POOL_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION((at), (size))
#else
#define POOL_POISON(at, size) ((void)(at), (void)(size))
#define POOL_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace hostsim::detail {

template <typename T>
void DescriptorPool<T>::AddSlab(size_t count) {
  Block* block = NewBlock(sizeof(T) * count);
  T* first = reinterpret_cast<T*>(block->Bytes());
  slabs_.push_back(Slab{block, first, std::vector<uint8_t>(count, kFree)});
  reserved_ += count;
  // Room for every descriptor, so that a free never reallocates.
  free_.reserve(reserved_);
  // The lowest address is handed out first.
  for (size_t i = count; i-- > 0;) free_.push_back(first + i);
}

template <typename T>
void DescriptorPool<T>::Reserve(size_t count) {
  if (reserved_ < count) AddSlab(count - reserved_);
  quarantine_.reserve(kDepth);
}

template <typename T>
T* DescriptorPool<T>::Take() {
  // Doubling keeps the slabs few, and the lookup of a pointer short.
  if (free_.empty()) AddSlab(reserved_ > kSlab ? reserved_ : kSlab);
  T* object = free_.back();
  free_.pop_back();
  *SlotOf(object) = kLive;
  alive_++;
  return ::new (object) T{};
}

template <typename T>
void DescriptorPool<T>::Give(T* object) {
  *SlotOf(object) = kQuarantined;
  alive_--;
  // A stale read of a freed descriptor shows this pattern (or, under
  // AddressSanitizer, a use-after-poison report).
  std::memset(static_cast<void*>(object), 0xDD, sizeof(T));
  POOL_POISON(object, sizeof(T));
  if (quarantine_.size() < kDepth) {
    quarantine_.push_back(object);
    return;
  }
  T* leaving = quarantine_[oldest_];
  quarantine_[oldest_] = object;
  oldest_ = (oldest_ + 1) % kDepth;
  POOL_UNPOISON(leaving, sizeof(T));
  *SlotOf(leaving) = kFree;
  free_.push_back(leaving);
}

template <typename T>
void DescriptorPool<T>::Drain(const char* what) {
  for (T* object : quarantine_) {
    POOL_UNPOISON(object, sizeof(T));
    const auto* bytes = reinterpret_cast<const unsigned char*>(object);
    for (size_t i = 0; i < sizeof(T); i++) {
      if (bytes[i] != 0xDD) {
        FaultLocked(std::string(what) + " " + Hex(object) + " was written after it was freed (byte " +
                    std::to_string(i) + ")");
        break;
      }
    }
    *SlotOf(object) = kFree;
    free_.push_back(object);
  }
  quarantine_.clear();
  oldest_ = 0;
}

template <typename T>
std::vector<T*> DescriptorPool<T>::AllLive() const {
  std::vector<T*> live;
  for (const Slab& slab : slabs_) {
    for (size_t i = 0; i < slab.states.size(); i++) {
      if (slab.states[i] == kLive) live.push_back(slab.first + i);
    }
  }
  return live;
}

template <typename T>
void DescriptorPool<T>::Release() {
  for (Slab& slab : slabs_) {
    POOL_UNPOISON(slab.first, slab.states.size() * sizeof(T));
    DeleteBlock(slab.block);
  }
  slabs_.clear();
  free_.clear();
  quarantine_.clear();
  oldest_ = 0;
  alive_ = 0;
  reserved_ = 0;
}

template class DescriptorPool<SimPacket>;
template class DescriptorPool<SimBuffer>;

void BlockPool::AddSlab(Size& size) {
  const size_t count = size.reserved > kPerSlab ? size.reserved : kPerSlab;
  Block* slab = NewBlock(count * Stride(size));
  size.slabs.push_back(Slab{slab, count});
  size.reserved += count;
  size.free.reserve(size.reserved);
  for (size_t i = count; i-- > 0;) {
    auto* block = ::new (slab->Bytes() + i * Stride(size)) Block{nullptr, 0};
    POOL_POISON(block->Bytes(), size.capacity + kGap);
    size.free.push_back(block);
  }
}

void BlockPool::Reserve() {
  for (Size& size : sizes_) {
    if (size.slabs.empty()) AddSlab(size);
  }
}

Block* BlockPool::Take(size_t bytes) {
  for (Size& size : sizes_) {
    if (bytes > size.capacity) continue;
    if (size.free.empty()) AddSlab(size);
    Block* block = size.free.back();
    size.free.pop_back();
    block->next = nullptr;
    block->size = bytes;
    POOL_UNPOISON(block->Bytes(), bytes);
    return block;
  }
  return NewBlock(bytes);
}

void BlockPool::Give(Block* block) {
  Size* size = SizeOf(block);
  if (!size) {
    DeleteBlock(block);
    return;
  }
  POOL_POISON(block->Bytes(), size->capacity + kGap);
  size->free.push_back(block);
}

BlockPool::Size* BlockPool::SizeOf(const Block* block) {
  const auto at = reinterpret_cast<uintptr_t>(block);
  for (Size& size : sizes_) {
    for (const Slab& slab : size.slabs) {
      const auto first = reinterpret_cast<uintptr_t>(slab.block->Bytes());
      if (at >= first && at < first + slab.count * Stride(size)) return &size;
    }
  }
  return nullptr;
}

void BlockPool::Release() {
  for (Size& size : sizes_) {
    for (const Slab& slab : size.slabs) {
      POOL_UNPOISON(slab.block->Bytes(), slab.count * Stride(size));
      DeleteBlock(slab.block);
    }
    size.slabs.clear();
    size.free.clear();
    size.reserved = 0;
  }
}

Block* TakeBlockLocked(size_t size) { return S().blocks.Take(size); }
void GiveBlockLocked(Block* block) { S().blocks.Give(block); }

void ReservePoolsLocked() {
  State& s = S();
  s.packets.Reserve(DescriptorPool<SimPacket>::kReserve);
  s.buffers.Reserve(DescriptorPool<SimBuffer>::kReserve);
  s.blocks.Reserve();
}

void ReleasePoolsLocked() {
  State& s = S();
  s.packets.Release();
  s.buffers.Release();
  s.blocks.Release();
}

}  // namespace hostsim::detail
