// The whole life of the plug-in (examples/full_run.jsonl) run once for every
// call of it that can fail, with that one call refused: every allocation of
// each kind, every call of each host operation, every mapping of a
// request's buffer, as many as the plain run makes. Each run must end by
// itself without a sanitizer's report, having met its failure, and leave the
// host's pools and the kernel's ledger whole. The runs are split into
// shards that ctest runs side by side.
#include "sim_run.h"

namespace sim_test {
namespace {

constexpr int kShards = 16;
#ifdef VYRAIM_SWEEP_STRIDE
constexpr size_t kStride = VYRAIM_SWEEP_STRIDE;  // every point in the other builds
#else
constexpr size_t kStride = 1;
#endif

struct Point {
  std::string ground;  // "allocation", "host" or "kernel"
  std::string name;
  uint64_t after = 0;  // the calls let through before the one refused
};

// A refused release leaves its object with the host by definition: those
// runs are held to no fault and nothing in flight, not to whole pools.
bool Release(const Point& p) {
  return p.ground == "host" && (p.name == "FreePacket" || p.name == "FreeBuffer" || p.name == "FreeMemory");
}

std::string Describe(const Point& p) {
  return "{\"op\":\"fail\",\"" + p.ground + "\":\"" + p.name + "\",\"after\":" + std::to_string(p.after) + "}";
}

class FailureSweep : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailureSweep, EveryCallThatCanFailIsRefusedOnceAndTheRunEndsWhole) {
  timeout_ = std::chrono::seconds(60);
  const std::string scenario = Slurp(std::string(VYRAIM_EXAMPLES_DIR) + "/full_run.jsonl");
  const SimRun plain = Run(scenario, {"--calls", "SCENARIO"});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  ASSERT_EQ(plain.Of("calls").size(), 1u);
  const Json calls = plain.Of("calls")[0];

  std::vector<Point> points;
  for (const char* ground : {"allocation", "host", "kernel"}) {
    for (const auto& [name, count] : calls[ground].items()) {
      // The host's memory is swept as the host operation that allocates it.
      if (std::string(ground) == "allocation" && name == "host") continue;
      for (uint64_t after = 0; after < count.get<uint64_t>(); after++) points.push_back({ground, name, after});
    }
  }
  ASSERT_GT(points.size(), 500u) << "the scenario no longer reaches what it was written for";

  size_t runs = 0;
  for (size_t i = static_cast<size_t>(GetParam()); i < points.size(); i += kShards) {
    if ((i / kShards) % kStride != 0) continue;
    const Point& point = points[i];
    SCOPED_TRACE(Describe(point));
    const SimRun run = Run(Describe(point) + "\n" + scenario + "{\"op\":\"stats\"}\n");
    runs++;
    // 0: the failure changed nothing the expectations see; 1: what it
    // changed was told. Never a bad line, a signal or a deadline.
    EXPECT_TRUE(run.exit == 0 || run.exit == 1) << "exit " << run.exit << "\n" << run.err;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      EXPECT_TRUE(line.starts_with("vyraim-sim: line ")) << "not the runner's: " << line;
    }
    const std::vector<Json> failures = run.Of("fail");
    ASSERT_EQ(failures.size(), 1u) << "the failure was not met once";
    EXPECT_EQ(failures[0].value(point.ground, ""), point.name);
    EXPECT_EQ(failures[0]["call"], point.after + 1);
    ASSERT_EQ(run.Of("totals").size(), 1u);
    const Json totals = run.Of("totals")[0];
    const Json stats = run.Of("stats").back();
    EXPECT_EQ(stats["handed_over"], 0);
    EXPECT_EQ(stats["held"], 0);
    EXPECT_EQ(stats["host_faults"], 0);
    EXPECT_EQ(stats["ledger_faults"], 0);
    if (!Release(point)) {
      EXPECT_TRUE(totals["pools_whole"].get<bool>()) << stats.dump();
      EXPECT_TRUE(totals["ledger_whole"].get<bool>()) << stats.dump();
    }
    if (HasFailure()) break;  // one point's story is enough to read
  }
  RecordProperty("runs", static_cast<int>(runs));
}

INSTANTIATE_TEST_SUITE_P(Shards, FailureSweep, ::testing::Range(0, kShards));

}  // namespace
}  // namespace sim_test
