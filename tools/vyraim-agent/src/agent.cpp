#include "agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "filter_table.h"
#include "messages.h"
#include "netns.h"
#include "records.h"
#include "tunnel.h"
#include "vyraim/control.h"
#include "vyraim/ctl_client.h"
#include "vyraim/ctl_requests.h"

namespace vyagent {
namespace {

// An upstream connect that has not finished by then is given up, and the
// application's connection reset: its SYN is held until the agent answers.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A ping whose reply has not come by then is forgotten.
constexpr auto kPingTimeout = std::chrono::seconds(10);
// What one side of a relay may hold before the agent stops reading the
// other side.
constexpr size_t kRelayBuffer = 256 * 1024;
constexpr size_t kDatagramMax = 65535;

using Clock = std::chrono::steady_clock;

// One line per thing the agent did, flushed at once so that a test reading
// the output sees it in time.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("agent: ", stdout);
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(args);
}

void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("vyraim-agent: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

sockaddr_in SocketAddress(Address address, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

const char* Text(Address address) {
  // Rotating slots: one line names a few addresses at most.
  static thread_local std::array<std::array<char, 16>, 4> slots;
  static thread_local size_t next = 0;
  next = (next + 1) % slots.size();
  slots[next] = AddressText(address);
  return slots[next].data();
}

// Makes a socket bound to Address:Port in the agent's own namespace.
int BoundSocket(int type, Address address, uint16_t port, std::string* error) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ").append(std::strerror(errno));
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = SocketAddress(address, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    *error = std::string("cannot bind ").append(Text(address)).append(":").append(std::to_string(port));
    error->append(": ").append(std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// One TCP connection relayed between the application's side (accepted on
// FilterPort) and the upstream side (made in the tunnel namespace). Each
// side has the bytes waiting to be written to it; a side whose peer has
// finished sending is shut down for writing once its bytes are out, so
// that half-closes pass through as they are.
struct Relay {
  struct Side {
    int fd = -1;
    std::vector<uint8_t> pending;  // to be written to this side
    size_t written = 0;
    bool readDone = false;   // this side sent its FIN
    bool writeShut = false;  // the FIN was passed on to this side
  };
  Side sides[2];  // 0: application, 1: upstream
  uint16_t handle = 0;
  bool closed = false;
};

struct UpstreamConnect {
  int fd = -1;
  Record record;
  Clock::time_point started;
  bool connected = false;
  // A reused record's connection, already accepted: it waits unread for
  // the upstream, and no answer goes to the plug-in.
  int application = -1;
};

struct UdpFlow {
  int fd = -1;  // connected to the destination, in the tunnel namespace
  Record record;
  bool used = false;
};

struct PendingPing {
  Address application = 0;
  Clock::time_point sent;
};

class Agent {
 public:
  explicit Agent(const Options& options) : options_(options) {}
  ~Agent();
  bool Start();
  int Run();

 private:
  using Handler = std::function<void(uint32_t events)>;

  bool ReadKey();
  // True when the request reached the device and succeeded; otherwise says
  // why on standard error.
  bool Done(const vyraimctl::Outcome& outcome, const char* what);
  bool FindAddress();
  bool OpenSockets();
  void Watch(int fd, uint32_t events, Handler handler);
  void Rewatch(int fd, uint32_t events);
  void Forget(int fd);

  void Send(const Message& message);
  void OnControlDatagram(int fd);
  void OnMessage(const Message& message);
  void OnTcpAnnounced(const Record& record);
  bool ConnectUpstream(const Record& record, int application, std::string* error);
  void OnUpstreamConnected(uint16_t handle);
  void FailUpstream(uint16_t handle, const std::string& why);
  void AnswerReset(const Record& record, const char* why);
  void OnUdpAnnounced(const Record& record);
  void OnRemoved(const Message& message);
  void OnAccept();
  void StartRelay(int application, int upstream, const Record& record, bool reconnected);
  void OnFilterDatagram();
  void OnUpstreamDatagram(uint16_t handle);
  void OnTunnelDatagram();
  void OnIcmpReply();
  void OnProbe(const Message& message);
  void OnTick();

  void Pump(const std::shared_ptr<Relay>& relay);
  void CloseRelay(const std::shared_ptr<Relay>& relay, bool abort);
  void CloseUpstream(uint16_t handle);
  void CloseFlow(uint16_t handle);

  Options options_;
  Table table_;
  DriverKey key_{};
  bool keySet_ = false;
  Address address_ = 0;
  vyraimctl::Client ctl_;
  NetnsSockets tunnel_;
  RecordTable records_;

  int epoll_ = -1;
  int signals_ = -1;
  int timer_ = -1;
  int control_ = -1;    // UDP ControlPort
  int filterUdp_ = -1;  // UDP FilterPort
  int filterTcp_ = -1;  // TCP FilterPort, listening
  int tunnelUdp_ = -1;  // UDP TunnelPort
  int icmp_ = -1;       // raw ICMP, in the tunnel namespace
  bool stopping_ = false;

  // Every descriptor the agent holds has a handler, whether or not the
  // loop watches it at the moment.
  std::unordered_map<int, Handler> handlers_;
  std::set<int> watched_;
  std::map<uint16_t, UpstreamConnect> upstreams_;  // by handle, until accepted
  std::map<uint16_t, UdpFlow> flows_;              // by handle
  std::set<std::shared_ptr<Relay>> relays_;
  std::map<std::pair<Address, uint32_t>, PendingPing> pings_;  // by destination, id and sequence
  std::vector<uint8_t> datagram_ = std::vector<uint8_t>(kDatagramMax);
};

Agent::~Agent() {
  // An agent that fails after setting its key still gives it back.
  if (keySet_ && ctl_.Connected()) vyraimctl::RemoveKey(ctl_);
  for (auto& [fd, handler] : handlers_) {
    if (fd != signals_) close(fd);
  }
  if (signals_ >= 0) close(signals_);
  if (epoll_ >= 0) close(epoll_);
}

bool Agent::Done(const vyraimctl::Outcome& outcome, const char* what) {
  if (outcome.Ok()) return true;
  if (!outcome.reached) {
    Complain("%s: %s", what, outcome.error.c_str());
  } else {
    Complain("%s: %s%s%s", what, vyraimctl::StatusText(outcome.status).c_str(), outcome.error.empty() ? "" : ": ",
             outcome.error.c_str());
  }
  return false;
}

bool Agent::ReadKey() {
  // The key marks every control message both ways; anyone who knows it can
  // speak for the agent, so it comes from the kernel's generator and never
  // appears in the output.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, key_.data(), key_.size());
  close(fd);
  return n == static_cast<ssize_t>(key_.size());
}

bool Agent::FindAddress() {
  if (options_.address) {
    address_ = *options_.address;
    return true;
  }
  // The client's address is the plug-in's adapter's: the bridge gives each
  // adapter its TAP's address.
  std::vector<vyraimctl::AdapterInfo> adapters;
  if (!Done(vyraimctl::GetAdapters(ctl_, &adapters), "adapter table")) return false;
  for (const vyraimctl::AdapterInfo& adapter : adapters) {
    const Address address = static_cast<Address>(adapter.ip[0]) << 24 | static_cast<Address>(adapter.ip[1]) << 16 |
                            static_cast<Address>(adapter.ip[2]) << 8 | adapter.ip[3];
    if (address != 0) {
      address_ = address;
      return true;
    }
  }
  Complain("no adapter of the plug-in has an address yet; give --address");
  return false;
}

bool Agent::Start() {
  // The stop signals arrive through a descriptor of the loop; blocked
  // before any thread exists, so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (signals_ < 0 || epoll_ < 0) {
    Complain("cannot set up the loop: %s", std::strerror(errno));
    return false;
  }
  Watch(signals_, EPOLLIN, [this](uint32_t) { stopping_ = true; });

  std::ifstream file(options_.tableFile);
  if (!file) {
    Complain("cannot read %s", options_.tableFile.c_str());
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  std::string error;
  if (!ParseTableText(text.str(), &table_, &error)) {
    Complain("%s: %s", options_.tableFile.c_str(), error.c_str());
    return false;
  }
  if (!tunnel_.Open(options_.tunnelNetns, &error)) {
    Complain("tunnel namespace %s: %s", options_.tunnelNetns.c_str(), error.c_str());
    return false;
  }
  if (!ctl_.Connect(vyraimctl::SocketPath(options_.runDirectory), &error)) {
    Complain("%s", error.c_str());
    return false;
  }
  // A bridge that stops answering must not keep the agent from stopping.
  ctl_.SetTimeout(5000);
  if (!ReadKey()) {
    Complain("cannot read a key from /dev/urandom");
    return false;
  }
  const vyraimctl::Outcome set = vyraimctl::SetKey(ctl_, key_);
  if (set.reached && set.status == vyraimctl::kStatusSharingViolation) {
    Complain("another agent holds the plug-in's key");
    return false;
  }
  if (!Done(set, "set key")) return false;
  keySet_ = true;
  if (!FindAddress()) return false;
  // The sockets listen before the table is pushed: from that moment on the
  // plug-in sends connections and messages to them.
  if (!OpenSockets()) return false;
  if (!Done(vyraimctl::SetTable(ctl_, table_.request), "set table")) return false;
  Send(Heartbeat(key_));
  Say("ready (client %s, agent %s, filter port %u, control port %u, tunnel port %u)", Text(address_),
      Text(table_.agentAddress), table_.filterPort, table_.controlPort, table_.tunnelPort);
  return true;
}

bool Agent::OpenSockets() {
  std::string error;
  control_ = BoundSocket(SOCK_DGRAM, address_, table_.controlPort, &error);
  if (control_ >= 0) filterUdp_ = BoundSocket(SOCK_DGRAM, address_, table_.filterPort, &error);
  if (filterUdp_ >= 0) filterTcp_ = BoundSocket(SOCK_STREAM, address_, table_.filterPort, &error);
  if (filterTcp_ >= 0 && table_.tunnelPort != 0) tunnelUdp_ = BoundSocket(SOCK_DGRAM, address_, table_.tunnelPort, &error);
  if (control_ < 0 || filterUdp_ < 0 || filterTcp_ < 0 || (table_.tunnelPort != 0 && tunnelUdp_ < 0)) {
    Complain("%s", error.c_str());
    for (int fd : {control_, filterUdp_, filterTcp_, tunnelUdp_}) {
      if (fd >= 0) close(fd);
    }
    control_ = filterUdp_ = filterTcp_ = tunnelUdp_ = -1;
    return false;
  }
  if (listen(filterTcp_, 128) != 0) {
    Complain("listen: %s", std::strerror(errno));
    return false;
  }
  Watch(control_, EPOLLIN, [this](uint32_t) { OnControlDatagram(control_); });
  Watch(filterUdp_, EPOLLIN, [this](uint32_t) { OnFilterDatagram(); });
  Watch(filterTcp_, EPOLLIN, [this](uint32_t) { OnAccept(); });
  if (tunnelUdp_ >= 0) {
    icmp_ = tunnel_.Socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (icmp_ < 0) {
      Complain("raw ICMP socket in %s: %s", options_.tunnelNetns.c_str(), std::strerror(errno));
      return false;
    }
    Watch(tunnelUdp_, EPOLLIN, [this](uint32_t) { OnTunnelDatagram(); });
    Watch(icmp_, EPOLLIN, [this](uint32_t) { OnIcmpReply(); });
  }
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  const itimerspec second = {{1, 0}, {1, 0}};
  timerfd_settime(timer_, 0, &second, nullptr);
  Watch(timer_, EPOLLIN, [this](uint32_t) {
    uint64_t ticks = 0;
    if (read(timer_, &ticks, sizeof ticks) == sizeof ticks) OnTick();
  });
  return true;
}

void Agent::Watch(int fd, uint32_t events, Handler handler) {
  handlers_[fd] = std::move(handler);
  Rewatch(fd, events);
}

void Agent::Rewatch(int fd, uint32_t events) {
  // A descriptor that wants nothing leaves the set: epoll reports a hang-up
  // whatever is asked for, and a finished side would wake the loop for ever.
  const bool watched = watched_.count(fd) != 0;
  epoll_event event = {};
  event.events = events;
  event.data.fd = fd;
  if (events == 0) {
    if (watched) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(fd);
  } else {
    epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    watched_.insert(fd);
  }
}

void Agent::Forget(int fd) {
  Rewatch(fd, 0);
  handlers_.erase(fd);
  close(fd);
}

int Agent::Run() {
  epoll_event events[64];
  while (!stopping_) {
    const int n = epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Complain("epoll_wait: %s", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n && !stopping_; i++) {
      // A handler may close descriptors that later events of this batch
      // name; those events find no handler and are skipped.
      const auto it = handlers_.find(events[i].data.fd);
      if (it == handlers_.end()) continue;
      Handler handler = it->second;
      handler(events[i].events);
    }
  }
  // A clean stop: the relays and flows are closed with the sockets, and
  // the key is given back so that the next agent can set its own.
  Say("stopping");
  if (keySet_ && Done(vyraimctl::RemoveKey(ctl_), "remove key")) keySet_ = false;
  return 0;
}

// ---------------------------------------------------------------------------
// Control messages
// ---------------------------------------------------------------------------

void Agent::Send(const Message& message) {
  // From the ControlPort socket to the agent's address: the datagram goes
  // out through the plug-in's send hook, which takes it by its key and
  // drops it there.
  const MessageBytes bytes = Encode(message);
  const sockaddr_in to = SocketAddress(table_.agentAddress, table_.controlPort);
  if (sendto(control_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    Complain("control message type %u not sent: %s", message.type, std::strerror(errno));
  }
}

void Agent::OnControlDatagram(int fd) {
  for (;;) {
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return;
    // Only the plug-in speaks from the agent's address and ControlPort, and
    // only with the key.
    if (ntohl(from.sin_addr.s_addr) != table_.agentAddress || ntohs(from.sin_port) != table_.controlPort) continue;
    const std::optional<Message> message = Decode(datagram_.data(), static_cast<size_t>(n));
    if (!message || !SameKey(message->key, key_)) continue;
    OnMessage(*message);
  }
}

void Agent::OnMessage(const Message& message) {
  switch (message.type) {
    case CONTROL_NEW_ENTRY: {
      const Record& record = records_.Announce(message);
      if (record.protocol == IPPROTO_TCP) {
        OnTcpAnnounced(record);
      } else if (record.protocol == IPPROTO_UDP) {
        OnUdpAnnounced(record);
      }
      break;
    }
    case CONTROL_ENTRY_REMOVED:
      OnRemoved(message);
      break;
    case CONTROL_ARP_PROBE:
      OnProbe(message);
      break;
    default:
      // Type changes of a connection's TOS byte and anything newer: nothing
      // for this agent to do.
      break;
  }
}

void Agent::AnswerReset(const Record& record, const char* why) {
  Send(PortReset(key_, record));
  Say("reset %s:%u%s", Text(record.dstAddress), record.dstPort, why);
}

void Agent::OnTcpAnnounced(const Record& record) {
  // A connection announced again (the same handle) starts over.
  CloseUpstream(record.handle);
  if (options_.resetPorts.count(record.dstPort)) {
    AnswerReset(record, "");
    return;
  }
  // The plug-in holds the application's SYN until the answer: the answer
  // waits for the upstream connection, so that a destination that refuses
  // is refused to the application too.
  std::string error;
  if (!ConnectUpstream(record, -1, &error)) AnswerReset(record, std::string(" (").append(error).append(")").c_str());
}

bool Agent::ConnectUpstream(const Record& record, int application, std::string* error) {
  const int fd = tunnel_.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Complain("upstream socket: %s", std::strerror(errno));
    *error = "no upstream socket";
    return false;
  }
  const sockaddr_in to = SocketAddress(record.dstAddress, record.dstPort);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  UpstreamConnect& upstream = upstreams_[record.handle];
  upstream.fd = fd;
  upstream.record = record;
  upstream.started = Clock::now();
  upstream.connected = false;
  upstream.application = application;
  const uint16_t handle = record.handle;
  Watch(fd, EPOLLOUT, [this, handle](uint32_t) { OnUpstreamConnected(handle); });
  return true;
}

// Resets a connection rather than ending it as if all had gone well.
void ResetAndClose(int fd) {
  const linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

void Agent::FailUpstream(uint16_t handle, const std::string& why) {
  const auto it = upstreams_.find(handle);
  if (it == upstreams_.end()) return;
  const Record record = it->second.record;
  const int application = it->second.application;
  it->second.application = -1;
  CloseUpstream(handle);
  if (application < 0) {
    AnswerReset(record, why.c_str());
    return;
  }
  // The plug-in let the reused connection through long ago: the refusal
  // reaches the application as the reset of its accepted connection.
  ResetAndClose(application);
  Say("tcp handle %u reset%s", handle, why.c_str());
}

void Agent::OnUpstreamConnected(uint16_t handle) {
  const auto it = upstreams_.find(handle);
  if (it == upstreams_.end() || it->second.connected) return;
  UpstreamConnect& upstream = it->second;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(upstream.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    FailUpstream(handle, std::string(" (").append(std::strerror(error)).append(")"));
    return;
  }
  if (upstream.application >= 0) {
    const int application = upstream.application;
    const int fd = upstream.fd;
    const Record record = upstream.record;
    upstreams_.erase(it);
    StartRelay(application, fd, record, true);
    return;
  }
  // Connected: stop watching until the application's side arrives, and let
  // the plug-in release the SYN.
  upstream.connected = true;
  Rewatch(upstream.fd, 0);
  Send(PortMatched(key_, upstream.record));
}

void Agent::OnUdpAnnounced(const Record& record) {
  CloseFlow(record.handle);
  const int fd = tunnel_.Socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const sockaddr_in to = SocketAddress(record.dstAddress, record.dstPort);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    Complain("upstream udp socket to %s:%u: %s", Text(record.dstAddress), record.dstPort, std::strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  UdpFlow& flow = flows_[record.handle];
  flow.fd = fd;
  flow.record = record;
  flow.used = false;
  const uint16_t handle = record.handle;
  Watch(fd, EPOLLIN, [this, handle](uint32_t) { OnUpstreamDatagram(handle); });
  Send(PortMatched(key_, record));
}

void Agent::OnRemoved(const Message& message) {
  const std::optional<Record> record = records_.Remove(message);
  if (!record) return;
  // A relay already running ends by itself; what waited for the record
  // goes with it.
  if (record->protocol == IPPROTO_TCP) CloseUpstream(record->handle);
  if (record->protocol == IPPROTO_UDP) CloseFlow(record->handle);
}

void Agent::OnProbe(const Message& message) {
  // The plug-in asks before it answers an ARP request for an on-link
  // address in its place. The agent lets it spoof the reply for addresses
  // the table tunnels (the agent will carry their traffic) and lets the
  // request go out for any other.
  const Address target = message.addrB;
  if (TunnelsOnLink(table_.request, target)) {
    Send(ProbeAnswer(key_, target, ARP_PROBE_SPOOF));
    Say("arp probe %s spoofed", Text(target));
  } else {
    Send(ProbeAnswer(key_, target, ARP_PROBE_FORWARD));
    Say("arp probe %s forwarded", Text(target));
  }
}

// ---------------------------------------------------------------------------
// TCP
// ---------------------------------------------------------------------------

void Agent::CloseUpstream(uint16_t handle) {
  const auto it = upstreams_.find(handle);
  if (it == upstreams_.end()) return;
  Forget(it->second.fd);
  if (it->second.application >= 0) ResetAndClose(it->second.application);
  upstreams_.erase(it);
}

void Agent::OnAccept() {
  for (;;) {
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    const int fd = accept4(filterTcp_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The plug-in presents every redirected connection as coming from the
    // agent's address and the connection's handle.
    const uint16_t handle = ntohs(from.sin_port);
    const auto it = upstreams_.find(handle);
    const Upstream upstream = it == upstreams_.end()  ? Upstream::kNone
                              : it->second.connected ? Upstream::kReady
                                                     : Upstream::kConnecting;
    const Arrival arrival = ntohl(from.sin_addr.s_addr) == table_.agentAddress ? ArrivalOf(records_, handle, upstream)
                                                                                : Arrival::kRefuse;
    if (arrival == Arrival::kRefuse) {
      Say("tcp from %s:%u refused (no record ready for it)", Text(ntohl(from.sin_addr.s_addr)), handle);
      close(fd);
      continue;
    }
    if (arrival == Arrival::kReconnect) {
      // The record's first upstream is gone: make another for the
      // application's new connection on it.
      const Record record = *records_.Find(IPPROTO_TCP, handle);
      std::string error;
      if (!ConnectUpstream(record, fd, &error)) {
        ResetAndClose(fd);
        Say("tcp handle %u reset (%s)", handle, error.c_str());
      }
      continue;
    }
    const int upstreamFd = it->second.fd;
    const Record record = it->second.record;
    // The upstream socket now belongs to the relay.
    handlers_.erase(upstreamFd);
    upstreams_.erase(it);
    StartRelay(fd, upstreamFd, record, false);
  }
}

void Agent::StartRelay(int application, int upstream, const Record& record, bool reconnected) {
  const uint16_t handle = record.handle;
  auto relay = std::make_shared<Relay>();
  relay->handle = handle;
  relay->sides[0].fd = application;
  relay->sides[1].fd = upstream;
  Say("tcp %s:%u -> %s:%u (record handle %u%s)", Text(table_.agentAddress), handle, Text(record.dstAddress),
      record.dstPort, handle, reconnected ? ", reconnected" : "");
  std::weak_ptr<Relay> weak = relay;
  auto pump = [this, weak](uint32_t events) {
    std::shared_ptr<Relay> r = weak.lock();
    if (!r) return;
    if (events & EPOLLERR) {
      CloseRelay(r, true);
      return;
    }
    Pump(r);
  };
  Watch(relay->sides[0].fd, EPOLLIN, pump);
  handlers_[relay->sides[1].fd] = pump;
  relays_.insert(relay);
  Pump(relay);
}

void Agent::Pump(const std::shared_ptr<Relay>& relay) {
  for (int i = 0; i < 2 && !relay->closed; i++) {
    Relay::Side& from = relay->sides[i];
    Relay::Side& to = relay->sides[1 - i];
    // Read while the other side's backlog has room.
    while (!from.readDone && to.pending.size() - to.written < kRelayBuffer) {
      const ssize_t n = recv(from.fd, datagram_.data(), datagram_.size(), 0);
      if (n > 0) {
        to.pending.insert(to.pending.end(), datagram_.data(), datagram_.data() + n);
        continue;
      }
      if (n == 0) {
        from.readDone = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        CloseRelay(relay, true);
        return;
      }
      break;
    }
  }
  for (int i = 0; i < 2 && !relay->closed; i++) {
    Relay::Side& side = relay->sides[i];
    while (side.written < side.pending.size()) {
      const ssize_t n = send(side.fd, side.pending.data() + side.written, side.pending.size() - side.written, MSG_NOSIGNAL);
      if (n > 0) {
        side.written += static_cast<size_t>(n);
        continue;
      }
      // A slow reader: drop what is written so that the backlog, not the
      // whole transfer, is what stays in memory.
      if (side.written >= kRelayBuffer) {
        side.pending.erase(side.pending.begin(), side.pending.begin() + static_cast<std::ptrdiff_t>(side.written));
        side.written = 0;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        CloseRelay(relay, true);
        return;
      }
      break;
    }
    if (side.written == side.pending.size()) {
      side.pending.clear();
      side.written = 0;
      // The peer's FIN goes on once everything before it has.
      if (relay->sides[1 - i].readDone && !side.writeShut) {
        shutdown(side.fd, SHUT_WR);
        side.writeShut = true;
      }
    }
  }
  if (relay->closed) return;
  if (relay->sides[0].writeShut && relay->sides[1].writeShut) {
    CloseRelay(relay, false);
    return;
  }
  for (int i = 0; i < 2; i++) {
    const Relay::Side& side = relay->sides[i];
    const Relay::Side& other = relay->sides[1 - i];
    uint32_t events = 0;
    if (!side.readDone && other.pending.size() - other.written < kRelayBuffer) events |= EPOLLIN;
    if (side.written < side.pending.size()) events |= EPOLLOUT;
    Rewatch(side.fd, events);
  }
}

void Agent::CloseRelay(const std::shared_ptr<Relay>& relay, bool abort) {
  if (relay->closed) return;
  relay->closed = true;
  for (Relay::Side& side : relay->sides) {
    if (abort) {
      // A failure on one side resets the other rather than ending it as if
      // all had gone well.
      const linger reset = {1, 0};
      setsockopt(side.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    Forget(side.fd);
  }
  Say("tcp handle %u closed%s", relay->handle, abort ? " (aborted)" : "");
  relays_.erase(relay);
}

// ---------------------------------------------------------------------------
// UDP
// ---------------------------------------------------------------------------

void Agent::CloseFlow(uint16_t handle) {
  const auto it = flows_.find(handle);
  if (it == flows_.end()) return;
  Forget(it->second.fd);
  flows_.erase(it);
}

void Agent::OnFilterDatagram() {
  for (;;) {
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        recvfrom(filterUdp_, datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return;
    if (ntohl(from.sin_addr.s_addr) != table_.agentAddress) continue;
    const uint16_t port = ntohs(from.sin_port);
    // The plug-in sends the messages about UDP records to FilterPort, on
    // the same socket as the datagrams, so that a record's announcement is
    // read before its first datagram. Handles never take the value of
    // ControlPort.
    if (port == table_.controlPort) {
      const std::optional<Message> message = Decode(datagram_.data(), static_cast<size_t>(n));
      if (message && SameKey(message->key, key_)) OnMessage(*message);
      continue;
    }
    const auto it = flows_.find(port);
    if (it == flows_.end()) {
      Say("udp from %s:%u dropped (no record for it)", Text(table_.agentAddress), port);
      continue;
    }
    UdpFlow& flow = it->second;
    if (!flow.used) {
      flow.used = true;
      Say("udp %s:%u -> %s:%u (record handle %u)", Text(table_.agentAddress), port, Text(flow.record.dstAddress),
          flow.record.dstPort, port);
    }
    if (send(flow.fd, datagram_.data(), static_cast<size_t>(n), 0) < 0) {
      Complain("udp to %s:%u: %s", Text(flow.record.dstAddress), flow.record.dstPort, std::strerror(errno));
    }
  }
}

void Agent::OnUpstreamDatagram(uint16_t handle) {
  const auto it = flows_.find(handle);
  if (it == flows_.end()) return;
  for (;;) {
    const ssize_t n = recv(it->second.fd, datagram_.data(), datagram_.size(), 0);
    if (n < 0) return;
    // Back from FilterPort to the handle: the plug-in turns it into the
    // destination's answer to the application.
    const sockaddr_in to = SocketAddress(table_.agentAddress, handle);
    sendto(filterUdp_, datagram_.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// ---------------------------------------------------------------------------
// ICMP through the tunnel
// ---------------------------------------------------------------------------

void Agent::OnTunnelDatagram() {
  for (;;) {
    sockaddr_in from = {};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        recvfrom(tunnelUdp_, datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return;
    if (ntohl(from.sin_addr.s_addr) != table_.agentAddress || ntohs(from.sin_port) != table_.tunnelPort) continue;
    std::string why;
    const std::optional<EchoRequest> echo = UnwrapEchoRequest(datagram_.data(), static_cast<size_t>(n), &why);
    if (!echo) {
      Say("tunnel datagram dropped (%s)", why.c_str());
      continue;
    }
    // The raw socket's kernel writes the tunnel side's own IPv4 header; the
    // reply is matched back by destination, identifier and sequence.
    const sockaddr_in to = SocketAddress(echo->destination, 0);
    if (sendto(icmp_, echo->icmp.data(), echo->icmp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      Complain("ping %s: %s", Text(echo->destination), std::strerror(errno));
      continue;
    }
    pings_[{echo->destination, uint32_t{echo->id} << 16 | echo->sequence}] = {echo->source, Clock::now()};
    Say("ping %s wrapped", Text(echo->destination));
  }
}

void Agent::OnIcmpReply() {
  for (;;) {
    const ssize_t n = recv(icmp_, datagram_.data(), datagram_.size(), 0);
    if (n < 0) return;
    const std::optional<EchoReply> reply = ReadEchoReply(datagram_.data(), static_cast<size_t>(n));
    if (!reply) continue;
    const auto it = pings_.find({reply->source, uint32_t{reply->id} << 16 | reply->sequence});
    if (it == pings_.end()) continue;
    const std::vector<uint8_t> wrapped = WrapReply(datagram_.data(), static_cast<size_t>(n), it->second.application);
    pings_.erase(it);
    if (wrapped.empty()) continue;
    const sockaddr_in to = SocketAddress(table_.agentAddress, table_.tunnelPort);
    sendto(tunnelUdp_, wrapped.data(), wrapped.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// ---------------------------------------------------------------------------
// Once a second
// ---------------------------------------------------------------------------

void Agent::OnTick() {
  // Without a heartbeat for 40 seconds the plug-in stops tunnelling.
  Send(Heartbeat(key_));
  const Clock::time_point now = Clock::now();
  std::vector<Record> late;
  for (const auto& [handle, upstream] : upstreams_) {
    if (!upstream.connected && now - upstream.started > kConnectTimeout) late.push_back(upstream.record);
  }
  for (const Record& record : late) FailUpstream(record.handle, " (upstream connect timed out)");
  for (auto it = pings_.begin(); it != pings_.end();) {
    it = now - it->second.sent > kPingTimeout ? pings_.erase(it) : std::next(it);
  }
}

}  // namespace

int RunAgent(const Options& options) {
  Agent agent(options);
  if (!agent.Start()) return 1;
  return agent.Run();
}

}  // namespace vyagent
