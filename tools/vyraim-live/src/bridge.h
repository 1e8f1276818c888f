// The plug-in's adapters on real TAP devices: a reader thread per TAP
// feeding the host's send and receive, and the host's observer writing what
// the plug-in hands up or out back into the TAPs, with pcap files of the
// four directions.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/sim.h"
#include "pcap_files.h"

namespace live {

struct AdapterTaps {
  std::string tap;        // the stack's TAP, the plug-in adapter's name
  std::string wire;       // the wire's TAP
  std::string wireNetns;  // its namespace, empty for ours
};

// One pcap file written from several threads.
class Capture {
 public:
  bool Open(const std::string& path, std::string* error) { return writer_.Open(path, error); }
  void Write(const hostsim::Frame& frame);
  void Flush();

 private:
  std::mutex mutex_;
  sim::PcapWriter writer_;
};

class Bridge {
 public:
  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  // Opens each adapter's TAPs (and pcap files, with a directory) and reads
  // the stack TAP's addresses; false with *Error said.
  bool Open(const std::vector<AdapterTaps>& adapters, const std::string& pcapDir, std::string* error);
  // The host's bindings for the adapters, to add before the plug-in loads.
  std::vector<hostsim::BindingSetup> Bindings() const;
  // Installs the host's observer and starts the reader threads.
  bool Start(std::string* error);
  // Stops and joins the readers; the observer stays until Detach.
  void StopReaders();
  // Removes the observer and closes the TAPs and the pcap files.
  void Detach();
  void FlushCaptures();

 private:
  struct Adapter {
    AdapterTaps taps;
    hostsim::BindingSetup binding;
    int stackFd = -1;
    int wireFd = -1;
    std::unique_ptr<Capture> sent, up, wireOut, wireIn;
  };

  void Observe(const hostsim::EventView& event);
  void Read(Adapter* adapter, bool wire);

  std::map<std::string, std::unique_ptr<Adapter>, std::less<>> adapters_;
  int stop_ = -1;
  std::vector<std::thread> readers_;
};

}  // namespace live
