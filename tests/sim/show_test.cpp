// The show op: the plug-in's state read back through its own queries and
// its adapter records, decoded into one event, and nothing else printed.
#include "sim_run.h"

namespace sim_test {
namespace {

using SimShow = SimTest;

const std::string kLoad = R"({"op":"load"})";
// 32 hex digits, so a 16-byte key. The tests send it after the load and before the first SYN.
const std::string kKey = R"({"op":"ioctl","code":"0xDADA2011","in":"6167656e742d6b65792d303132333435","out_len":0})";

// The event's fields in the table op's form: what the line set.
Json TableForm(const Json& show) {
  // Takes off the fields that belong to the event and not to the table. What is left has no "op",
  // which the caller must add before the form can be a scenario line. Erasing a key that is absent
  // does nothing.
  Json form = show;
  for (const char* key : {"t", "ev", "what", "status", "status_name"}) form.erase(key);
  return form;
}

// A table shown is the table set, in the same form: every destination kind,
// flags by name, the exclusions, and the table option taken out of the rows
// as the plug-in stores them. Set again, it shows the same.
TEST_F(SimShow, TheTableShownIsTheTableSetInItsOwnForm) {
  // Several rows leave out fields, which must come back filled in. The last row asks for 25
  // exclusions and gives one, so the count asked for, the count given and the count stored all
  // differ.
  const std::string rows =
      R"([{"subnet":"10.2.0.0/16","proto":"tcp","port":80,"flags":["port","exclude_passthru"],)"
      R"("exclude":["10.2.9.9","10.2.9.10"]},)"
      R"({"range":"10.5.0.1-10.5.0.9","proto":"udp","port":53,"flags":["port"]},)"
      R"({"excluded_range":"10.2.8.0-10.2.8.255"},)"
      R"({"host":"10.9.9.9","proto":"tcp","port":443},)"
      R"({"wildcard":true,"proto":"icmp","port":8,"flags":["force_tunnel"]},)"
      R"({"subnet":"10.7.0.0/16","num_excluded":25,"exclude":["10.7.0.1"]}])";
  const std::string table = R"({"op":"table","filter_port":9000,"control_port":9001,"passthru_port":5353,)"
                            R"("tunnel_port":9003,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa",)"
                            R"("reset_unknown":true,"rows":)" +
                            rows + "}";
  const std::string show = R"({"op":"show","what":"table"})";
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, kLoad, show, table, show}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> shows = run.Of("show");
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_EQ(shows[0]["rows"], Json::array()) << "a plug-in just loaded has no rows";
  EXPECT_EQ(shows[0]["filter_port"], 0);

  const Json& shown = shows[1];
  EXPECT_EQ(shown["what"], "table");
  EXPECT_EQ(shown["status_name"], "STATUS_SUCCESS");
  EXPECT_EQ(shown["passthru_port"], 5353);
  EXPECT_EQ(shown["agent_mac"], "02:00:00:00:00:aa");
  // Fields the rows left out are spelled out: proto and port as 0, flags as an empty list.
  // num_excluded does not come back; the exclusions in use are listed instead. The order of rows,
  // flags and exclusions is compared too.
  const Json want = Json::parse(
      R"([{"subnet":"10.2.0.0/16","proto":"tcp","port":80,"flags":["port","exclude_passthru"],)"
      R"("exclude":["10.2.9.9","10.2.9.10"]},)"
      R"({"range":"10.5.0.1-10.5.0.9","proto":"udp","port":53,"flags":["port"]},)"
      R"({"excluded_range":"10.2.8.0-10.2.8.255","proto":0,"port":0,"flags":[]},)"
      R"({"host":"10.9.9.9","proto":"tcp","port":443,"flags":[]},)"
      R"({"wildcard":true,"proto":"icmp","port":8,"flags":["force_tunnel"]},)"
      // Stored with ten exclusions in use: the one given and nine zeros.
      R"({"subnet":"10.7.0.0/16","proto":0,"port":0,"flags":[],"exclude":["10.7.0.1","0.0.0.0","0.0.0.0",)"
      R"("0.0.0.0","0.0.0.0","0.0.0.0","0.0.0.0","0.0.0.0","0.0.0.0","0.0.0.0"]}])");
  EXPECT_EQ(shown["rows"], want);
  // No ioctl of the runner's own is printed.
  EXPECT_EQ(run.Kinds(), (std::vector<std::string>{"load", "show", "open", "ioctl", "show"}));

  // The form set again shows the same table.
  Json again = TableForm(shown);
  again["op"] = "table";
  // The scenario line is built from the runner's own output; dump() without an indent gives one
  // line, as a scenario needs. The ten exclusions of the last row are now given in full, and the
  // table must still come out unchanged.
  const SimRun second = Run(Lines({kQuietFlags, kBindEth0, kLoad, again.dump(), show}));
  ASSERT_EQ(second.exit, 0) << second.err;
  // This run has no show before the table, so its first one is the one to compare.
  EXPECT_EQ(TableForm(second.Of("show").at(0)), TableForm(shown));

  const SimRun summary = Run(Lines({kQuietFlags, kBindEth0, kLoad, table, show}), {"--summary", "SCENARIO"});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  // Rows are numbered from 0, and the excluded range is written with its zero proto and port but
  // no flags. The leading spaces are part of each match, as they carry the columns and the
  // nesting.
  for (const char* line : {
           "  show     -        table\n",
           "  show     -          filter port 9000 control port 9001 passthru port 5353 tunnel port 9003\n",
           "  show     -          agent 172.16.0.1 lladdr 02:00:00:00:00:aa\n",
           "  show     -          6 rows\n",
           "  show     -            0: subnet 10.2.0.0/16 proto tcp port 80 flags port exclude_passthru exclude "
           "10.2.9.9 10.2.9.10\n",
           "  show     -            2: excluded-range 10.2.8.0-10.2.8.255 proto 0 port 0\n",
       }) {
    EXPECT_NE(summary.out.find(line), std::string::npos) << line << summary.out;
  }
}

TEST_F(SimShow, TheAdaptersAreTheOnesBoundWithTheirNamesMacsAndAddresses) {
  const SimRun none = Run(Lines({kQuietFlags, kLoad, R"({"op":"show","what":"adapters"})"}));
  ASSERT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(none.Of("show").at(0)["adapters"], Json::array()) << "none bound is an empty list, not a failure";

  // eth1 is bound last and gets two addresses after the load, so one run shows both the order of
  // the adapters and the choice of address.
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0,
                                R"({"op":"bind","adapter":"eth1","mac":"02:00:00:00:00:02","name":"Wi-Fi"})", kLoad,
                                R"({"op":"address","adapter":"eth1","ips":["192.168.7.2","192.168.7.3"]})",
                                R"({"op":"show","what":"adapters"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const Json adapters = run.Of("show").at(0)["adapters"];
  ASSERT_EQ(adapters.size(), 2u) << adapters.dump();
  // The plug-in lists its newest adapter first; an adapter's address is the
  // first the host lists.
  EXPECT_EQ(adapters[0]["name"], "Wi-Fi");
  EXPECT_EQ(adapters[0]["mac"], "02:00:00:00:00:02");
  EXPECT_EQ(adapters[0]["ip"], "192.168.7.2");
  EXPECT_EQ(adapters[1]["name"], "Ethernet 0");
  EXPECT_EQ(adapters[1]["mac"], "02:00:00:00:00:01");
  EXPECT_EQ(adapters[1]["ip"], "10.0.0.5");
  // The rest of the description is a pointer, so the fixed beginning is all that is compared.
  EXPECT_TRUE(adapters[1]["description"].get<std::string>().starts_with("Adapter: 0x")) << adapters.dump();
}

// One row, TCP port 80 in one subnet; a SYN's port and destination decide whether it is tunnelled,
// rejected or passed.
const std::string kTunnelTable =
    R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa",)"
    R"("rows":[{"subnet":"10.2.0.0/16","proto":"tcp","port":80,"flags":["port"]}]})";

// A SYN from eth0's own address. dst goes into the JSON string as given, so it must be a dotted
// address; the ports are written as JSON numbers.
std::string Syn(const std::string& dst, int sport, int dport) {
  return R"({"op":"send","adapter":"eth0","frame":{"src":"02:00:00:00:00:01","dst":"02:00:00:00:00:fe",)"
         R"("ipv4":{"src":"10.0.0.5","dst":")" +
         dst + R"("},"tcp":{"sport":)" + std::to_string(sport) + R"(,"dport":)" + std::to_string(dport) +
         R"(,"flags":"S"}}})";
}

TEST_F(SimShow, EntriesOfAnAdapterByNameOrAddressAfterATunnelledSyn) {
  // Four shows: before the SYN, then by adapter name, by that adapter's address, and by an address
  // no adapter has. The key and the table precede the SYN, since the entry comes from its being
  // tunnelled.
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, kLoad, kKey, kTunnelTable,
                                R"({"op":"show","what":"entries","adapter":"eth0"})", Syn("10.2.3.4", 40000, 80),
                                R"({"op":"show","what":"entries","adapter":"eth0"})",
                                R"({"op":"show","what":"entries","address":"10.0.0.5"})",
                                R"({"op":"show","what":"entries","address":"10.0.0.9"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> shows = run.Of("show");
  ASSERT_EQ(shows.size(), 4u);
  EXPECT_EQ(shows[0]["entries"], Json::array());
  EXPECT_EQ(shows[1]["adapter"], "eth0");
  EXPECT_EQ(shows[1]["address"], "10.0.0.5");
  // The whole list is compared, so a second entry would fail as well. 8192 is the handle of the
  // run's first entry.
  EXPECT_EQ(shows[1]["entries"], Json::parse(R"([{"proto":"tcp","src":"10.0.0.5","src_port":40000,"dst":"10.2.3.4",)"
                                             R"("dst_port":80,"handle":8192,"sic_ip":"0.0.0.0","sic_port":0,)"
                                             R"("sic_local_port":0,"close_state":0}])"));
  // Asked by address, the event names no adapter, but the entries must be the same as those found
  // by name.
  EXPECT_FALSE(shows[2].contains("adapter"));
  EXPECT_EQ(shows[2]["entries"], shows[1]["entries"]);
  // An address no adapter has: the plug-in's refusal, and nothing decoded.
  EXPECT_EQ(shows[3]["status_name"], "STATUS_INVALID_PARAMETER");
  // A refused query has no "entries" at all, which keeps it apart from an adapter with an empty
  // list. The run itself still exits with 0.
  EXPECT_FALSE(shows[3].contains("entries"));

  const SimRun summary =
      Run(Lines({kQuietFlags, kBindEth0, kLoad, kKey, kTunnelTable, Syn("10.2.3.4", 40000, 80),
                 R"({"op":"show","what":"entries","adapter":"eth0"})",
                 R"({"op":"show","what":"entries","address":"10.0.0.9"})"}),
          {"--summary", "SCENARIO"});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  // The adapter column holds the name when the line asked by name and a dash when it asked by
  // address. A refusal takes one line, with its status.
  for (const char* line : {
           "  show     eth0     entries of 10.0.0.5: 1 entry\n",
           "  show     eth0       tcp 10.0.0.5:40000 > 10.2.3.4:80 handle 8192 close-state 0\n",
           "  show     -        entries of 10.0.0.9: refused, status 0xC000000D STATUS_INVALID_PARAMETER\n",
       }) {
    EXPECT_NE(summary.out.find(line), std::string::npos) << line << summary.out;
  }
}

// The counters move with what the sends became: a tunnelled SYN held on its
// entry keeps a descriptor and made two copies (itself and the announcement).
TEST_F(SimShow, CountersMoveWithTheSends) {
  const std::string counters = R"({"op":"show","what":"counters"})";
  // Between the two full counters lines go three SYNs from eth0: 40000 to port 80 is tunnelled,
  // 40001 to port 443 in the same subnet is rejected, and 40002 goes outside the subnet and is
  // passed. So processed, rejected and passed each rise by one on eth0, and eth1 stays idle.
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0,
                                R"({"op":"bind","adapter":"eth1","mac":"02:00:00:00:00:02","ips":["10.1.0.5"]})",
                                kLoad, kKey, kTunnelTable, counters, Syn("10.2.3.4", 40000, 80),
                                Syn("10.2.3.4", 40001, 443), Syn("93.184.216.34", 40002, 443), counters,
                                R"({"op":"show","what":"counters","adapter":"eth1"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> shows = run.Of("show");
  ASSERT_EQ(shows.size(), 3u);
  // An adapter that has done nothing: counts at 0 and 2000 descriptors free. It must hold for eth0
  // and eth1 alike before the sends.
  const Json idle = Json::parse(R"({"processed":0,"rejected":0,"passed":0,"packet_alloc_failures":0,)"
                                R"("buffer_alloc_failures":0,"descriptors_free":2000})");
  EXPECT_EQ(shows[0]["copies_made"], 0);
  ASSERT_EQ(shows[0]["adapters"].size(), 2u);
  for (const Json& adapter : shows[0]["adapters"]) {
    for (const auto& [key, value] : idle.items()) EXPECT_EQ(adapter[key], value) << key;
  }

  EXPECT_EQ(shows[1]["copies_made"], 2);
  // Here eth0, bound first, comes first, while the adapters show lists the newest first; an index
  // cannot be carried from one to the other.
  const Json eth0 = shows[1]["adapters"].at(0);
  EXPECT_EQ(eth0["adapter"], "eth0");
  EXPECT_EQ(eth0["processed"], 1);
  EXPECT_EQ(eth0["rejected"], 1);
  EXPECT_EQ(eth0["passed"], 1);
  // 2000 less the one kept by the held SYN; the rejected and the passed SYN leave no descriptor in
  // use.
  EXPECT_EQ(eth0["descriptors_free"], 1999);
  EXPECT_EQ(eth0["packet_alloc_failures"], 0);
  const Json eth1 = shows[1]["adapters"].at(1);
  EXPECT_EQ(eth1["adapter"], "eth1");
  EXPECT_EQ(eth1["processed"], 0);

  ASSERT_EQ(shows[2]["adapters"].size(), 1u) << "one adapter asked for";
  EXPECT_EQ(shows[2]["adapters"][0]["adapter"], "eth1");
}

TEST_F(SimShow, BadLinesAreRefusedWithTheirLine) {
  // before holds the lines between the bind of eth0 and the bad one, so each case sets up its own
  // state. why is a part of the message, not the whole.
  const struct {
    std::vector<std::string> before;
    const char* line;
    const char* why;
  } bad[] = {
      {{kLoad}, R"({"op":"show"})", "\"what\""},
      {{kLoad}, R"({"op":"show","what":"routes"})", "\"what\" must be"},
      {{}, R"({"op":"show","what":"table"})", "load it first"},
      {{kLoad}, R"({"op":"show","what":"table","adapter":"eth0"})", "unknown field \"adapter\""},
      {{kLoad}, R"({"op":"show","what":"entries"})", "needs \"adapter\" or \"address\", not both"},
      {{kLoad}, R"({"op":"show","what":"entries","adapter":"eth0","address":"10.0.0.5"})", "not both"},
      {{kLoad}, R"({"op":"show","what":"entries","adapter":"eth9"})", "adapter \"eth9\" was never bound"},
      {{R"({"op":"bind","adapter":"eth1","mac":"02:00:00:00:00:02"})", kLoad},
       R"({"op":"show","what":"entries","adapter":"eth1"})", "has no address to query by"},
      {{kLoad}, R"({"op":"show","what":"counters","adapter":"eth9"})", "adapter \"eth9\" was never bound"},
      {{kLoad}, R"({"op":"show","what":"counters","address":"10.0.0.5"})", "unknown field \"address\""},
  };
  for (const auto& b : bad) {
    std::vector<std::string> lines = {kQuietFlags, kBindEth0};
    lines.insert(lines.end(), b.before.begin(), b.before.end());
    lines.push_back(b.line);
    const SimRun run = Run(Lines(lines));
    // Exit code 2 is for a refused scenario line; the bad debug options of the readable tests end
    // with 1.
    EXPECT_EQ(run.exit, 2) << b.line;
    // The bad line is the last, so its number is the count of lines: with a load before it, flags,
    // bind, load and the line itself make 4; with nothing before it, 3.
    EXPECT_NE(run.err.find("line " + std::to_string(lines.size()) + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(b.why), std::string::npos) << b.line << "\n" << run.err;
    EXPECT_TRUE(run.Of("show").empty()) << b.line;
  }
}

}  // namespace
}  // namespace sim_test
