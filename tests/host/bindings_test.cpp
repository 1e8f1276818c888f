#include <set>
#include <string>

#include "fake_plugin.h"

namespace hosttest {
namespace {

class HostBindings : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  }
};

uint32_t U32At(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

TEST_F(HostBindings, NetworkAddressListSizes) {
  const std::vector<uint32_t> lists[] = {
      {},
      {0x0100000A},
      {0x0100000A, 0x0101A8C0, 0x0B0010AC},
  };
  int index = 0;
  for (const auto& ips : lists) {
    std::string adapter = "eth" + std::to_string(index++);
    QZ_BINDING binding = hostsim::AddBinding(Adapter(adapter, ips));
    ULONG required = ips.empty() ? 0 : static_cast<ULONG>(8 + 8 * ips.size());

    ULONG size = 123;
    EXPECT_EQ(plug.GetNetworkAddr(binding, nullptr, &size),
              ips.empty() ? QZ_STATUS_SUCCESS : QZ_STATUS_BUFFER_TOO_SMALL)
        << adapter;
    EXPECT_EQ(size, required) << adapter;

    Bytes buffer(required + 8, 0xEE);
    if (required != 0) {
      size = required - 1;
      EXPECT_EQ(plug.GetNetworkAddr(binding, buffer.data(), &size), QZ_STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(size, required);
    }
    size = static_cast<ULONG>(buffer.size());
    ASSERT_EQ(plug.GetNetworkAddr(binding, buffer.data(), &size), QZ_STATUS_SUCCESS) << adapter;
    EXPECT_EQ(size, required);
    if (required == 0) continue;
    EXPECT_EQ(U32At(buffer, 0), ips.size());
    EXPECT_EQ(U32At(buffer, 4), 8u);
    for (size_t i = 0; i < ips.size(); i++) {
      EXPECT_EQ(U32At(buffer, 8 + 8 * i), ips[i]);
      EXPECT_EQ(Bytes(buffer.begin() + 12 + 8 * i, buffer.begin() + 16 + 8 * i),
                (Bytes{0xFF, 0xFF, 0xFF, 0x00}));
    }
    EXPECT_EQ(buffer[required], 0xEE);  // nothing past the list
  }
  EXPECT_TRUE(hostsim::Faults().empty());
}

TEST_F(HostBindings, AddressGrowthOutrunsASlowlyGrowingBuffer) {
  QZ_BINDING binding = hostsim::AddBinding(Adapter("eth0", {0x0100000A}));
  ASSERT_TRUE(hostsim::SetAddressGrowth("eth0", 16));
  Bytes buffer(256);
  ULONG size = 0;
  EXPECT_EQ(plug.GetNetworkAddr(binding, nullptr, &size), QZ_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u + 16u);
  // Growing by 8 each time never catches up with 16 more per query.
  std::vector<ULONG> asked;
  for (int attempt = 0; attempt < 3; attempt++) {
    size += 8;
    EXPECT_EQ(plug.GetNetworkAddr(binding, buffer.data(), &size), QZ_STATUS_BUFFER_TOO_SMALL);
    asked.push_back(size);
  }
  EXPECT_EQ(asked, (std::vector<ULONG>{48, 64, 80}));
  // Growing by the growth or more fits on the next query.
  size += 16;
  EXPECT_EQ(plug.GetNetworkAddr(binding, buffer.data(), &size), QZ_STATUS_SUCCESS);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(U32At(buffer, 8), 0x0100000Au);

  ASSERT_TRUE(hostsim::SetAddressGrowth("eth0", 0));
  EXPECT_EQ(plug.GetNetworkAddr(binding, nullptr, &size), QZ_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
}

TEST_F(HostBindings, ListsReportPartialWhenRoomRunsOut) {
  for (const char* adapter : {"eth0", "eth1", "eth2"}) hostsim::AddBinding(Adapter(adapter));
  hostsim::SetFilterCount(3);
  struct List {
    const char* what;
    std::function<QZ_STATUS(PVOID*, PULONG)> list;
  };
  const List lists[] = {
      {"bindings", [&](PVOID* h, PULONG n) { return plug.ListBinding(h, n); }},
      {"filters", [&](PVOID* h, PULONG n) { return plug.ListFilter(h, n); }},
  };
  for (const List& l : lists) {
    PVOID all[5] = {};
    ULONG count = 5;
    ASSERT_EQ(l.list(all, &count), QZ_STATUS_SUCCESS) << l.what;
    ASSERT_EQ(count, 3u) << l.what;
    EXPECT_EQ(std::set<PVOID>(all, all + 3).size(), 3u) << l.what;
    EXPECT_EQ(all[3], nullptr) << l.what;

    PVOID some[2] = {};
    count = 2;
    EXPECT_EQ(l.list(some, &count), QZ_STATUS_PARTIAL) << l.what;
    EXPECT_EQ(count, 2u) << l.what;
    EXPECT_EQ(some[0], all[0]) << l.what;
    EXPECT_EQ(some[1], all[1]) << l.what;

    count = 0;
    EXPECT_EQ(l.list(nullptr, &count), QZ_STATUS_PARTIAL) << l.what;
    EXPECT_EQ(count, 0u) << l.what;
  }
  PVOID bindings[3] = {};
  ULONG count = 3;
  ASSERT_EQ(plug.ListBinding(bindings, &count), QZ_STATUS_SUCCESS);
  EXPECT_EQ(bindings[0], hostsim::FindBinding("eth0"));
  EXPECT_EQ(bindings[2], hostsim::FindBinding("eth2"));
}

TEST_F(HostBindings, MacAddressNameAndMedia) {
  hostsim::BindingSetup described = Adapter("eth0");
  described.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  described.name = "Adapter Zero";
  QZ_BINDING binding = hostsim::AddBinding(described);

  UCHAR mac[8] = {};
  ULONG length = 4;
  EXPECT_EQ(plug.GetMacAddress(binding, mac, &length), QZ_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(mac[0], 0);
  length = 8;
  ASSERT_EQ(plug.GetMacAddress(binding, mac, &length), QZ_STATUS_SUCCESS);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(described.mac.begin(), described.mac.end()));

  char name[100];
  length = 12;  // room for the text, not the terminator
  EXPECT_EQ(plug.GetMacName(binding, name, &length), QZ_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 13u);
  length = sizeof name;
  ASSERT_EQ(plug.GetMacName(binding, name, &length), QZ_STATUS_SUCCESS);
  EXPECT_EQ(length, 13u);
  EXPECT_STREQ(name, "Adapter Zero");

  ULONG state = 99;
  ASSERT_EQ(plug.GetMedia(binding, &state), QZ_STATUS_SUCCESS);
  EXPECT_EQ(state, QZ_MEDIA_CONNECTED);
  ASSERT_TRUE(hostsim::SetMediaConnected("eth0", false));
  ASSERT_EQ(plug.GetMedia(binding, &state), QZ_STATUS_SUCCESS);
  EXPECT_EQ(state, QZ_MEDIA_DISCONNECTED);
}

TEST_F(HostBindings, RemovedBindingIsRefusedWithoutHarm) {
  QZ_BINDING gone = hostsim::AddBinding(Adapter("eth0", {0x0100000A}));
  QZ_BINDING eth1 = hostsim::AddBinding(Adapter("eth1"));
  EXPECT_EQ(hostsim::AddBinding(Adapter("eth1")), nullptr);  // the name is taken
  ASSERT_TRUE(hostsim::RemoveBinding("eth0"));
  EXPECT_FALSE(hostsim::RemoveBinding("eth0"));
  EXPECT_EQ(hostsim::FindBinding("eth0"), nullptr);
  EXPECT_EQ(hostsim::Bindings(), (std::vector<std::string>{"eth1"}));

  ULONG size = 64;
  UCHAR buffer[64];
  ULONG state = 0;
  EXPECT_EQ(plug.GetNetworkAddr(gone, buffer, &size), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(plug.GetMacAddress(gone, buffer, &size), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(plug.GetMedia(gone, &state), QZ_STATUS_INVALID_PARAMETER);
  PVOID listed[4];
  ULONG count = 4;
  ASSERT_EQ(plug.ListBinding(listed, &count), QZ_STATUS_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(listed[0], eth1);
  // A binding may go away under a plug-in: that is no fault of its own.
  EXPECT_TRUE(hostsim::Faults().empty());

  // A pointer that was never a binding is.
  EXPECT_EQ(plug.GetMedia(buffer, &state), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hostsim::Faults().size(), 1u);
}

TEST_F(HostBindings, FilterAttachment) {
  hostsim::SetFilterCount(2);
  hostsim::AddBinding(Adapter("eth0"));
  PVOID filters[2] = {};
  ULONG count = 2;
  ASSERT_EQ(plug.ListFilter(filters, &count), QZ_STATUS_SUCCESS);

  QZ_FILTER_HANDLE attached = nullptr;
  UCHAR bogus[16];
  EXPECT_EQ(plug.AttachFilter(&attached, bogus), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(hostsim::Attached());
  ASSERT_EQ(plug.AttachFilter(&attached, filters[1]), QZ_STATUS_SUCCESS);
  EXPECT_EQ(attached, filters[1]);
  EXPECT_TRUE(hostsim::Attached());

  EXPECT_EQ(plug.DetachFilter(filters[0]), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(hostsim::Attached());
  ASSERT_EQ(plug.DetachFilter(filters[1]), QZ_STATUS_SUCCESS);
  EXPECT_FALSE(hostsim::Attached());
  EXPECT_EQ(plug.DetachFilter(filters[1]), QZ_STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hosttest
