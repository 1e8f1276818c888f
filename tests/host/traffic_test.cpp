#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "fake_plugin.h"

namespace hosttest {
namespace {

using HostTraffic = HostTest;

bool Refused(QZ_STATUS status) { return (status & 0xF0000000u) == 0xE0000000u; }

std::vector<hostsim::Event> EventsOf(hostsim::EventKind kind) {
  std::vector<hostsim::Event> selected;
  for (const hostsim::Event& e : hostsim::Events()) {
    if (e.kind == kind) selected.push_back(e);
  }
  return selected;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(HostTraffic, WithoutAnAttachedPluginFramesPassUntouched) {
  hostsim::AddBinding(Adapter("eth0"));
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);  // registered, no filter attached
  Bytes frame = FrameOf(60);
  hostsim::SendResult sent = hostsim::Send("eth0", frame);
  EXPECT_FALSE(sent.called);
  EXPECT_FALSE(hostsim::Receive("eth0", frame).called);
  EXPECT_FALSE(hostsim::Send("eth0", FrameOf(13)).called);
  EXPECT_FALSE(hostsim::Send("eth9", frame).called);

  std::vector<hostsim::Event> events = hostsim::Events();
  ASSERT_EQ(events.size(), 1u);  // the short frame and the unknown adapter did nothing
  EXPECT_EQ(events[0].kind, hostsim::EventKind::Passed);
  EXPECT_EQ(events[0].adapter, "eth0");
  EXPECT_EQ(events[0].frame, frame);
  EXPECT_TRUE(plug.Calls().empty());
  ExpectClean();
}

TEST_F(HostTraffic, PassedSendCompletesWithTheHostsPacket) {
  Attach();
  Bytes frame = FrameOf(60, 3);
  struct Case {
    std::vector<size_t> split;
    std::vector<ULONG> chain;
  };
  const Case cases[] = {
      {{}, {46}},
      {{4, 0}, {4, 0, 42}},
      {{10, 36}, {10, 36}},
  };
  for (const Case& c : cases) {
    plug.ClearCalls();
    hostsim::ClearEvents();
    hostsim::SendResult sent = hostsim::Send("eth0", frame, c.split);
    EXPECT_TRUE(sent.called);
    EXPECT_EQ(sent.status, QZ_STATUS_PACKET_PASS);
    EXPECT_FALSE(sent.consumed);

    std::vector<HookCall> calls = plug.Calls();
    ASSERT_EQ(calls.size(), 2u);
    const HookCall& send = calls[0];
    EXPECT_EQ(send.kind, HookCall::Send);
    EXPECT_EQ(send.irql, DISPATCH_LEVEL);
    EXPECT_EQ(send.binding, eth0);  // the first word of the binding reference
    EXPECT_EQ(send.headerLength, 14u);
    EXPECT_EQ(send.bytes, frame);
    EXPECT_EQ(send.chain, c.chain);

    const HookCall& done = calls[1];
    EXPECT_EQ(done.kind, HookCall::SendComplete);
    EXPECT_EQ(done.irql, DISPATCH_LEVEL);
    EXPECT_EQ(done.context, send.context);
    EXPECT_EQ(done.binding, eth0);
    EXPECT_EQ(done.p, nullptr);  // the host's own packet: nothing for the plug-in to free
    EXPECT_EQ(done.n, send.n);
    EXPECT_EQ(done.bytes, Bytes(frame.begin() + 14, frame.end()));

    std::vector<hostsim::Event> passed = EventsOf(hostsim::EventKind::Passed);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].frame, frame);
    ExpectClean();
  }
}

TEST_F(HostTraffic, HoldKeepsTheEndOfASendUntilReleased) {
  Attach();
  hostsim::SetHold(true);
  hostsim::Send("eth0", FrameOf(60));
  EXPECT_TRUE(plug.Calls(HookCall::SendComplete).empty());
  hostsim::Stats stats = hostsim::GetStats();
  EXPECT_EQ(stats.held, 1u);
  EXPECT_EQ(stats.handedOver, 0u);  // the host's packet, not one handed over
  EXPECT_EQ(stats.packetsAlive, 1u);
  hostsim::Flush();
  EXPECT_TRUE(plug.Calls(HookCall::SendComplete).empty());

  EXPECT_EQ(hostsim::CompleteHeld(), 1u);
  std::vector<HookCall> done = plug.Calls(HookCall::SendComplete);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].p, nullptr);
  ExpectClean();
}

TEST_F(HostTraffic, ConsumedSendIsFreedAtOnceAndACopyCanGoOut) {
  Attach();
  Bytes frame = FrameOf(60, 9);
  QZPACKET* token = nullptr;
  QZFRAGMENT* mac = nullptr;
  QZPACKET* copy = nullptr;
  plug.onSend = [&](const HookCall& call) {
    EXPECT_EQ(plug.AllocatePacket(&token), QZ_STATUS_SUCCESS);
    EXPECT_EQ(plug.CopyFragment(call.header, &mac), QZ_STATUS_SUCCESS);
    EXPECT_EQ(plug.CopyPacket(call.n, &copy), QZ_STATUS_SUCCESS);
    EXPECT_EQ(plug.SendPacket(call.binding, filter, token, mac, copy), QZ_STATUS_SUCCESS);
    return QZ_STATUS_PACKET_CONSUMED;
  };
  plug.onComplete = [&](const HookCall& call) {
    EXPECT_EQ(call.p, token);
    EXPECT_EQ(call.n, copy);
    EXPECT_EQ(plug.FreePacket(call.p), QZ_STATUS_SUCCESS);
    EXPECT_EQ(plug.FreePacket(call.n), QZ_STATUS_SUCCESS);
    EXPECT_EQ(plug.FreeBuffer(mac), QZ_STATUS_SUCCESS);
  };
  hostsim::SendResult sent = hostsim::Send("eth0", frame);
  EXPECT_TRUE(sent.called);
  EXPECT_TRUE(sent.consumed);
  EXPECT_EQ(sent.status, QZ_STATUS_PACKET_CONSUMED);

  // No Passed event for the original; the copy went out on the wire and
  // came back once the send was over.
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Passed).empty());
  std::vector<hostsim::Event> wire = EventsOf(hostsim::EventKind::Wire);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].frame, frame);
  EXPECT_EQ(plug.Calls(HookCall::SendComplete).size(), 1u);
  ExpectClean();
}

TEST_F(HostTraffic, ReceiveDeliversThePacketThroughItsCompletion) {
  Attach();
  Bytes frame = FrameOf(60, 5);
  hostsim::SendResult received = hostsim::Receive("eth0", frame);
  EXPECT_TRUE(received.called);
  std::vector<HookCall> calls = plug.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, HookCall::Receive);
  EXPECT_EQ(calls[0].irql, DISPATCH_LEVEL);
  EXPECT_EQ(calls[1].kind, HookCall::ReceiveComplete);
  EXPECT_EQ(calls[1].irql, DISPATCH_LEVEL);
  EXPECT_EQ(calls[1].context, calls[0].context);
  EXPECT_EQ(calls[1].binding, eth0);
  EXPECT_EQ(calls[1].p, nullptr);
  EXPECT_EQ(calls[1].bytes, frame);
  EXPECT_EQ(calls[1].chain, (std::vector<ULONG>{60}));
  EXPECT_TRUE(hostsim::Events().empty());
  ExpectClean();
}

TEST_F(HostTraffic, HandOverRecordsTheFrameAndReturnsThePackets) {
  Attach();
  struct Case {
    bool send;
    bool hold;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.send ? "SendPacket" : "IndicateReceive") +
                 (c.hold ? ", held" : ""));
    plug.ClearCalls();
    hostsim::ClearEvents();
    hostsim::SetHold(c.hold);
    Bytes header = FrameOf(14, 0x40);
    Bytes body = FrameOf(30, 0x80);
    QZPACKET* p = plug.MakePacket({});
    QZFRAGMENT* m = plug.MakeBuffer(header);
    QZPACKET* n = plug.MakePacket({Bytes(body.begin(), body.begin() + 10),
                                   Bytes(body.begin() + 10, body.end())});
    plug.onComplete = [&](const HookCall& call) {
      EXPECT_EQ(call.p, p);
      EXPECT_EQ(call.n, n);
      plug.FreeOwned(call.p);
      plug.FreeOwned(call.n);
      plug.FreeOwned(m);
    };
    ASSERT_EQ(c.send ? plug.SendPacket(eth0, filter, p, m, n)
                     : plug.IndicateReceive(eth0, filter, p, m, n),
              QZ_STATUS_SUCCESS);

    std::vector<hostsim::Event> events = hostsim::Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.send ? hostsim::EventKind::Wire : hostsim::EventKind::Up);
    EXPECT_EQ(events[0].adapter, "eth0");
    EXPECT_EQ(events[0].frame, Concat(header, body));
    EXPECT_EQ(hostsim::GetStats().handedOver, 1u);
    EXPECT_EQ(hostsim::GetStats().held, c.hold ? 1u : 0u);

    // Called outside any driving call, the completion waits for a flush.
    HookCall::Kind kind = c.send ? HookCall::SendComplete : HookCall::ReceiveComplete;
    EXPECT_TRUE(plug.Calls(kind).empty());
    hostsim::Flush();
    if (c.hold) {
      EXPECT_TRUE(plug.Calls(kind).empty());
      EXPECT_EQ(hostsim::CompleteHeld(), 1u);
    }
    std::vector<HookCall> done = plug.Calls(kind);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(done[0].binding, eth0);
    EXPECT_EQ(done[0].bytes, body);
    ExpectClean();
  }
}

// With the record off, a view observer still sees every frame: in place
// when the bytes lie back to back (the caller's frame, a MAC buffer right
// before a one-buffer chain), gathered otherwise; the copying observer
// beside it gets the same bytes.
TEST_F(HostTraffic, ViewObserverSeesFramesWithoutTheRecord) {
  Attach();
  struct Seen {
    hostsim::EventKind kind;
    const uint8_t* at;
    Bytes bytes;
  };
  std::vector<Seen> views;
  std::vector<hostsim::Event> copies;
  hostsim::SetRecording(false);
  hostsim::SetViewObserver([&](const hostsim::EventView& e) {
    EXPECT_EQ(e.adapter, "eth0");
    views.push_back({e.kind, e.frame.data(), Bytes(e.frame.begin(), e.frame.end())});
  });
  hostsim::SetObserver([&](const hostsim::Event& e) { copies.push_back(e); });

  const Bytes sent = FrameOf(60);
  hostsim::Send("eth0", sent);
  hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_CONNECT);

  Bytes whole = FrameOf(44, 0x40);  // M over its first 14 bytes, N's one buffer over the rest
  QZFRAGMENT* m = nullptr;
  QZFRAGMENT* rest = nullptr;
  QZPACKET* n = nullptr;
  ASSERT_EQ(plug.AllocateBuffer(whole.data(), 14, &m), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.AllocateBuffer(whole.data() + 14, 30, &rest), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.AllocatePacket(&n), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.AddHead(n, rest), QZ_STATUS_SUCCESS);
  QZPACKET* p = plug.MakePacket({});
  ASSERT_EQ(plug.IndicateReceive(eth0, filter, p, m, n), QZ_STATUS_SUCCESS);

  const Bytes header = FrameOf(14, 0x10);
  const Bytes body = FrameOf(30, 0x80);
  QZFRAGMENT* m2 = plug.MakeBuffer(header);
  QZPACKET* n2 = plug.MakePacket({Bytes(body.begin(), body.begin() + 10), Bytes(body.begin() + 10, body.end())});
  QZPACKET* p2 = plug.MakePacket({});
  ASSERT_EQ(plug.SendPacket(eth0, filter, p2, m2, n2), QZ_STATUS_SUCCESS);

  plug.onComplete = [&](const HookCall& call) {
    plug.FreeOwned(call.p);
    plug.FreeOwned(call.n);
  };
  hostsim::Flush();
  plug.onComplete = nullptr;
  EXPECT_EQ(plug.FreeBuffer(m), QZ_STATUS_SUCCESS);
  plug.FreeOwned(m2);

  EXPECT_TRUE(hostsim::Events().empty());
  ASSERT_EQ(views.size(), 4u);
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(views[0].kind, hostsim::EventKind::Passed);
  EXPECT_EQ(views[0].at, sent.data());
  EXPECT_EQ(views[0].bytes, sent);
  EXPECT_EQ(views[1].kind, hostsim::EventKind::Status);
  EXPECT_TRUE(views[1].bytes.empty());
  EXPECT_EQ(copies[1].code, static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT));
  EXPECT_EQ(views[2].kind, hostsim::EventKind::Up);
  EXPECT_EQ(views[2].at, whole.data());
  EXPECT_EQ(views[2].bytes, whole);
  EXPECT_EQ(views[3].kind, hostsim::EventKind::Wire);
  EXPECT_EQ(views[3].bytes, Concat(header, body));
  for (size_t i = 0; i < views.size(); i++) {
    EXPECT_EQ(copies[i].kind, views[i].kind);
    EXPECT_EQ(copies[i].frame, views[i].bytes);
  }

  // Recording back on: the record fills again.
  hostsim::SetObserver({});
  hostsim::SetViewObserver({});
  hostsim::SetRecording(true);
  hostsim::Send("eth0", sent);
  ASSERT_EQ(hostsim::Events().size(), 1u);
  EXPECT_EQ(hostsim::Events()[0].frame, sent);
  EXPECT_EQ(views.size(), 4u);
  ExpectClean();
}

// A prepared frame lends its one packet whenever that packet is back, a
// packet of its own while it is out, and a rebuilt one once the plug-in
// changed the lent chain; what a plug-in wrote into the fields is gone.
TEST_F(HostTraffic, PreparedFrameLendsItsPacketAgain) {
  Attach();
  const Bytes frame = FrameOf(60, 5);
  hostsim::Outgoing* outgoing = hostsim::Prepare("eth0", frame, {10});
  const auto sendOnce = [&] {
    plug.ClearCalls();
    EXPECT_EQ(hostsim::Send(outgoing).status, QZ_STATUS_PACKET_PASS);
    std::vector<HookCall> sends = plug.Calls(HookCall::Send);
    if (sends.size() != 1) {
      ADD_FAILURE() << sends.size() << " send hook calls";
      return static_cast<QZPACKET*>(nullptr);
    }
    EXPECT_EQ(sends[0].bytes, frame);
    EXPECT_EQ(sends[0].chain, (std::vector<ULONG>{10, 36}));
    return sends[0].n;
  };

  plug.onSend = [&](const HookCall& call) {
    EXPECT_EQ(plug.Field<PVOID>(call.n, QzLayoutPluginContext), nullptr);
    plug.Field<PVOID>(call.n, QzLayoutPluginContext) = &plug;
    return QZ_STATUS_PACKET_PASS;
  };
  QZPACKET* lent = sendOnce();
  EXPECT_EQ(plug.Calls(HookCall::SendComplete).size(), 1u);
  EXPECT_EQ(sendOnce(), lent);

  hostsim::SetHold(true);
  EXPECT_EQ(sendOnce(), lent);
  QZPACKET* own = sendOnce();
  EXPECT_NE(own, lent);
  EXPECT_EQ(hostsim::CompleteHeld(), 2u);
  hostsim::SetHold(false);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 1u);  // the kept one
  EXPECT_EQ(sendOnce(), lent);

  plug.onSend = [&](const HookCall& call) {
    EXPECT_EQ(plug.Adjust(plug.First(call.n), 4, call.n), QZ_STATUS_SUCCESS);
    return QZ_STATUS_PACKET_PASS;
  };
  EXPECT_EQ(sendOnce(), lent);
  plug.onSend = nullptr;
  EXPECT_NE(sendOnce(), lent);

  hostsim::Discard(outgoing);
  ExpectClean();
}

TEST_F(HostTraffic, HandOverIsRefusedForWhatTheHostCannotTake) {
  Attach();
  QZ_BINDING eth1 = hostsim::AddBinding(Adapter("eth1"));
  ASSERT_TRUE(hostsim::RemoveBinding("eth1"));
  QZPACKET* p = plug.MakePacket({});
  QZFRAGMENT* m = plug.MakeBuffer(FrameOf(14));
  QZPACKET* n = plug.MakePacket({FrameOf(20)});
  QZPACKET* freed = plug.MakePacket({});
  ASSERT_EQ(plug.FreePacket(freed), QZ_STATUS_SUCCESS);
  UCHAR bogus[16] = {};
  hostsim::ClearEvents();  // the bind and unbind of eth1

  struct Case {
    const char* what;
    std::function<QZ_STATUS()> handOver;
    size_t faults;  // a stale binding or filter is no misuse; a dead packet is
  };
  const Case cases[] = {
      {"no filter handle", [&] { return plug.SendPacket(eth0, nullptr, p, m, n); }, 0},
      {"a filter handle not attached",
       [&] { return plug.IndicateReceive(eth0, bogus, p, m, n); }, 0},
      {"a removed binding", [&] { return plug.SendPacket(eth1, filter, p, m, n); }, 0},
      {"a freed packet", [&] { return plug.SendPacket(eth0, filter, freed, m, n); }, 1},
      {"no MAC buffer", [&] { return plug.IndicateReceive(eth0, filter, p, nullptr, n); }, 1},
  };
  for (const Case& c : cases) {
    size_t before = hostsim::Faults().size();
    EXPECT_TRUE(Refused(c.handOver())) << c.what;
    EXPECT_EQ(hostsim::Faults().size(), before + c.faults) << c.what;
  }
  EXPECT_TRUE(hostsim::Events().empty());
  EXPECT_EQ(hostsim::GetStats().handedOver, 0u);

  // Once handed over, the packets are the host's until they come back.
  ASSERT_EQ(plug.SendPacket(eth0, filter, p, m, n), QZ_STATUS_SUCCESS);
  size_t before = hostsim::Faults().size();
  EXPECT_TRUE(Refused(plug.SendPacket(eth0, filter, p, m, n)));
  EXPECT_EQ(plug.FreePacket(n), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(plug.FreeBuffer(m), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hostsim::Faults().size(), before + 3);
  EXPECT_EQ(EventsOf(hostsim::EventKind::Wire).size(), 1u);

  plug.onComplete = [&](const HookCall& call) {
    plug.FreeOwned(call.p);
    plug.FreeOwned(call.n);
    plug.FreeOwned(m);
  };
  hostsim::Flush();
  hostsim::Stats stats = hostsim::GetStats();
  EXPECT_EQ(stats.handedOver + stats.packetsAlive + stats.buffersAlive + stats.memoryBlocks, 0u);
}

TEST_F(HostTraffic, HostsOwnPacketsStayTheHosts) {
  Attach();
  std::vector<QZ_STATUS> answers;
  plug.onSend = [&](const HookCall& call) {
    QZPACKET* token = nullptr;
    EXPECT_EQ(plug.AllocatePacket(&token), QZ_STATUS_SUCCESS);
    answers.push_back(plug.SendPacket(call.binding, filter, token, call.header, call.n));
    answers.push_back(plug.FreePacket(call.n));
    answers.push_back(plug.FreeBuffer(call.header));
    EXPECT_EQ(plug.FreePacket(token), QZ_STATUS_SUCCESS);
    return QZ_STATUS_PACKET_PASS;
  };
  hostsim::Send("eth0", FrameOf(60));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(Refused(answers[0]));
  EXPECT_EQ(answers[1], QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(answers[2], QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hostsim::Faults().size(), 3u);
  // The host still took its packet back after the completion.
  EXPECT_EQ(plug.Calls(HookCall::SendComplete).size(), 1u);
  hostsim::Stats stats = hostsim::GetStats();
  EXPECT_EQ(stats.packetsAlive + stats.buffersAlive, 0u);
}

TEST_F(HostTraffic, CompletionsOwedToAGonePluginAreDropped) {
  for (bool unregister : {true, false}) {
    SCOPED_TRACE(unregister ? "unregistered" : "disabled");
    hostsim::Reset();
    km::Reset();
    hostsim::Install();
    Attach();
    hostsim::SetHold(true);
    QZPACKET* p = plug.MakePacket({});
    QZFRAGMENT* m = plug.MakeBuffer(FrameOf(14));
    QZPACKET* n = plug.MakePacket({FrameOf(20)});
    ASSERT_EQ(plug.IndicateReceive(eth0, filter, p, m, n), QZ_STATUS_SUCCESS);
    hostsim::Send("eth0", FrameOf(60));
    hostsim::Receive("eth0", FrameOf(60));
    EXPECT_EQ(hostsim::GetStats().held, 3u);
    plug.ClearCalls();

    ASSERT_EQ(unregister ? plug.Unregister() : plug.Disable(), QZ_STATUS_SUCCESS);
    EXPECT_EQ(hostsim::CompleteHeld(), 3u);
    EXPECT_TRUE(plug.Calls().empty());
    // Nobody can free them any more: the host took its packets back.
    hostsim::Stats stats = hostsim::GetStats();
    EXPECT_EQ(stats.handedOver + stats.held + stats.packetsAlive + stats.buffersAlive, 0u);
    EXPECT_TRUE(hostsim::Faults().empty());
  }
}

// A plug-in frees its code and state once its unregistration returns: the
// host lets it return only after every hook call it had begun has returned.
TEST_F(HostTraffic, UnregistrationReturnsOnlyAfterTheHookCallsRunning) {
  Attach();
  std::promise<void> inside;
  std::promise<void> release;
  std::atomic<int> order{0};
  std::atomic<int> hookReturned{0};
  std::atomic<int> unregisterReturned{0};
  plug.onSend = [&](const HookCall&) {
    inside.set_value();
    release.get_future().wait();
    hookReturned = ++order;
    return QZ_STATUS_PACKET_PASS;
  };
  std::thread sender([&] { hostsim::Send("eth0", FrameOf(60)); });
  inside.get_future().wait();
  std::thread unregistering([&] {
    EXPECT_EQ(plug.Unregister(), QZ_STATUS_SUCCESS);
    unregisterReturned = ++order;
  });
  // The registration goes at once; its return waits for the hook. Both
  // looks are bounded by rounds, and each round ends at once.
  for (int i = 0; i < 1'000'000 && hostsim::Registered(); i++) std::this_thread::yield();
  EXPECT_FALSE(hostsim::Registered());
  for (int i = 0; i < 100'000 && unregisterReturned.load() == 0; i++) std::this_thread::yield();
  EXPECT_EQ(unregisterReturned.load(), 0) << "the unregistration returned with a hook running";
  release.set_value();
  sender.join();
  unregistering.join();
  EXPECT_EQ(hookReturned.load(), 1);
  EXPECT_EQ(unregisterReturned.load(), 2);
}

// Plug-ins call the host from many processors at once, and from inside
// their hooks; the host must neither race nor hold its lock across a hook.
TEST_F(HostTraffic, ConcurrentTrafficThroughHooksThatCallBack) {
  Attach();
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::mutex mu;
  std::map<QZPACKET*, QZFRAGMENT*> macOf;
  plug.onComplete = [&](const HookCall& call) {
    if (call.p == nullptr) return;  // the host's own send or receive
    QZFRAGMENT* mac;
    {
      std::lock_guard<std::mutex> lock(mu);
      mac = macOf.at(call.n);
      macOf.erase(call.n);
    }
    plug.FreeOwned(call.p);
    plug.FreeOwned(call.n);
    plug.FreeOwned(mac);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        QZPACKET* p = plug.MakePacket({});
        QZFRAGMENT* m = plug.MakeBuffer(FrameOf(14, static_cast<uint8_t>(t)));
        QZPACKET* n = plug.MakePacket({FrameOf(30, static_cast<uint8_t>(round))});
        {
          std::lock_guard<std::mutex> lock(mu);
          macOf[n] = m;
        }
        EXPECT_EQ(plug.SendPacket(eth0, filter, p, m, n), QZ_STATUS_SUCCESS);
        hostsim::Send("eth0", FrameOf(40, static_cast<uint8_t>(round)), {8});
        hostsim::Receive("eth0", FrameOf(40));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  hostsim::Flush();

  constexpr size_t kTotal = kThreads * kRounds;
  EXPECT_EQ(EventsOf(hostsim::EventKind::Wire).size(), kTotal);
  EXPECT_EQ(EventsOf(hostsim::EventKind::Passed).size(), kTotal);
  EXPECT_EQ(plug.Calls(HookCall::SendComplete).size(), 2 * kTotal);
  EXPECT_EQ(plug.Calls(HookCall::ReceiveComplete).size(), kTotal);
  EXPECT_TRUE(macOf.empty());
  ExpectClean();
}

}  // namespace
}  // namespace hosttest
