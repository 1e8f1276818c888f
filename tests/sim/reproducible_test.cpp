// The same scenario prints the same bytes every time, pointers in the
// debug text included.
#include <filesystem>

#include "sim_run.h"

namespace {

using sim_test::SimRun;
using SimReproducible = sim_test::SimTest;

TEST_F(SimReproducible, EveryExamplePrintsTheSameBytesTwiceWithEveryDebugBit) {
  int examples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VYRAIM_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".jsonl") continue;
    examples++;
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<std::string> args = {"--debug-flags", "0xFFFFFFFF", entry.path().string()};
    const SimRun first = Run("", args);
    const SimRun second = Run("", args);
    EXPECT_EQ(first.exit, 0) << first.err;
    EXPECT_EQ(second.exit, first.exit);
    EXPECT_TRUE(first.out == second.out) << "standard output differs";
    EXPECT_EQ(second.err, first.err);
    // The adapter's address, from the arena, is among what was compared.
    EXPECT_NE(first.out.find("Adapter: 0x00005500"), std::string::npos);
  }
  EXPECT_GE(examples, 5);
}

TEST_F(SimReproducible, WithoutTheArenaTheRunStillWorks) {
  const std::string example = std::string(VYRAIM_EXAMPLES_DIR) + "/tcp_connection.jsonl";
  const SimRun run = Run("", {"--no-arena", "--debug-flags", "0xFFFFFFFF", example});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find("Adapter: 0x00005500"), std::string::npos);
  EXPECT_NE(run.out.find("Adapter: 0x"), std::string::npos);
}

}  // namespace
