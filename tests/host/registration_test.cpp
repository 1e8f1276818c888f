#include <set>

#include "fake_plugin.h"

namespace hosttest {
namespace {

using HostRegistration = HostTest;

constexpr int kSlots[] = {
    QzSlotUnregisterPlugin, QzSlotDisablePlugin,   QzSlotAddFragToPacketHead,
    QzSlotAttachFilter,     QzSlotCopyFragment,    QzSlotCopyPacket,
    QzSlotDetachFilter,     QzSlotGetFirstBuffer,  QzSlotFreeMemory,
    QzSlotQueryPacket,      QzSlotIndicateReceive, QzSlotSendPacket,
    QzSlotListFilter,       QzSlotAllocateMemory,  QzSlotAllocateBuffer,
    QzSlotAllocatePacket,   QzSlotGetNextBuffer,   QzSlotFreeBuffer,
    QzSlotFreePacket,       QzSlotUnchainBuffer,   QzSlotAdjustBufferLength,
    QzSlotListBinding,      QzSlotCopyPacketInfo,  QzSlotGetNetworkAddr,
    QzSlotGetMacAddress,    QzSlotGetMacNameEx,    QzSlotGetMediaConnectStatus,
};

// A slot of the table that Plug read from its host block.
template <typename F>
F SlotOf(const FakePlugin& plug, int slot) {
  return reinterpret_cast<F>(plug.TableSlot(slot));
}

TEST_F(HostRegistration, GoodReplyAnnouncesTableAndLayout) {
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  PUCHAR block = plug.HostBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "WDGE", 4), 0);
  // The block is in place before the request completes.
  EXPECT_EQ(plug.BlockAtCompletion(), block);
  EXPECT_EQ(km::IrpsAlive(), 0u);
  EXPECT_EQ(km::FileObjectsAlive(), 0u);
  EXPECT_TRUE(hostsim::Registered());
  EXPECT_FALSE(hostsim::Attached());

  std::set<int> listed(std::begin(kSlots), std::end(kSlots));
  for (int slot = 0; slot < QZ_SLOT_COUNT; slot++) {
    EXPECT_EQ(plug.TableSlot(slot) != nullptr, listed.count(slot) == 1) << "slot " << slot;
  }

  // Packet fields do not overlap: 8-byte pointers, the u32 total, the u16
  // pairs, and the dump-flags byte two after the IP header length.
  struct Field {
    QZ_LAYOUT_INDEX index;
    ULONG size;
  };
  const Field packetFields[] = {
      {QzLayoutFirstBuffer, 8}, {QzLayoutNextPacket, 8},        {QzLayoutPrevPacket, 8},
      {QzLayoutIpHeader, 8},    {QzLayoutIpPayloadLength, 4},   {QzLayoutTotalLength, 4},
      {QzLayoutIpHeaderLength, 3}, {QzLayoutCompletionContext, 8}, {QzLayoutPluginContext, 8},
      {QzLayoutOriginalPacket, 8}, {QzLayoutPacketInfo, 4},     {QzLayoutReserved, 4},
  };
  std::vector<bool> used(256, false);
  for (const Field& f : packetFields) {
    ULONG at = plug.Offset(f.index);
    ASSERT_LE(at + f.size, used.size()) << f.index;
    if (f.size == 8) {
      EXPECT_EQ(at % 8, 0u) << f.index;
    }
    for (ULONG i = at; i < at + f.size; i++) {
      EXPECT_FALSE(used[i]) << "layout index " << f.index << " overlaps at byte " << i;
      used[i] = true;
    }
  }
  std::set<ULONG> bufferFields = {plug.Offset(QzLayoutBufferNext), plug.Offset(QzLayoutBufferData)};
  EXPECT_EQ(bufferFields.size(), 2u);
  EXPECT_EQ(plug.Offset(QzLayoutBufferNext) % 8, 0u);
  EXPECT_EQ(plug.Offset(QzLayoutBufferData) % 8, 0u);
  for (ULONG at : bufferFields) {
    ULONG length = plug.Offset(QzLayoutBufferLength);
    EXPECT_TRUE(length + 4 <= at || length >= at + 8);
  }
}

TEST_F(HostRegistration, OtherRepliesLeaveThePluginUnregistered) {
  {
    hostsim::SetReply(hostsim::Reply::NoBlock);
    FakePlugin other;
    ASSERT_EQ(other.Register(), STATUS_SUCCESS);
    EXPECT_EQ(other.HostBlock(), nullptr);
    EXPECT_FALSE(hostsim::Registered());
  }
  hostsim::SetReply(hostsim::Reply::BadTag);
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  ASSERT_NE(plug.HostBlock(), nullptr);
  EXPECT_EQ(std::memcmp(plug.HostBlock(), "XXXX", 4), 0);
  EXPECT_FALSE(hostsim::Registered());
  // A plug-in that ignores the tag gets nowhere with the table behind it.
  QZPACKET* p = nullptr;
  EXPECT_EQ(plug.AllocatePacket(&p), QZ_STATUS_NOT_REGISTERED);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(hostsim::Faults().empty());
}

TEST_F(HostRegistration, OperationsRefuseAPluginThatIsNotRegistered) {
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  FakePlugin stranger;  // calls through the same table without registering

  auto codes = [&](FakePlugin& who) {
    QZPACKET* p = nullptr;
    PVOID memory = nullptr;
    QZ_BINDING bindings[2];
    ULONG count = 2;
    return std::vector<QZ_STATUS>{
        SlotOf<QZ_ALLOCATE_PACKET>(plug, QzSlotAllocatePacket)(who.Self(), 0, &p),
        SlotOf<QZ_ALLOCATE_MEMORY>(plug, QzSlotAllocateMemory)(who.Self(), 16, &memory),
        SlotOf<QZ_LIST_BINDING>(plug, QzSlotListBinding)(who.Self(), bindings, &count),
        SlotOf<QZ_DISABLE_PLUGIN>(plug, QzSlotDisablePlugin)(who.Self()),
        SlotOf<QZ_UNREGISTER_PLUGIN>(plug, QzSlotUnregisterPlugin)(who.Self()),
    };
  };
  const std::vector<QZ_STATUS> refused = {
      QZ_STATUS_NOT_REGISTERED, QZ_STATUS_NOT_REGISTERED, QZ_STATUS_NOT_REGISTERED,
      QZ_STATUS_NOT_REGISTERED_EARLY, QZ_STATUS_NOT_REGISTERED_EARLY};
  EXPECT_EQ(codes(stranger), refused);
  EXPECT_TRUE(hostsim::Registered());
  EXPECT_FALSE(hostsim::Disabled());

  ASSERT_EQ(plug.Unregister(), QZ_STATUS_SUCCESS);
  EXPECT_FALSE(hostsim::Registered());
  EXPECT_EQ(plug.HostBlock(), nullptr);
  EXPECT_EQ(codes(plug), refused);
  ExpectClean();
}

TEST_F(HostRegistration, DisabledPluginStaysRegisteredWithoutHooks) {
  Attach();
  ASSERT_EQ(plug.Disable(), QZ_STATUS_SUCCESS);
  EXPECT_TRUE(hostsim::Registered());
  EXPECT_TRUE(hostsim::Disabled());
  EXPECT_FALSE(hostsim::Attached());

  EXPECT_FALSE(hostsim::Send("eth0", FrameOf(60)).called);
  EXPECT_FALSE(hostsim::Receive("eth0", FrameOf(60)).called);
  EXPECT_TRUE(hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_CONNECT));
  EXPECT_TRUE(plug.Calls().empty());

  // The table still answers it.
  QZPACKET* p = nullptr;
  ASSERT_EQ(plug.AllocatePacket(&p), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.FreePacket(p), QZ_STATUS_SUCCESS);
  ExpectClean();
}

TEST_F(HostRegistration, RegistrationNeedsAPluginTag) {
  std::memcpy(plug.Block(), "PLUX", 4);
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  EXPECT_EQ(plug.HostBlock(), nullptr);
  EXPECT_FALSE(hostsim::Registered());
  EXPECT_EQ(hostsim::Faults().size(), 1u);
}

TEST_F(HostRegistration, DeviceAnswersOpensAndRefusesOtherRequests) {
  km::UserHandle handle;
  ASSERT_EQ(km::UserOpen("\\Device\\ZEL", &handle), STATUS_SUCCESS);
  EXPECT_EQ(km::UserClose(&handle), STATUS_SUCCESS);

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, QZ_HOST_DEVICE_NAME);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
  struct Case {
    ULONG code;
    ULONG length;
    NTSTATUS status;
  };
  for (const Case& c : {Case{0x104, 208, STATUS_INVALID_DEVICE_REQUEST},
                        Case{QZ_IOCTL_REGISTER, 4, STATUS_INVALID_PARAMETER}}) {
    UCHAR input[208] = {};
    PVOID self = plug.Self();
    std::memcpy(input, &self, sizeof self);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(c.code, device, input, c.length, nullptr, 0, TRUE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), c.status) << std::hex << c.code;
    EXPECT_EQ(iosb.Status, c.status);
  }
  ObDereferenceObject(file);
  EXPECT_FALSE(hostsim::Registered());

  hostsim::Uninstall();
  EXPECT_EQ(plug.Register(), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(km::DeviceExists("\\Device\\ZEL"));
  hostsim::Install();
  EXPECT_EQ(plug.Register(), STATUS_SUCCESS);
  EXPECT_TRUE(hostsim::Registered());
}

}  // namespace
}  // namespace hosttest
