// The plug-in loaded on a system of a chosen version, with a tunnelling
// filter table, and the packet copy run on plug-in packets whose buffers a
// test chose.
#pragma once

#include <list>
#include <regex>

#include "classify_fixture.h"
#include "connection/entry_table.h"
#include "proto_mini/packet_copy.h"
#include "redirect/payload.h"

namespace vyraim_test {

// The system versions whose host calls the copy follows.
enum class Os { Before62, From62 };

inline const char* OsName(Os os) { return os == Os::From62 ? "6.2" : "10.0"; }
inline std::string Name(Os os, const std::string& what) { return std::string(OsName(os)) + ": " + what; }

class CopyTest : public ClassifyTest {
 protected:
  static constexpr ULONG_PTR kOriginalInfo = 0x77;

  // Nothing is loaded until a test says on which system.
  void SetUp() override { AdapterTest::SetUp(); }

  // Loads on a system of that version (10.0 reports itself below 6.2).
  void Start(Os os, ULONG flags = 0) {
    if (driver_ != nullptr) Unload();
    if (os == Os::From62) {
      km::SetVersion(6, 2);
    } else {
      km::SetVersion(10, 0);
    }
    LoadWith(flags, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
    adapter_ = AdapterOf("eth0");
    ASSERT_EQ(OsAtLeast62, os == Os::From62 ? 1 : 0);
    StoreRelaxed(IgnoreHeartBeats, 1u);
  }

  // A plug-in packet made of these buffers, as the send hook hands one over:
  // its OriginalPacket, CompletionContext and per-packet information set so
  // that the copy shows which it took. The fixture keeps the bytes.
  QZPACKET* Original(const std::vector<Bytes>& parts) {
    const std::vector<Bytes>& buffers = bytes_.emplace_back(parts);
    QZPACKET* packet = nullptr;
    EXPECT_EQ(AllocatePacket(0, &packet), QZ_STATUS_SUCCESS);
    for (size_t i = buffers.size(); i-- > 0;) {
      QZFRAGMENT* buffer = nullptr;
      EXPECT_EQ(AllocateBuffer(static_cast<ULONG>(buffers[i].size()), const_cast<uint8_t*>(buffers[i].data()),
                               &buffer, 1),
                QZ_STATUS_SUCCESS);
      QzZelAddFragToPacketHead(packet, buffer);
    }
    PacketOriginalPacket(packet) = &sentPacket_;
    PacketCompletionContext(packet) = &completion_;
    HostField<ULONG_PTR>(packet, QzLayoutPacketInfo) = kOriginalInfo;
    return packet;
  }

  // Frame cut into buffers of these sizes, the rest in a last one.
  static std::vector<Bytes> Split(const Bytes& frame, const std::vector<size_t>& sizes) {
    std::vector<Bytes> buffers;
    size_t at = 0;
    for (size_t size : sizes) {
      size_t take = std::min(size, frame.size() - at);
      buffers.emplace_back(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + take));
      at += take;
    }
    if (at < frame.size() || buffers.empty()) buffers.emplace_back(frame.begin() + static_cast<long>(at), frame.end());
    return buffers;
  }

  QZPACKET* Copy(QZPACKET* original, ULONG length, BOOLEAN keepCompletion = FALSE, BOOLEAN encapsulate = FALSE,
                 FILTER* entry = nullptr) {
    RecursiveLockAcquire(&adapter_->Lock);
    QZPACKET* copy = FilterCopyPacket(adapter_, original, length, 14, keepCompletion, encapsulate, entry);
    RecursiveLockRelease(&adapter_->Lock);
    return copy;
  }

  // The bytes of a packet's chain.
  static Bytes ChainOf(QZPACKET* packet) {
    Bytes out;
    QZFRAGMENT* buffer = nullptr;
    if (QZ_ERROR(GetFirstBuffer(packet, &buffer))) return out;
    for (; buffer != nullptr; GetNextBuffer(&buffer)) {
      out.insert(out.end(), BufferData(buffer), BufferData(buffer) + BufferLength(buffer));
    }
    return out;
  }

  static size_t BufferCount(QZPACKET* packet) {
    size_t count = 0;
    QZFRAGMENT* buffer = nullptr;
    if (QZ_ERROR(GetFirstBuffer(packet, &buffer))) return 0;
    for (; buffer != nullptr; GetNextBuffer(&buffer)) count++;
    return count;
  }

  // Gives a copy back as a handler that drops it would.
  void Release(QZPACKET* copy) {
    RecursiveLockAcquire(&adapter_->Lock);
    ReleaseOwnFrame(adapter_, copy);
    RecursiveLockRelease(&adapter_->Lock);
  }

  // The slice the next copy takes, filled with 0xA5 so that a byte left
  // unwritten or written past the copy shows.
  PUCHAR NextSlice() {
    auto* next = static_cast<COALESCE_DESC*>(adapter_->CoalesceFreeQueue.Head);
    std::memset(next->Buffer, 0xA5, COALESCE_SLICE_SIZE);
    return next->Buffer;
  }

  static bool PrintedMatching(const std::string& pattern) {
    const std::regex re(pattern);
    for (const std::string& line : km::DebugRecords()) {
      if (std::regex_match(line, re)) return true;
    }
    return false;
  }

  // The frame with its MAC and IPv4 addresses exchanged, as the copy is
  // turned around.
  static Bytes TurnedAround(Bytes frame, size_t link = 14) {
    for (size_t i = 0; i < 6; i++) std::swap(frame[i], frame[6 + i]);
    for (size_t i = 0; i < 4; i++) std::swap(frame[link + 12 + i], frame[link + 16 + i]);
    return frame;
  }

  std::list<std::vector<Bytes>> bytes_;  // under the originals' buffers
  int sentPacket_ = 0;  // stands for the host's sent packet
  int completion_ = 0;  // and for its completion context
};

}  // namespace vyraim_test
