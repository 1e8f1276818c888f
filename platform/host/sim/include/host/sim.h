// The simulated packet-hook host, driving side: what tests and tools use to
// give the host its bindings and filters, raise status events, send and
// receive frames through a plug-in's hooks, and see what the plug-in handed
// back. A plug-in never includes this header; it meets the host only
// through "\Device\ZEL", the function table and its own hooks.
//
// Every function may be called from any thread, except Install, Uninstall
// and Reset, which need the host to be idle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/qz.h"

namespace hostsim {

using Mac = std::array<uint8_t, 6>;
using Frame = std::vector<uint8_t>;

// Frees every packet, buffer and block the host still holds, forgets the
// bindings, filters, registration, records and fault switches. Call before
// km::Reset.
void Reset();
// Creates the host's driver and "\Device\ZEL" (after km::Reset).
void Install();
// Removes "\Device\ZEL": the host is absent.
void Uninstall();

// How the host answers the registration request.
enum class Reply {
  Good,    // a "WDGE" host block
  NoBlock, // completes without writing a host block
  BadTag,  // a host block that does not begin with "WDGE"
};
void SetReply(Reply reply);

// Registration as the host sees it.
bool Registered();
bool Attached();
bool Disabled();

// Filters that ListFilter reports (1 at first).
void SetFilterCount(unsigned count);

// After letting After calls through, the next Count calls of Slot fail with
// Status, uncalled.
void FailSlot(QZ_SLOT slot, QZ_STATUS status, unsigned count = 1, unsigned after = 0);
// Asked at every call of a registered plug-in that the FailSlot switches let
// through, on the calling thread and without the host's lock: false fails
// the call uncalled with *Status. An empty function removes it; Reset too.
void SetSlotGate(std::function<bool(QZ_SLOT slot, QZ_STATUS* status)> gate);

// ---------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------
struct BindingSetup {
  std::string adapter;        // the driving side's name for it ("eth0")
  Mac mac{};
  std::string name;           // what QzZelGetMacNameEx reports
  std::vector<uint32_t> ips;  // IPv4 addresses, network order
  bool connected = true;
};
// Adds a binding; once a plug-in is attached the host raises QZ_STATUS_BIND.
// Returns none when the adapter name is in use.
QZ_BINDING AddBinding(const BindingSetup& binding);
// Raises QZ_STATUS_UNBIND (when attached) and forgets the binding. False for
// an unknown adapter.
bool RemoveBinding(std::string_view adapter);
QZ_BINDING FindBinding(std::string_view adapter);
std::vector<std::string> Bindings();
// Changes the address list; with raise, QZ_STATUS_ADDRESS_CHANGE follows.
bool SetAddresses(std::string_view adapter, const std::vector<uint32_t>& ips, bool raise = true);
bool SetMediaConnected(std::string_view adapter, bool connected);
// Each GetNetworkAddr on the adapter reports Bytes more than the one before
// needed, so that a plug-in's buffer never fits (0: off).
bool SetAddressGrowth(std::string_view adapter, uint32_t bytes);
// Raises any status event through the status hook (when attached).
bool RaiseStatus(std::string_view adapter, ULONG code);
// Passes a reply to the plug-in's request-replied hook.
bool ReplyRequest(std::string_view adapter, ULONG oid, const std::vector<uint8_t>& information,
                  LONG status);

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------
struct SendResult {
  bool called = false;    // the send hook ran (a plug-in is attached)
  QZ_STATUS status = 0;   // what it answered
  bool consumed = false;  // QZ_STATUS_PACKET_CONSUMED
};
// The local stack sends Frame (at least 14 bytes) on the adapter: the hook
// gets its first 14 bytes as the header buffer and the rest as a packet whose
// buffers have the byte counts of Split (the rest in a last buffer; zero
// counts make empty buffers). A frame that passes goes out on the wire.
SendResult Send(std::string_view adapter, const Frame& frame, const std::vector<size_t>& split = {});
// A frame the local stack holds ready to send again, as a stack sends from
// buffers it already owns: the host builds its packet at the first Send and
// takes it back after each completion, so that sending it again copies
// nothing. The packet is rebuilt when the plug-in left it changed (its
// chain, lengths or header); while it is out (held), a Send of the same
// frame builds a packet of its own as Send above does. Valid until Discard
// or Reset.
struct Outgoing;
Outgoing* Prepare(std::string_view adapter, const Frame& frame, const std::vector<size_t>& split = {});
SendResult Send(Outgoing* outgoing);
// Frees the prepared packet now, or once it comes back.
void Discard(Outgoing* outgoing);
// A frame arrives from the network: the receive hook runs.
SendResult Receive(std::string_view adapter, const Frame& frame);

// With hold on, every packet the plug-in hands over stays with the host
// until CompleteHeld. With hold off, packets come back when the driving call
// that caused them ends (the host also returns passed frames that way).
void SetHold(bool hold);
// Returns the first Count held packets (all by default) through the
// complete hooks, in the order received; returns how many.
size_t CompleteHeld(size_t count = SIZE_MAX);
// Completes what is due now (hold off); every driving call ends with it.
void Flush();

// What the host saw, in order.
enum class EventKind {
  Status,  // a status event raised through the status hook
  Up,      // a frame the plug-in indicated to the local stack
  Wire,    // a frame the plug-in sent out
  Passed,  // an original that the send hook passed, gone out on the wire
};
struct Event {
  EventKind kind;
  std::string adapter;
  Frame frame;     // Up, Wire, Passed
  ULONG code = 0;  // Status
  int64_t time = 0;
};
std::vector<Event> Events();
void ClearEvents();
// Called on the calling thread as each event happens; empty stops it.
void SetObserver(std::function<void(const Event&)> observer);
// An event as the host sees it, without copies: the adapter name and the
// frame's bytes are valid for the call only, and the bytes only until the
// observer calls into the host.
struct EventView {
  EventKind kind;
  std::string_view adapter;
  std::span<const uint8_t> frame;  // Up, Wire, Passed
  ULONG code = 0;                  // Status
  int64_t time = 0;
};
// Like SetObserver, for a side that reads each frame once and keeps nothing
// (it may run beside the other observer).
void SetViewObserver(std::function<void(const EventView&)> observer);
// With recording off (it is on after Reset), Events stays empty and frames
// are not copied for it; the observers still see every event.
void SetRecording(bool record);

struct Stats {
  size_t handedOver = 0;  // packets a plug-in handed over, not yet returned
  size_t held = 0;        // of those, kept by hold
  size_t packetsAlive = 0;
  size_t buffersAlive = 0;
  size_t memoryBlocks = 0;  // AllocateMemory blocks not freed
};
Stats GetStats();

// Misuse of the host's operations seen so far (an unknown packet or buffer,
// a chained buffer freed alone, a double free); each is also printed to
// standard error.
std::vector<std::string> Faults();

// Freed packets and buffers stay in a quarantine (filled with 0xDD, and
// poisoned under AddressSanitizer) for the next 4,096 frees, so that a stale
// pointer is caught. DrainFreed frees them all now, checking each for a
// write after its free (a fault): a fuzz target calls it after each input,
// so that such a write is laid to the input that made it.
void DrainFreed();

}  // namespace hostsim
