#include "fake_plugin.h"

#include <algorithm>
#include <atomic>

namespace hosttest {
namespace {

std::atomic<FakePlugin*> g_current{nullptr};

template <typename T>
T ReadAt(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const UCHAR*>(base) + offset, sizeof value);
  return value;
}

template <typename T>
void WriteAt(void* base, size_t offset, T value) {
  std::memcpy(static_cast<UCHAR*>(base) + offset, &value, sizeof value);
}

HookCall Now(HookCall::Kind kind) {
  HookCall call{};
  call.kind = kind;
  call.irql = KeGetCurrentIrql();
  return call;
}

QZ_STATUS SendHook(PVOID context, PVOID bindingRef, PVOID reserved, PVOID* replacement,
                   QZFRAGMENT** header, QZPACKET** packet) {
  EXPECT_EQ(reserved, nullptr);
  FakePlugin* plug = Current();
  HookCall call = Now(HookCall::Send);
  call.context = context;
  call.bindingRef = bindingRef;
  call.binding = ReadAt<PVOID>(bindingRef, 0);
  call.header = *header;
  call.headerLength = plug->Length(*header);
  call.n = *packet;
  call.bytes = plug->BytesOf(*header);
  Bytes rest = plug->BytesOf(*packet);
  call.bytes.insert(call.bytes.end(), rest.begin(), rest.end());
  call.chain = plug->Lengths(*packet);
  *replacement = nullptr;
  plug->Record(call);
  return plug->onSend ? plug->onSend(call) : QZ_STATUS_PACKET_PASS;
}

void Completed(HookCall::Kind kind, PVOID context, QZ_BINDING binding, QZPACKET* p, QZPACKET* n) {
  FakePlugin* plug = Current();
  HookCall call = Now(kind);
  call.context = context;
  call.binding = binding;
  call.p = p;
  call.n = n;
  call.bytes = plug->BytesOf(n);
  call.chain = plug->Lengths(n);
  plug->Record(call);
  if (plug->onComplete) plug->onComplete(call);
}

QZ_STATUS SendCompleteHook(PVOID context, QZ_BINDING binding, PVOID reserved, QZPACKET* p,
                           QZPACKET* n) {
  EXPECT_EQ(reserved, nullptr);
  Completed(HookCall::SendComplete, context, binding, p, n);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS ReceiveHook(PVOID context, PVOID reserved1, PVOID reserved2, PVOID* replacement) {
  EXPECT_EQ(reserved1, nullptr);
  EXPECT_EQ(reserved2, nullptr);
  HookCall call = Now(HookCall::Receive);
  call.context = context;
  *replacement = nullptr;
  Current()->Record(call);
  return QZ_STATUS_PACKET_PASS;
}

QZ_STATUS ReceiveCompleteHook(PVOID context, QZ_BINDING binding, PVOID reserved, QZPACKET* p,
                              QZPACKET* n) {
  EXPECT_EQ(reserved, nullptr);
  Completed(HookCall::ReceiveComplete, context, binding, p, n);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS StatusHook(QZ_BINDING binding, ULONG code) {
  FakePlugin* plug = Current();
  HookCall call = Now(HookCall::Status);
  call.binding = binding;
  call.code = code;
  plug->Record(call);
  if (plug->onStatus) plug->onStatus(call);
  return QZ_STATUS_SUCCESS;
}

VOID RequestRepliedHook(QZ_BINDING binding, QZ_REQUEST* request, LONG* status) {
  HookCall call = Now(HookCall::RequestReplied);
  call.binding = binding;
  call.oid = request->Oid;
  auto* info = static_cast<const uint8_t*>(request->InformationBuffer);
  call.bytes.assign(info, info + request->InformationBufferLength);
  call.status = *status;
  Current()->Record(call);
}

}  // namespace

FakePlugin* Current() { return g_current.load(); }

FakePlugin::FakePlugin() {
  std::memcpy(block_ + QZ_PLUGIN_TAG_OFFSET, "PLUG", 4);
  WriteAt<PVOID>(block_, QZ_PLUGIN_CHARACTERISTICS_OFFSET, chars_);
  WriteAt<PVOID>(chars_, QZ_CHAR_SEND_HOOK, reinterpret_cast<PVOID>(&SendHook));
  WriteAt<PVOID>(chars_, QZ_CHAR_SEND_COMPLETE_HOOK, reinterpret_cast<PVOID>(&SendCompleteHook));
  WriteAt<PVOID>(chars_, QZ_CHAR_RECEIVE_HOOK, reinterpret_cast<PVOID>(&ReceiveHook));
  WriteAt<PVOID>(chars_, QZ_CHAR_RECEIVE_COMPLETE_HOOK,
                 reinterpret_cast<PVOID>(&ReceiveCompleteHook));
  WriteAt<PVOID>(chars_, QZ_CHAR_STATUS_HOOK, reinterpret_cast<PVOID>(&StatusHook));
  WriteAt<PVOID>(chars_, QZ_CHAR_REQUEST_REPLIED_HOOK,
                 reinterpret_cast<PVOID>(&RequestRepliedHook));
}

FakePlugin::~FakePlugin() {
  FakePlugin* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

NTSTATUS FakePlugin::OnRegistered(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(irp);
  auto* plug = static_cast<FakePlugin*>(context);
  plug->blockAtCompletion_ = plug->HostBlock();
  return STATUS_SUCCESS;
}

NTSTATUS FakePlugin::Register() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, QZ_HOST_DEVICE_NAME);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
  if (!NT_SUCCESS(status)) return status;

  g_current = this;
  UCHAR input[QZ_PLUGIN_SIZE] = {};
  WriteAt<PVOID>(input, 0, block_);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(QZ_IOCTL_REGISTER, device, input, sizeof input,
                                           nullptr, 0, TRUE, &event, &iosb);
  if (!irp) {
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoSetCompletionRoutine(irp, OnRegistered, this, TRUE, TRUE, TRUE);
  status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ObDereferenceObject(file);
  if (!NT_SUCCESS(status)) return status;

  PUCHAR block = HostBlock();
  if (block) {
    table_ = ReadAt<PVOID*>(block, QZ_HOST_BLOCK_TABLE_OFFSET);
    layout_ = ReadAt<ULONG*>(block, QZ_HOST_BLOCK_LAYOUT_OFFSET);
  }
  return iosb.Status;
}

PUCHAR FakePlugin::HostBlock() const {
  return ReadAt<PUCHAR>(block_, QZ_PLUGIN_HOST_BLOCK_OFFSET);
}

std::vector<ULONG> FakePlugin::Lengths(QZPACKET* p) const {
  std::vector<ULONG> lengths;
  if (!p) return lengths;
  for (QZFRAGMENT* b = First(p); b; b = Next(b)) lengths.push_back(Length(b));
  return lengths;
}

Bytes FakePlugin::BytesOf(QZPACKET* p) const {
  Bytes bytes;
  if (!p) return bytes;
  for (QZFRAGMENT* b = First(p); b; b = Next(b)) {
    Bytes piece = BytesOf(b);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
}

QZ_FILTER_HANDLE FakePlugin::Attach() {
  QZ_FILTER_HANDLE handles[4] = {};
  ULONG count = 4;
  if (QZ_ERROR(ListFilter(handles, &count)) || count == 0) return nullptr;
  QZ_FILTER_HANDLE attached = nullptr;
  if (AttachFilter(&attached, handles[0]) != QZ_STATUS_SUCCESS) return nullptr;
  return attached;
}

QZFRAGMENT* FakePlugin::MakeBuffer(const Bytes& data) {
  PVOID memory = nullptr;
  EXPECT_EQ(AllocateMemory(static_cast<ULONG>(data.size()), &memory), QZ_STATUS_SUCCESS);
  if (!data.empty()) std::memcpy(memory, data.data(), data.size());
  QZFRAGMENT* b = nullptr;
  EXPECT_EQ(AllocateBuffer(memory, static_cast<ULONG>(data.size()), &b), QZ_STATUS_SUCCESS);
  std::lock_guard<std::mutex> lock(memoryMu_);
  // A descriptor address seen before belongs to a buffer a host reset took.
  std::erase_if(memory_, [b](const auto& entry) { return entry.first == b; });
  memory_.emplace_back(b, memory);
  return b;
}

QZPACKET* FakePlugin::MakePacket(const std::vector<Bytes>& pieces) {
  QZPACKET* p = nullptr;
  EXPECT_EQ(AllocatePacket(&p), QZ_STATUS_SUCCESS);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    EXPECT_EQ(AddHead(p, MakeBuffer(*it)), QZ_STATUS_SUCCESS);
  }
  return p;
}

void FakePlugin::FreeOwned(QZPACKET* p) {
  std::vector<QZFRAGMENT*> chain;
  for (QZFRAGMENT* b = First(p); b; b = Next(b)) chain.push_back(b);
  EXPECT_EQ(FreePacket(p), QZ_STATUS_SUCCESS);
  std::vector<PVOID> blocks;
  {
    std::lock_guard<std::mutex> lock(memoryMu_);
    for (QZFRAGMENT* b : chain) {
      auto it = std::find_if(memory_.begin(), memory_.end(),
                             [b](const auto& entry) { return entry.first == b; });
      if (it == memory_.end()) continue;
      blocks.push_back(it->second);
      memory_.erase(it);
    }
  }
  for (PVOID block : blocks) EXPECT_EQ(FreeMemory(block), QZ_STATUS_SUCCESS);
}

void FakePlugin::FreeOwned(QZFRAGMENT* b) {
  PVOID block = nullptr;
  {
    std::lock_guard<std::mutex> lock(memoryMu_);
    auto it = std::find_if(memory_.begin(), memory_.end(),
                           [b](const auto& entry) { return entry.first == b; });
    if (it != memory_.end()) {
      block = it->second;
      memory_.erase(it);
    }
  }
  EXPECT_EQ(FreeBuffer(b), QZ_STATUS_SUCCESS);
  if (block) {
    EXPECT_EQ(FreeMemory(block), QZ_STATUS_SUCCESS);
  }
}

std::vector<HookCall> FakePlugin::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<HookCall> FakePlugin::Calls(HookCall::Kind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HookCall> selected;
  for (const HookCall& call : calls_) {
    if (call.kind == kind) selected.push_back(call);
  }
  return selected;
}

void FakePlugin::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

void FakePlugin::Record(HookCall call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

void HostTest::SetUp() {
  hostsim::Reset();
  km::Reset();
  hostsim::Install();
}

void HostTest::TearDown() { hostsim::Reset(); }

void HostTest::Attach() {
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  ASSERT_TRUE(plug.HasTable());
  eth0 = hostsim::AddBinding(Adapter("eth0", {0x0100000A}));
  ASSERT_NE(eth0, nullptr);
  filter = plug.Attach();
  ASSERT_NE(filter, nullptr);
  ASSERT_TRUE(hostsim::Attached());
}

void HostTest::ExpectClean() {
  hostsim::Stats stats = hostsim::GetStats();
  EXPECT_EQ(stats.handedOver, 0u);
  EXPECT_EQ(stats.held, 0u);
  EXPECT_EQ(stats.packetsAlive, 0u);
  EXPECT_EQ(stats.buffersAlive, 0u);
  EXPECT_EQ(stats.memoryBlocks, 0u);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Host), 0u);
  EXPECT_TRUE(hostsim::Faults().empty()) << hostsim::Faults().front();
}

hostsim::BindingSetup Adapter(const std::string& adapter, std::vector<uint32_t> ips) {
  hostsim::BindingSetup described;
  described.adapter = adapter;
  described.mac = {0x02, 0x00, 0x5E, 0x10, 0x20, static_cast<uint8_t>(adapter.size())};
  described.name = "Simulated adapter " + adapter;
  described.ips = std::move(ips);
  return described;
}

Bytes FrameOf(size_t size, uint8_t seed) {
  Bytes frame(size);
  for (size_t i = 0; i < size; i++) frame[i] = static_cast<uint8_t>(seed + i);
  return frame;
}

}  // namespace hosttest
