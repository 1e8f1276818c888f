#include "bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tap.h"

namespace live {
namespace {

// A TAP hands over at most a 64 KiB frame whatever its MTU.
constexpr size_t kMaxFrame = 65536 + 14;

// The wall clock in 100-ns units, for the pcap timestamps.
int64_t WallTime() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

void WriteFrame(int fd, std::span<const uint8_t> frame) {
  // A frame the interface cannot take now (down, no reader) is lost, as on
  // a wire.
  if (fd >= 0 && write(fd, frame.data(), frame.size()) < 0 && errno != EIO) {
    std::perror("vyraim-live: TAP write");
  }
}

}  // namespace

void Capture::Write(const hostsim::Frame& frame) {
  std::lock_guard lock(mutex_);
  writer_.Write(WallTime(), frame);
}

void Capture::Flush() {
  std::lock_guard lock(mutex_);
  writer_.Flush();
}

Bridge::~Bridge() {
  StopReaders();
  Detach();
}

bool Bridge::Open(const std::vector<AdapterTaps>& adapters, const std::string& pcapDir, std::string* error) {
  for (const AdapterTaps& taps : adapters) {
    if (adapters_.count(taps.tap) || adapters_.count(taps.wire)) {
      *error = std::string("adapter ").append(taps.tap).append(" given twice");
      return false;
    }
    auto adapter = std::make_unique<Adapter>();
    adapter->taps = taps;
    Adapter& a = *adapter;
    adapters_.emplace(taps.tap, std::move(adapter));
    a.stackFd = OpenTap(taps.tap, "", error);
    if (a.stackFd < 0) return false;
    a.wireFd = OpenTap(taps.wire, taps.wireNetns, error);
    if (a.wireFd < 0) return false;
    InterfaceAddresses addresses;
    if (!ReadAddresses(taps.tap, &addresses, error)) return false;
    a.binding = {taps.tap, addresses.mac, taps.tap, addresses.ipv4, true};
    if (pcapDir.empty()) continue;
    const std::string base = std::string(pcapDir).append("/").append(taps.tap);
    for (auto [capture, suffix] : {std::pair{&a.sent, "-sent.pcap"}, std::pair{&a.up, "-up.pcap"},
                                   std::pair{&a.wireOut, "-wire-out.pcap"}, std::pair{&a.wireIn, "-wire-in.pcap"}}) {
      *capture = std::make_unique<Capture>();
      std::string why;
      if (!(*capture)->Open(std::string(base).append(suffix), &why)) {
        *error = std::string("cannot write ").append(base).append(suffix).append(": ").append(why);
        return false;
      }
    }
  }
  return true;
}

std::vector<hostsim::BindingSetup> Bridge::Bindings() const {
  std::vector<hostsim::BindingSetup> bindings;
  for (const auto& [name, adapter] : adapters_) bindings.push_back(adapter->binding);
  return bindings;
}

bool Bridge::Start(std::string* error) {
  // Nobody reads the host's record here: kept, it would grow with every
  // frame. The frames are seen where the host holds them.
  hostsim::SetRecording(false);
  hostsim::SetViewObserver([this](const hostsim::EventView& event) { Observe(event); });
  if (adapters_.empty()) return true;
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    *error = std::string("eventfd: ").append(std::strerror(errno));
    return false;
  }
  for (auto& [name, adapter] : adapters_) {
    Adapter* a = adapter.get();
    readers_.emplace_back([this, a] { Read(a, false); });
    readers_.emplace_back([this, a] { Read(a, true); });
  }
  return true;
}

void Bridge::StopReaders() {
  if (stop_ >= 0) {
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof(one)) != sizeof(one)) std::perror("vyraim-live: eventfd");
  }
  for (std::thread& reader : readers_) reader.join();
  readers_.clear();
  if (stop_ >= 0) close(stop_);
  stop_ = -1;
}

void Bridge::Detach() {
  hostsim::SetViewObserver({});
  hostsim::SetRecording(true);
  for (auto& [name, adapter] : adapters_) {
    if (adapter->stackFd >= 0) close(adapter->stackFd);
    if (adapter->wireFd >= 0) close(adapter->wireFd);
    adapter->stackFd = adapter->wireFd = -1;
  }
  adapters_.clear();
}

void Bridge::FlushCaptures() {
  for (auto& [name, adapter] : adapters_) {
    for (Capture* capture : {adapter->sent.get(), adapter->up.get(), adapter->wireOut.get(), adapter->wireIn.get()}) {
      if (capture) capture->Flush();
    }
  }
}

void Bridge::Observe(const hostsim::EventView& event) {
  const auto it = adapters_.find(event.adapter);
  if (it == adapters_.end()) return;
  Adapter& a = *it->second;
  switch (event.kind) {
    case hostsim::EventKind::Status:
      break;
    case hostsim::EventKind::Up:
      if (a.up) a.up->Write(hostsim::Frame(event.frame.begin(), event.frame.end()));
      WriteFrame(a.stackFd, event.frame);
      break;
    case hostsim::EventKind::Wire:
    case hostsim::EventKind::Passed:
      if (a.wireOut) a.wireOut->Write(hostsim::Frame(event.frame.begin(), event.frame.end()));
      WriteFrame(a.wireFd, event.frame);
      break;
  }
}

void Bridge::Read(Adapter* adapter, bool wire) {
  const int fd = wire ? adapter->wireFd : adapter->stackFd;
  Capture* capture = wire ? adapter->wireIn.get() : adapter->sent.get();
  // Both buffers live as long as the thread: a frame costs no allocation of ours.
  std::vector<uint8_t> buffer(kMaxFrame);
  hostsim::Frame frame;
  frame.reserve(kMaxFrame);
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("vyraim-live: poll");
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      std::fprintf(stderr, "vyraim-live: %s: the TAP failed\n", wire ? adapter->taps.wire.c_str() : adapter->taps.tap.c_str());
      return;
    }
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      std::perror("vyraim-live: TAP read");
      return;
    }
    if (static_cast<size_t>(got) < 14) continue;  // not an Ethernet frame
    frame.assign(buffer.data(), buffer.data() + got);
    if (capture) capture->Write(frame);
    if (!wire) {
      hostsim::Send(adapter->taps.tap, frame);
      continue;
    }
    // The host hands a received frame that the hook passes to the local stack.
    const hostsim::SendResult result = hostsim::Receive(adapter->taps.tap, frame);
    if (!result.consumed) WriteFrame(adapter->stackFd, frame);
  }
}

}  // namespace live
