// The same scenario prints the same bytes every time, pointers in the
// debug text included.
#include <filesystem>
#include <sstream>

#include "sim_run.h"

namespace {

using sim_test::SimRun;
using SimReproducible = sim_test::SimTest;

// The example with its expect lines made comments: they were written for
// the example's own debug flags. Line numbers stay.
std::string WithoutExpectations(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    out.append(line.find(R"("op":"expect")") != std::string::npos ? "#" : line).append("\n");
  }
  return out;
}

TEST_F(SimReproducible, EveryExamplePrintsTheSameBytesTwiceWithEveryDebugBit) {
  // The files the examples read sit beside the scenario.
  for (const auto& entry : std::filesystem::directory_iterator(VYRAIM_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".jsonl") std::filesystem::copy(entry.path(), dir_ / entry.path().filename());
  }
  int examples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VYRAIM_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".jsonl") continue;
    examples++;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string scenario = WithoutExpectations(Slurp(entry.path().string()));
    const std::vector<std::string> args = {"--debug-flags", "0xFFFFFFFF", "SCENARIO"};
    const SimRun first = Run(scenario, args);
    const SimRun second = Run(scenario, args);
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
