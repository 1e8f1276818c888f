// Many hands at once, on the real clock: applications on every adapter open,
// use and close tunnelled TCP connections, send tunnelled UDP (whole and in
// fragments, some never completed), ICMP and ARP requests for tunnelled
// addresses; an agent answers each announcement and probe with its control
// messages and plays the proxy's side of the connections; the agent's
// control requests replace the filter table (clearing every adapter's
// tables or keeping them), query entries and change settings; adapters are
// bound, unbound, disconnected and readdressed; the host holds hand-overs
// back for a while; and the clock jumps ahead so that the adapters' timers
// age connections, fragments and probes on their own thread. Run under
// ThreadSanitizer by the test script. Each thread is bounded by its
// iterations, and all of them by a time cap that only shortens the run. At
// the end every record, descriptor, packet and ledger block must be back.
// Two more runs share the hands and the end checks: one adapter's
// connection table driven past full, and the plug-in unloaded under traffic.
//
// Who keeps what alive while a hand-over has the adapter's Lock out (each
// indication and send releases it for the host call):
// - the ADAPTER: the reference of whoever looked it up (the send hook's
//   lookup, the timer's own reference, a control request's walk, the
//   indicator thread below); an unbind meanwhile only marks the adapter,
//   and the record is freed at the last dereference;
// - the packet handed over and its descriptor: the host, until a complete
//   hook returns them; the return that brings the last descriptor back
//   finishes a waiting unbind;
// - a connection record being announced: nobody, so whoever announced it
//   looks it up again afterwards rather than trusting the pointer;
// - held SYNs being released, a datagram's fragments being handed up, a
//   probe's kept request being answered: the call doing it, on its own
//   stack, having taken them off their record before the first release;
// - a binding of the host: the host's graveyard, until the machine stops.
// The gate below holds one indication inside the host call while the
// binder unbinds its adapter, so that this path runs in every bind cycle
// rather than whenever the scheduler allows it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "channel_fixture.h"
#include "control_fixture.h"
#include "entry/hooks.h"
#include "frames/build.h"
#include "table_audit.h"
#include "vyraim/control.h"

namespace vyraim_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSenders = 3;
constexpr int kSends = 160;
constexpr int kIndications = 300;
constexpr int kBindCycles = 5;
constexpr int kRequests = 80;
constexpr size_t kAgentMessages = 6000;
// Only shortens a run on a slow machine; nothing is asserted about time.
constexpr auto kTimeCap = std::chrono::milliseconds(2500);
// The full table: distinct SYNs from each filler, together far more than
// FILTER_POOL_SIZE records even after the agent's resets and the ageing.
constexpr int kFillers = 2;
constexpr int kFillSyns = 1900;
constexpr int kBacklog = 512;
constexpr int kFullRequests = 60;
constexpr auto kFullTimeCap = std::chrono::milliseconds(5000);
// The unload begins once each thread has done this share of its rounds.
constexpr int kUnloadSenders = 2;
constexpr int kBeforeUnbind = 4;  // a quarter
constexpr int kUnloadRequests = 4000;
// How long either side of the gate waits for the other.
constexpr auto kMeetingCap = std::chrono::seconds(1);

struct Nic {
  const char* name;
  uint8_t last;  // of its MAC address
  frames::Ipv4 ip;
};
// eth0 and eth1 stay bound throughout; eth2 and eth3 come and go.
constexpr Nic kNics[] = {
    {"eth0", 1, {10, 0, 0, 5}}, {"eth1", 2, {10, 0, 1, 5}}, {"eth2", 3, {10, 0, 2, 5}}, {"eth3", 4, {10, 0, 3, 5}}};
constexpr size_t kNicCount = sizeof(kNics) / sizeof(kNics[0]);

frames::Mac MacOf(const Nic& nic) { return {0x02, 0, 0, 0, 0, nic.last}; }
hostsim::BindingSetup BindingOf(const Nic& nic) { return Binding(nic.name, nic.last, Stored(nic.ip)); }

frames::FrameFields IpFrame(const Nic& nic, const frames::Ipv4& src, const frames::Ipv4& dst, uint16_t id = 0) {
  frames::FrameFields f;
  f.eth.src = MacOf(nic);
  f.eth.dst = kGatewayMac;
  f.ipv4 = frames::Ipv4Fields{};
  f.ipv4->src = src;
  f.ipv4->dst = dst;
  f.ipv4->id = id;
  return f;
}

frames::Bytes Tcp(const Nic& nic, const frames::Ipv4& src, const frames::Ipv4& dst, uint16_t sport, uint16_t dport,
                  uint8_t flags, frames::Bytes payload = {}) {
  frames::FrameFields f = IpFrame(nic, src, dst);
  f.transport = frames::TcpFields{sport, dport, 1000, (flags & 0x10) != 0 ? 1u : 0u, flags, 65535, 0, {}, {}};
  f.payload = std::move(payload);
  return frames::Build(f);
}

frames::Bytes Udp(const Nic& nic, const frames::Ipv4& src, const frames::Ipv4& dst, uint16_t sport, uint16_t dport,
                  frames::Bytes payload) {
  frames::FrameFields f = IpFrame(nic, src, dst);
  f.transport = frames::UdpFields{sport, dport, {}, {}};
  f.payload = std::move(payload);
  return frames::Build(f);
}

// Piece Index of four 16-byte pieces of a UDP datagram (its header, then
// data) from Nic to Dst.
frames::Bytes Piece(const Nic& nic, const frames::Ipv4& dst, uint16_t id, size_t index) {
  frames::Bytes datagram(64, 0x5A);
  const uint16_t header[4] = {40000, 53, 64, 0};  // ports, length, no checksum
  for (size_t k = 0; k < 4; k++) {
    datagram[2 * k] = static_cast<uint8_t>(header[k] >> 8);
    datagram[2 * k + 1] = static_cast<uint8_t>(header[k]);
  }
  frames::FrameFields f = IpFrame(nic, nic.ip, dst, id);
  f.ipv4->protocol = 17;
  f.ipv4->offset = static_cast<uint16_t>(index * 16);
  f.ipv4->moreFragments = index < 3;
  f.payload.assign(datagram.begin() + static_cast<long>(index * 16),
                   datagram.begin() + static_cast<long>(index * 16 + 16));
  return frames::Build(f);
}

frames::Bytes ArpRequest(const Nic& nic, const frames::Ipv4& target) {
  frames::FrameFields f;
  f.eth.src = MacOf(nic);
  f.arp = frames::ArpFields{1, {}, nic.ip, {}, target};
  return frames::Build(f);
}

frames::Bytes Icmp(const Nic& nic, const frames::Ipv4& dst, uint16_t seq) {
  frames::FrameFields f = IpFrame(nic, nic.ip, dst);
  f.transport = frames::IcmpFields{8, 0, 7, seq, {}};
  f.payload = {1, 2, 3, 4};
  return frames::Build(f);
}

// The agent's tunnel datagram answering a wrapped echo request: the tunnel
// header (inner protocol, ICMP type), then the reply as an IPv4 packet from
// the request's destination.
frames::Bytes TunnelledReply(const Nic& nic, const frames::Bytes& wrapped) {
  constexpr size_t kInnerAt = 14 + 36;
  frames::Ipv4 from{};
  if (wrapped.size() >= kInnerAt + 20) std::copy_n(wrapped.begin() + kInnerAt + 12, 4, from.begin());
  frames::FrameFields f = IpFrame(nic, from, nic.ip);
  f.transport = frames::IcmpFields{0, 0, 7, 1, {}};
  f.payload = {1, 2, 3, 4};
  const frames::Bytes reply = frames::Build(f);
  frames::Bytes payload = {0, 0, 1, 0, 0, 0, 0, 0};
  payload.insert(payload.end(), reply.begin() + 14, reply.end());
  return payload;
}

// A control message as the agent sends it from its ControlPort to Nic.
frames::Bytes AgentDatagram(const Nic& nic, const AgentMessage& m) {
  return Udp(nic, kAgentIp, nic.ip, kControlPort, kControlPort, Encode(m));
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Where the parts of an IPv4 frame without options lie.
constexpr size_t kIpAt = 14;
constexpr size_t kTransportAt = 34;
constexpr size_t kBodyAt = 42;
constexpr size_t kMessageFrame = kBodyAt + 78;

// Holds the next indication on one adapter inside the host call, the
// adapter's Lock out, until the thread that armed it has unbound that
// adapter. Each side waits at most kMeetingCap for the other: a meeting
// that does not happen costs time, never the run.
class IndicationGate {
 public:
  void Arm(const std::string& adapter) {
    std::lock_guard lock(mu_);
    adapter_ = adapter;
    armer_ = std::this_thread::get_id();
    held_ = false;
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kMeetingCap, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    released_++;
    cv_.notify_all();
  }
  // From the observer, on the indicating thread.
  void OnUp(const hostsim::Event& e) {
    std::unique_lock lock(mu_);
    if (!armed_ || held_ || e.adapter != adapter_ || std::this_thread::get_id() == armer_) return;
    held_ = true;
    const uint64_t round = released_;
    lock.unlock();
    // The hand-over let go of the adapter's Lock, or the unbind could not
    // run now.
    if (ADAPTER* a = AdapterLookup(hostsim::FindBinding(e.adapter))) {
      if (RecursiveLockHeld(&a->Lock)) lockHeld_++;
      AdapterDereference(a);
    }
    lock.lock();
    cv_.notify_all();
    cv_.wait_for(lock, kMeetingCap, [&] { return released_ != round; });
  }
  int LockHeldCount() const { return lockHeld_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string adapter_;
  std::thread::id armer_;
  bool armed_ = false;
  bool held_ = false;
  uint64_t released_ = 0;
  std::atomic<int> lockHeld_{0};
};

// Set on the threads that fill a connection table with new connections.
thread_local bool tFilling = false;

// What went up the stack that the agent acts on: its messages and probes,
// and the SYNs that reach its proxy once held ones are released.
struct AgentWork {
  size_t nic;
  frames::Bytes frame;
};

class Mailbox {
 public:
  void Post(AgentWork work) {
    std::lock_guard lock(mu_);
    if (queue_.size() < kAgentMessages) queue_.push_back(std::move(work));
    cv_.notify_one();
  }
  // False once closed and empty.
  bool Take(AgentWork* work) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return false;
    *work = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AgentWork> queue_;
  bool closed_ = false;
};

class StressTest : public ControlTest {
 protected:
  void TearDown() override {
    hostsim::SetObserver({});
    hostsim::SetHold(false);
    hostsim::CompleteHeld();
    km::ClockUseRealTime(false);
    ControlTest::TearDown();
  }

  static size_t NicOf(const std::string& name) {
    for (size_t i = 0; i < kNicCount; i++) {
      if (name == kNics[i].name) return i;
    }
    return kNicCount;
  }

  // Once the host has unbound every adapter, nothing it sends or receives
  // may reach the plug-in's hooks.
  void SendOn(const Nic& nic, const frames::Bytes& frame) {
    const bool unbound = unbound_.load();
    if (hostsim::Send(nic.name, frame).called && unbound) lateHooks_++;
  }
  void ReceiveOn(const Nic& nic, const hostsim::Frame& frame) {
    const bool unbound = unbound_.load();
    if (hostsim::Receive(nic.name, frame).called && unbound) lateHooks_++;
  }

  // A request on the agent's handle from any one thread, its answer in Out
  // (as many bytes as Out holds, each kFill before).
  NTSTATUS RequestInto(ULONG code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) const {
    std::fill(out->begin(), out->end(), kFill);
    return km::UserDeviceIoControl(handle_, code, in, out).status;
  }
  NTSTATUS Request(ULONG code, const std::vector<uint8_t>& in, size_t outSize = 0) const {
    std::vector<uint8_t> out(outSize);
    return RequestInto(code, in, &out);
  }
  // Tunnelled: TCP to 10.1/16 port 80, ICMP to 10.1/16, UDP to 10.2/16; an
  // ARP request for 10.1/16 is the driver's to answer. With ResetUnknown, a
  // stray segment of a connection the table has lost is answered with a
  // reset.
  NTSTATUS SetRows(bool keepState, bool resetUnknown = false) const {
    const uint32_t mask = Ip(255, 255, 0, 0);
    const uint32_t options = (keepState ? SubnetFlagKeepState : 0u) | (resetUnknown ? SubnetFlagResetUnknown : 0u);
    AgentTable table;
    table.rows = {Rule(Ip(10, 1, 0, 0), mask, 6, 80, SubnetFlagPort | options),
                  Rule(Ip(10, 1, 0, 0), mask, 1, 0, SubnetFlagProtocol),
                  Rule(Ip(10, 2, 0, 0), mask, 17, 0, SubnetFlagProtocol)};
    return Request(IOCTL_VYRAIM_SET_FILTER_TABLE, Encode(table));
  }
  // An entry query of the adapter with that address: every entry (method
  // 0), or the TCP records of the handles given (host order) by ProxyPort.
  static std::vector<uint8_t> EntryQuery(const frames::Ipv4& adapter, const std::vector<uint16_t>& handles = {}) {
    std::vector<uint8_t> query(20 + 28 * handles.size(), 0);
    PutLe32(query, 0, 20);
    PutLe32(query, 4, Stored(adapter));
    PutLe32(query, 8, handles.empty() ? FILTER_ENTRY_SEARCH_ALL : FILTER_ENTRY_SEARCH_PROXY_PORT);
    PutLe32(query, 12, static_cast<uint32_t>(handles.size()));
    PutLe32(query, 16, 20);
    for (size_t i = 0; i < handles.size(); i++) {
      PutLe32(query, 20 + 28 * i, 28);
      query[20 + 28 * i + 8] = 6;
      PutBe16(query, 20 + 28 * i + 20, handles[i]);
    }
    return query;
  }
  // Every entry of the adapter with Nic's address, in either record form.
  NTSTATUS QueryEntries(ULONG code, const Nic& nic) const { return Request(code, EntryQuery(nic.ip), 20 + 40 * 64); }

  bool Expired() const { return Clock::now() >= deadline_; }

  void Observe(const hostsim::Event& e) {
    if (e.kind != hostsim::EventKind::Up && e.kind != hostsim::EventKind::Wire) return;
    // GlobalLock is never held across a hand-over.
    if (RecursiveLockHeld(&GlobalLock)) globalHeld_++;
    if (e.kind == hostsim::EventKind::Wire) {
      forwarded_++;
      return;
    }
    gate_.OnUp(e);
    const frames::Bytes& f = e.frame;
    const size_t nic = NicOf(e.adapter);
    if (f.size() >= 14 && Be16(&f[12]) == 0x0806) spoofed_++;
    if (nic == kNicCount || f.size() < kBodyAt || Be16(&f[12]) != 0x0800 || f[kIpAt] != 0x45) return;
    const uint8_t protocol = f[kIpAt + 9];
    const bool fromAgent = std::equal(kAgentIp.begin(), kAgentIp.end(), f.begin() + kIpAt + 12);
    if (protocol == 1 && f[kTransportAt] == 0) unwrapped_++;
    if ((Be16(&f[kIpAt + 6]) & 0x3FFF) != 0) reassembled_++;
    if (protocol == 17 && fromAgent && Be16(&f[kTransportAt]) == kControlPort && f.size() >= kMessageFrame) {
      const uint16_t type = Le16(&f[kBodyAt + 16]);
      if (type == 0) recentHandles_[static_cast<size_t>(announced_++) % kRecentHandles] = Le16(&f[kBodyAt + 28]);
      if (type == 1) removed_++;
      // A filler's SYN only adds: a removal it announces is an eviction.
      if (type == 1 && tFilling) evicted_++;
      if (type == 7) probed_++;
      if (type == 0 || type == 7) mailbox_.Post({nic, f});
    } else if (protocol == 17 && fromAgent && Be16(&f[kTransportAt]) == kTunnelPort) {
      tunnelled_++;
      mailbox_.Post({nic, f});
    } else if (protocol == 6 && Be16(&f[kTransportAt + 2]) == kFilterPort && (f[kTransportAt + 13] & 0x12) == 0x02) {
      proxied_++;
      mailbox_.Post({nic, f});
    }
  }

  // The agent's answer to one announcement, probe or proxied SYN, and now
  // and then a message of its own.
  void Answer(const AgentWork& work, size_t n) {
    const Nic& nic = kNics[work.nic];
    const uint8_t* f = work.frame.data();
    if (f[kIpAt + 9] == 6) {
      // The proxy accepts, and sometimes closes at once.
      const uint16_t handle = Be16(&f[kTransportAt]);
      SendOn(nic, Tcp(nic, nic.ip, kAgentIp, kFilterPort, handle, 0x12));
      if (handle % 3 == 0) SendOn(nic, Tcp(nic, nic.ip, kAgentIp, kFilterPort, handle, 0x11));
      return;
    }
    if (Be16(&f[kTransportAt]) == kTunnelPort) {
      // A wrapped echo request: the reply comes back through the tunnel.
      SendOn(nic, Udp(nic, kAgentIp, nic.ip, kTunnelPort, kTunnelPort, TunnelledReply(nic, work.frame)));
      return;
    }
    const uint8_t* body = f + kBodyAt;
    AgentMessage m;
    m.protocol = body[18];
    m.handle = Le16(body + 28);
    m.addrA = Le32At(body + 20);
    m.addrB = Le32At(body + 24);
    m.dstPort = Le16(body + 30);
    if (Le16(body + 16) == 7) {
      m.type = 7;
      const uint8_t choice = body[27] % 3;
      m.extra = static_cast<uint8_t>(ARP_PROBE_ANSWER | (choice == 0 ? ARP_PROBE_SPOOF : 0) |
                                     (choice == 1 ? ARP_PROBE_FORWARD : 0));
      SendOn(nic, AgentDatagram(nic, m));
      return;
    }
    switch (m.handle % 8) {
      case 4:  // reset (only printed for UDP)
        m.type = 4;
        break;
      case 5:
        m.type = 11;
        m.extra = 0x20;
        SendOn(nic, AgentDatagram(nic, m));
        m.type = 2;
        m.extra = 0;
        break;
      case 6:
        m.type = 8;
        m.altPort = m.handle;
        SendOn(nic, AgentDatagram(nic, m));
        m.type = 2;
        break;
      case 7:  // no answer: the record ages out pending
        m.type = 0xFFFF;
        break;
      default:
        m.type = 2;
        if (m.handle % 8 == 1) {
          m.extra = CONTROL_EXTRA_TCP_OPTIONS;
          m.optionsLen = 4;
          m.options = {2, 4, 5, 0xB4};
        }
        break;
    }
    SendOn(nic, AgentDatagram(nic, m));
    if (n % 16 == 0) {
      // Heartbeats, a SIC port, one reset by it, a record the agent asks
      // for, and a message with a wrong key, which changes nothing.
      AgentMessage own;
      own.type = 10;
      SendOn(nic, AgentDatagram(nic, own));
      own.type = 9;
      own.srcPort = static_cast<uint16_t>(46780 + n % 64);
      SendOn(nic, AgentDatagram(nic, own));
      // The SIC port made two rounds ago.
      own.type = 4;
      own.handle = 0x7777;
      own.srcPort = static_cast<uint16_t>(46780 + (n + 32) % 64);
      SendOn(nic, AgentDatagram(nic, own));
      own.type = 5;
      own.protocol = 17;
      own.handle = static_cast<uint16_t>(0x7000 + n % 256);
      own.addrA = m.addrA;
      own.addrB = 0x0A020909;  // 10.2.9.9
      own.dstPort = 53;
      SendOn(nic, AgentDatagram(nic, own));
      own.type = 2;
      own.key[0] ^= 0xFF;
      SendOn(nic, AgentDatagram(nic, own));
    }
  }

  void Sender(int s) {
    const uint8_t net = static_cast<uint8_t>(s);
    for (int i = 0; i < kSends && !Expired(); i++) {
      const Nic& nic = kNics[static_cast<size_t>(i + s) % kNicCount];
      const uint16_t sport = static_cast<uint16_t>(20000 + 5000 * s + i);
      const frames::Ipv4 server = {10, 1, net, static_cast<uint8_t>(i % 250)};
      SendOn(nic, Tcp(nic, nic.ip, server, sport, 80, 0x02));
      if (i >= 3) {
        // An earlier connection, on its own adapter, ends: reset, closed,
        // or used.
        const Nic& was = kNics[static_cast<size_t>(i - 3 + s) % kNicCount];
        const frames::Ipv4 earlier = {10, 1, net, static_cast<uint8_t>((i - 3) % 250)};
        const uint8_t flags = i % 3 == 0 ? 0x04 : i % 3 == 1 ? 0x11 : 0x18;
        SendOn(was, Tcp(was, was.ip, earlier, static_cast<uint16_t>(sport - 3), 80, flags, {'d', 'a', 't', 'a'}));
      }
      SendOn(nic, Udp(nic, nic.ip, {10, 2, net, static_cast<uint8_t>(i % 50)},
                      static_cast<uint16_t>(30000 + 1000 * s + i % 200), 53, {'q', 'u', 'e', 'r', 'y'}));
      if (i % 4 == 0) {
        // In order, reversed, or with a piece missing (aged out unfinished).
        const uint16_t id = static_cast<uint16_t>(s << 12 | (i & 0xFFF));
        const frames::Ipv4 dst = {10, 2, net, 99};
        for (size_t k = 0; k < 4; k++) {
          const size_t index = i % 12 == 4 ? 3 - k : k;
          if (i % 12 == 8 && index == 2) continue;
          SendOn(nic, Piece(nic, dst, id, index));
        }
      }
      if (i % 5 == 0) SendOn(nic, ArpRequest(nic, {10, 1, net, static_cast<uint8_t>(i % 20)}));
      if (i % 6 == 0) SendOn(nic, Icmp(nic, {10, 1, net, 9}, static_cast<uint16_t>(i)));
      if (i % 7 == 0) {
        SendOn(nic, Udp(nic, nic.ip, {192, 168, 9, 9}, 5000, 5001, {'x'}));
        ReceiveOn(nic, UdpFrame());
      }
      if (s == 0 && i % 8 == 0) {
        // The timers age what this leaves: fragments and probes after 2 s,
        // pending records after 30 s, UDP records after 60 s.
        const int tick = i / 8;
        km::ClockAdvance((tick % 12 == 11 ? 61 : tick % 4 == 3 ? 31 : 2) * km::kTicksPerSecond);
      }
      sent_++;
      Progressed();
      if (s == 1 && i % 16 == 0) hostsim::SetHold(true);
      if (s == 1 && i % 16 == 8) {
        hostsim::SetHold(false);
        hostsim::CompleteHeld();
      }
    }
    if (s == 1) {
      hostsim::SetHold(false);
      hostsim::CompleteHeld();
    }
  }

  // Frames of the plug-in's own, handed up as the packet path does while
  // adapters come and go.
  void Indicator() {
    for (int i = 0; i < kIndications && !Expired(); i++, indications_++) {
      QZ_BINDING binding = hostsim::FindBinding(kNics[static_cast<size_t>(i) % kNicCount].name);
      if (binding == nullptr) continue;  // none would mean the first adapter
      ADAPTER* adapter = AdapterLookup(binding);
      if (adapter == nullptr) continue;
      RecursiveLockAcquire(&adapter->Lock);
      // The builder refuses an adapter that is unbinding; the pool is freed
      // only under the Lock held here.
      QZPACKET* packet = PluginPacket(adapter, UdpFrame(0x77));
      if (packet != nullptr) PacketRecvIndication(adapter, packet);
      RecursiveLockRelease(&adapter->Lock);
      AdapterDereference(adapter);
      hostsim::Flush();
    }
  }

  // The gated adapter is bound and unbound every cycle, the flapped one
  // loses and regains its link (binding an adapter costs its 18 MB pool).
  void Binder() {
    const Nic& gated = kNics[2];
    const Nic& flapped = kNics[3];
    hostsim::AddBinding(BindingOf(flapped));
    for (int c = 0; c < kBindCycles && !Expired(); c++) {
      hostsim::AddBinding(BindingOf(gated));
      // An announcement on the gated adapter is held in the host call while
      // the adapter is unbound under it.
      gate_.Arm(gated.name);
      std::thread trigger([&] {
        SendOn(gated, Tcp(gated, gated.ip, {10, 1, 3, static_cast<uint8_t>(c)}, static_cast<uint16_t>(41000 + c),
                          80, 0x02));
      });
      if (gate_.WaitHeld()) meetings_++;
      hostsim::RemoveBinding(gated.name);
      gate_.Release();
      trigger.join();

      hostsim::RaiseStatus(flapped.name, static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT));
      hostsim::RaiseStatus(flapped.name, static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT));
      hostsim::RaiseStatus(flapped.name, static_cast<ULONG>(NDIS_STATUS_WAN_LINE_UP));
      hostsim::RaiseStatus(flapped.name, static_cast<ULONG>(NDIS_STATUS_WAN_LINE_DOWN));
      hostsim::RaiseStatus(flapped.name, static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT));
      hostsim::SetAddresses(kNics[0].name, {Ip(10, 0, 0, static_cast<uint8_t>(5 + c % 2))});
      hostsim::ReplyRequest(kNics[1].name, OID_802_3_CURRENT_ADDRESS, {0x02, 0, 0, 0, 0, kNics[1].last}, 0);
      hostsim::ClearEvents();  // kept from growing; the observer counts
      cycles_++;
    }
    hostsim::RemoveBinding(flapped.name);
  }

  void Requests() {
    for (int j = 0; j < kRequests && !Expired(); j++, requests_++) {
      EXPECT_EQ(SetRows(j % 3 != 0, j % 2 == 0), STATUS_SUCCESS);
      QueryEntries(IOCTL_VYRAIM_GET_FILTER_ENTRIES, kNics[static_cast<size_t>(j) % 2]);
      QueryEntries(IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX, kNics[static_cast<size_t>(j + 1) % 2]);
      Request(IOCTL_VYRAIM_GET_ADAPTER_TABLE, {}, 4096);
      Request(IOCTL_VYRAIM_GET_FILTER_TABLE, {}, 32 + 64 * 3);
      if (j % 4 == 0) {
        EXPECT_EQ(Request(IOCTL_VYRAIM_SET_ARP_FILTER_FLAG, Le32(j % 8 == 4 ? 0 : 1)), STATUS_SUCCESS);
      }
      if (j % 5 == 0) {
        EXPECT_EQ(Request(IOCTL_VYRAIM_SET_TCP_OPTIONS, Le32(j % 10 == 0)), STATUS_SUCCESS);
      }
      if (j % 6 == 0) {
        std::vector<uint8_t> vip(8, 0);
        PutLe32(vip, 0, Stored({10, 1, 0, static_cast<uint8_t>(j % 250)}));
        PutBe16(vip, 4, 80);
        EXPECT_EQ(Request(IOCTL_VYRAIM_SET_VIP_SPECIAL, vip), STATUS_SUCCESS);
      }
      // A round of debug output now and then, printed from every thread.
      if (j % 9 == 0 || j % 9 == 1) {
        Request(IOCTL_VYRAIM_SET_DEBUG_FLAGS, Le32(j % 9 == 0 ? DBG_IOCTL | DBG_FRAGMENT | DBG_ARP : 0));
      }
      if (j % 7 == 0) {
        EXPECT_EQ(Request(IOCTL_VYRAIM_REMOVE_DRIVER_KEY, {}), STATUS_SUCCESS);
        EXPECT_EQ(Request(IOCTL_VYRAIM_SET_DRIVER_KEY, {kKey.begin(), kKey.end()}), STATUS_SUCCESS);
      }
    }
    Request(IOCTL_VYRAIM_SET_DEBUG_FLAGS, Le32(0));
  }

  // Distinct tunnelled SYNs on eth0 from source ports of the filler's own,
  // to servers of its own, each a new connection (the source address stays
  // the adapter's: the packet path takes it for the adapter's address); now
  // and then data on one made earlier, which only looks it up. Filler 0 moves
  // the clock so that the timer ages closed records (5 s) and, once,
  // unanswered ones (30 s) beside the evictions.
  void Filler(int s) {
    tFilling = true;
    const Nic& nic = kNics[0];
    const auto server = [&](int i) {
      return frames::Ipv4{10, 1, static_cast<uint8_t>(s), static_cast<uint8_t>(i % 250)};
    };
    const auto port = [&](int i) { return static_cast<uint16_t>(10000 + s * kFillSyns + i); };
    for (int i = 0; i < kFillSyns && !Expired(); i++, filled_++, Progressed()) {
      SendOn(nic, Tcp(nic, nic.ip, server(i), port(i), 80, 0x02));
      if (i >= 8 && i % 4 == 0) SendOn(nic, Tcp(nic, nic.ip, server(i - 8), port(i - 8), 80, 0x18, {'d'}));
      // Once past the pending age: what the agent has not answered yet goes.
      if (s == 0 && i % 250 == 249) {
        km::ClockAdvance((i == kFillSyns - 1 ? 31 : i % 500 == 249 ? 6 : 2) * km::kTicksPerSecond);
      }
      AwaitAgent();
    }
    tFilling = false;
  }

  // The agent's view of the full table: the whole listing, never more than
  // the pool, and lookups of the latest announced handles, each found
  // record the one asked for; now and then a new table that keeps state.
  // The adapter is known by the source of the frame it sent last, the
  // application's or the agent's, so each query names either.
  void EntryRequests() {
    std::vector<uint8_t> out;
    for (int j = 0; j < kFullRequests && !Expired(); j++, requests_++) {
      // Spread over the fill, so that most rounds meet a full table.
      {
        std::unique_lock lock(progressMu_);
        const int due = j * kFillers * kFillSyns / kFullRequests;
        progress_.wait_until(lock, deadline_, [&] { return filled_.load() >= due; });
      }
      if (j % 8 == 0) {
        EXPECT_EQ(SetRows(true, j % 16 == 0), STATUS_SUCCESS);
      }
      std::vector<uint16_t> handles;
      for (const std::atomic<uint16_t>& h : recentHandles_) {
        if (h.load() != 0) handles.push_back(h.load());
      }
      for (const frames::Ipv4& address : {kNics[0].ip, kAgentIp}) {
        out.resize(20 + 28 * FILTER_POOL_SIZE);
        NTSTATUS status = RequestInto(IOCTL_VYRAIM_GET_FILTER_ENTRIES, EntryQuery(address), &out);
        if (status == STATUS_SUCCESS) {
          listings_++;
          const uint32_t listed = GetLe32(out, 12);
          EXPECT_LE(listed, static_cast<uint32_t>(FILTER_POOL_SIZE));
          mostListed_ = std::max(mostListed_.load(), listed);
        } else {
          EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "neither answered nor refused for the address";
        }
        if (handles.empty()) continue;
        out.resize(20 + 28 * handles.size());
        status = RequestInto(IOCTL_VYRAIM_GET_FILTER_ENTRIES, EntryQuery(address, handles), &out);
        if (status != STATUS_SUCCESS) {
          EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
          continue;
        }
        for (size_t k = 0; k < handles.size(); k++) {
          const size_t at = 20 + 28 * k;
          if ((GetLe32(out, at + 4) & FILTER_ENTRY_FOUND) == 0) continue;
          lookedUp_++;
          EXPECT_EQ(Be16(&out[at + 20]), handles[k]) << "a lookup answered with another record";
        }
      }
    }
  }

  // Until the agent has no more than kBacklog announcements to answer, or
  // the cap: an unanswered record holds its SYN's descriptor, and the pool
  // of those is smaller than the table.
  void AwaitAgent() {
    std::unique_lock lock(progressMu_);
    progress_.wait_until(lock, deadline_, [&] { return announced_.load() - answered_.load() < kBacklog; });
  }

  // Wakes the main thread waiting for the threads' progress.
  void Progressed() {
    { std::lock_guard lock(progressMu_); }
    progress_.notify_all();
  }
  // Until each sender and the requests have done their share before the
  // unbind, or the cap.
  void AwaitUnloadPoint() {
    std::unique_lock lock(progressMu_);
    progress_.wait_until(lock, deadline_, [&] {
      return sent_.load() >= kUnloadSenders * kSends / kBeforeUnbind && requests_.load() >= kRequests / kBeforeUnbind;
    });
  }

  // The agent's requests while the host unbinds and the plug-in unloads,
  // from before the unbinds until a few rounds after the first refusal:
  // each answered as a loaded plug-in answers it or refused as a device that
  // is gone, none answered after one was refused, and every one refused once
  // the unload has returned.
  void UnloadRequests() {
    bool refused = false;
    int roundsRefused = 0;
    for (int j = 0; j < kUnloadRequests && roundsRefused < 4 && !Expired(); j++, requests_++, Progressed()) {
      if (refused) roundsRefused++;
      if (unbound_.load() && !unloaded_.load()) duringUnload_++;
      const bool unloaded = unloaded_.load();
      const NTSTATUS table = SetRows(j % 2 == 0, j % 3 == 0);
      const NTSTATUS list = QueryEntries(IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX, kNics[static_cast<size_t>(j) % 2]);
      const NTSTATUS adapters = Request(IOCTL_VYRAIM_GET_ADAPTER_TABLE, {}, 4096);
      const NTSTATUS flags = Request(IOCTL_VYRAIM_SET_ARP_FILTER_FLAG, Le32(static_cast<uint32_t>(j % 2)));
      if (unloaded) {
        for (NTSTATUS status : {table, list, adapters, flags}) EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
      }
      for (NTSTATUS status : {table, flags}) {
        if (status == STATUS_NO_SUCH_DEVICE) {
          refused = true;
          refused_++;
        } else {
          EXPECT_FALSE(refused) << "a request served after one was refused";
          EXPECT_EQ(status, STATUS_SUCCESS);
        }
      }
    }
  }

  void Agent(size_t messages = kAgentMessages) {
    AgentWork work;
    for (size_t n = 0; n < messages && mailbox_.Take(&work); n++) {
      Answer(work, n);
      const uint8_t* f = work.frame.data();
      if (f[kIpAt + 9] == 17 && Be16(&f[kTransportAt]) == kControlPort && Le16(&f[kBodyAt + 16]) == 0) answered_++;
      Progressed();
    }
  }

  // After every thread has been joined: nothing held back, no timer routine
  // running (the clock's thread is joined), every completion run; then the
  // adapters still bound (as many as given) are whole, and a new table
  // without the keep-state option gives every record, descriptor and packet
  // back.
  void ExpectWholeAfterTheRun(size_t adapters) {
    hostsim::SetHold(false);
    hostsim::CompleteHeld();
    km::ClockUseRealTime(false);
    hostsim::Flush();

    EXPECT_EQ(globalHeld_.load(), 0) << "GlobalLock held across a hand-over";
    EXPECT_EQ(gate_.LockHeldCount(), 0) << "the adapter's Lock held across an indication";
    EXPECT_EQ(AdapterCount, adapters);
    EXPECT_EQ(SendHooksInFlight, 0);
    EXPECT_EQ(ReceiveHooksInFlight, 0);
    EXPECT_EQ(IndicationsOutstanding, 0);
    EXPECT_EQ(SendsOutstanding, 0);
    EXPECT_EQ(hostsim::GetStats().handedOver, 0u);
    for (ADAPTER* a = AdapterList; a != nullptr; a = a->Next) {
      EXPECT_FALSE(AdapterFlagSet(a, ADAPTER_UNBINDING));
      for (const std::string& fault : kit::TableFaults(a)) ADD_FAILURE() << a->MacName.Buffer << ": " << fault;
    }

    EXPECT_EQ(SetRows(false), STATUS_SUCCESS);
    hostsim::Flush();
    hostsim::SetObserver({});
    for (ADAPTER* a = AdapterList; a != nullptr; a = a->Next) {
      EXPECT_EQ(a->FilterTable.FilterList, nullptr);
      EXPECT_EQ(a->FragmentTable.FragmentList, nullptr);
      EXPECT_EQ(a->ArpProbeTable.ArpProbeList, nullptr);
      EXPECT_EQ(a->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
      for (const std::string& fault : kit::TableFaults(a)) ADD_FAILURE() << a->MacName.Buffer << ": " << fault;
    }
    for (const std::string& left : kit::PacketsLeft()) ADD_FAILURE() << left;
  }

  Clock::time_point deadline_;
  IndicationGate gate_;
  Mailbox mailbox_;
  std::atomic<int> globalHeld_{0};
  std::atomic<int> announced_{0};
  std::atomic<int> removed_{0};
  std::atomic<int> probed_{0};
  std::atomic<int> proxied_{0};
  std::atomic<int> tunnelled_{0};
  std::atomic<int> unwrapped_{0};
  std::atomic<int> reassembled_{0};
  std::atomic<int> spoofed_{0};
  std::atomic<int> forwarded_{0};
  std::atomic<int> meetings_{0};
  std::atomic<int> sent_{0};
  std::atomic<int> cycles_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> indications_{0};
  // The handles of the latest announcements (host order), for lookups.
  static constexpr size_t kRecentHandles = 64;
  std::atomic<uint16_t> recentHandles_[kRecentHandles] = {};
  std::atomic<int> evicted_{0};
  std::atomic<bool> unbound_{false};
  std::atomic<int> lateHooks_{0};
  std::atomic<int> filled_{0};
  std::atomic<uint32_t> mostListed_{0};
  std::atomic<int> lookedUp_{0};
  std::atomic<int> listings_{0};
  std::atomic<int> answered_{0};
  std::mutex progressMu_;
  std::condition_variable progress_;
  std::atomic<bool> unloaded_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> duringUnload_{0};
};

TEST_F(StressTest, TrafficTablesMessagesAgeingAndBindingsTogether) {
  Open(0x0, {BindingOf(kNics[0]), BindingOf(kNics[1])});
  ASSERT_EQ(Request(IOCTL_VYRAIM_SET_DRIVER_KEY, {kKey.begin(), kKey.end()}), STATUS_SUCCESS);
  ASSERT_EQ(Request(IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, Le32(1)), STATUS_SUCCESS);
  ASSERT_EQ(SetRows(false), STATUS_SUCCESS);
  hostsim::SetObserver([this](const hostsim::Event& e) { Observe(e); });
  km::ClockUseRealTime(true);
  deadline_ = Clock::now() + kTimeCap;

  std::thread agent([this] { Agent(); });
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; s++) threads.emplace_back([this, s] { Sender(s); });
  threads.emplace_back([this] { Indicator(); });
  threads.emplace_back([this] { Binder(); });
  threads.emplace_back([this] { Requests(); });
  for (std::thread& t : threads) t.join();
  mailbox_.Close();
  agent.join();

  ExpectWholeAfterTheRun(2);
  // The first SYN on eth0 always runs, whatever the cap cuts, and its
  // record's removal is announced by the last clear at the latest. What
  // else was reached depends on the schedule: the properties tell.
  EXPECT_GT(announced_.load(), 0);
  EXPECT_GT(removed_.load(), 0);
  RecordProperty("announced", announced_.load());
  RecordProperty("removed", removed_.load());
  RecordProperty("probes", probed_.load());
  RecordProperty("proxied", proxied_.load());
  RecordProperty("spoofed", spoofed_.load());
  RecordProperty("tunnelled", tunnelled_.load());
  RecordProperty("unwrapped", unwrapped_.load());
  RecordProperty("fragments up", reassembled_.load());
  RecordProperty("forwarded", forwarded_.load());
  RecordProperty("meetings", meetings_.load());
  RecordProperty("sender rounds", sent_.load());
  RecordProperty("bind cycles", cycles_.load());
  RecordProperty("requests", requests_.load());
  RecordProperty("indications", indications_.load());
}

// One adapter's connection table driven to full and past it, so that new
// connections evict old ones, while the agent answers, queries list and
// look records up, tables are replaced keeping state and the timer ages.
// Who keeps what alive across a release of the adapter's Lock, beyond the
// above: a record being evicted, nobody: it is on neither list while its
// removal is announced, and the new connection then takes whatever record
// is free, or none (FilterLRURemoveEntry); a listing or lookup lets go of
// the Lock only after its last record, and the adapter is kept by its
// walk's reference.
TEST_F(StressTest, FullConnectionTableEvictsWhileQueriedAgedAndReplaced) {
  Open(0x0, {BindingOf(kNics[0])});
  ASSERT_EQ(Request(IOCTL_VYRAIM_SET_DRIVER_KEY, {kKey.begin(), kKey.end()}), STATUS_SUCCESS);
  ASSERT_EQ(Request(IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, Le32(1)), STATUS_SUCCESS);
  ASSERT_EQ(SetRows(false), STATUS_SUCCESS);
  hostsim::SetRecording(false);
  hostsim::SetObserver([this](const hostsim::Event& e) { Observe(e); });
  km::ClockUseRealTime(true);
  deadline_ = Clock::now() + kFullTimeCap;

  std::thread agent([this] { Agent(static_cast<size_t>(4 * kFillers * kFillSyns)); });
  std::vector<std::thread> threads;
  for (int s = 0; s < kFillers; s++) threads.emplace_back([this, s] { Filler(s); });
  threads.emplace_back([this] { EntryRequests(); });
  for (std::thread& t : threads) t.join();
  mailbox_.Close();
  agent.join();

  ExpectWholeAfterTheRun(1);
  EXPECT_GT(announced_.load(), 0);
  // Every SYN sent: far more connections than records, so the table ran
  // full. A run the cap cut short may not have got there.
  if (filled_.load() == kFillers * kFillSyns) {
    EXPECT_GT(evicted_.load(), 0) << "the table never ran full";
  }
  RecordProperty("SYNs", filled_.load());
  RecordProperty("announced", announced_.load());
  RecordProperty("removed", removed_.load());
  RecordProperty("evicted", evicted_.load());
  RecordProperty("most listed", static_cast<int>(mostListed_.load()));
  RecordProperty("listings", listings_.load());
  RecordProperty("looked up", lookedUp_.load());
  RecordProperty("requests", requests_.load());
}

// The plug-in taken away under traffic, as the host does it: every binding
// unbound, then the driver's unload, while two senders go on sending on the
// adapters (and the agent answering what reached it) and the agent's handle
// goes on asking. Sends after the unbinds find no binding and never reach a
// hook; requests during the unload are served or refused, and after it all
// are refused; nothing is left. Since the host unbinds first, no hand-over
// can meet the unload itself; what the unload meets are hook calls and
// completions the host began before the unbinds, and requests. Who keeps
// what alive: an adapter unbound under a hook call, the call's reference;
// the plug-in's state under a hook call the host began before the unbinds,
// the host, whose unregistration returns only once the call has; the
// plug-in's state under a request, the kernel, which begins a driver's
// unload only once no dispatch of its is running and sends none after.
TEST_F(StressTest, UnloadWhileTrafficAndRequestsRun) {
  Open(0x0, {BindingOf(kNics[0]), BindingOf(kNics[1])});
  ASSERT_EQ(Request(IOCTL_VYRAIM_SET_DRIVER_KEY, {kKey.begin(), kKey.end()}), STATUS_SUCCESS);
  ASSERT_EQ(Request(IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, Le32(1)), STATUS_SUCCESS);
  ASSERT_EQ(SetRows(false), STATUS_SUCCESS);
  hostsim::SetRecording(false);
  hostsim::SetObserver([this](const hostsim::Event& e) { Observe(e); });
  deadline_ = Clock::now() + kTimeCap;

  std::thread agent([this] { Agent(); });
  std::vector<std::thread> threads;
  for (int s = 0; s < kUnloadSenders; s++) threads.emplace_back([this, s] { Sender(s); });
  threads.emplace_back([this] { UnloadRequests(); });
  AwaitUnloadPoint();
  EXPECT_TRUE(hostsim::RemoveBinding(kNics[0].name));
  EXPECT_TRUE(hostsim::RemoveBinding(kNics[1].name));
  unbound_ = true;
  Unload();
  unloaded_ = true;
  for (std::thread& t : threads) t.join();
  mailbox_.Close();
  agent.join();
  hostsim::SetHold(false);
  hostsim::CompleteHeld();
  hostsim::SetObserver({});

  EXPECT_EQ(lateHooks_.load(), 0) << "a hook called after every binding was gone";
  EXPECT_EQ(AdapterList, nullptr);
  EXPECT_EQ(AdapterRecords, 0);
  EXPECT_FALSE(hostsim::Registered());
  EXPECT_EQ(hostsim::GetStats().handedOver, 0u);
  km::UserHandle again;
  EXPECT_EQ(km::UserOpen("\\\\.\\Vyraim", &again), STATUS_OBJECT_NAME_NOT_FOUND);
  RecordProperty("sender rounds", sent_.load());
  RecordProperty("requests", requests_.load());
  RecordProperty("refused", refused_.load());
  RecordProperty("request rounds begun in the unload", duringUnload_.load());
  RecordProperty("announced", announced_.load());
}

}  // namespace
}  // namespace vyraim_test
