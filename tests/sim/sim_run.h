// Runs the built vyraim-sim on a scenario written to a scratch directory
// and hands back its exit status, its events and what it said on stderr.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames/text.h"

namespace sim_test {

using Json = nlohmann::json;

struct SimRun {
  int exit = -1;  // the exit status; 128 + N for a death by signal N
  std::string out;
  std::string err;
  std::vector<Json> events;  // stdout as JSON lines (empty with --summary)

  std::vector<Json> Of(const std::string& ev) const {
    std::vector<Json> found;
    for (const Json& e : events) {
      if (e.value("ev", "") == ev) found.push_back(e);
    }
    return found;
  }
  std::vector<std::string> Debug() const {
    std::vector<std::string> texts;
    for (const Json& e : Of("dbg")) texts.push_back(e["text"]);
    return texts;
  }
  // The events the lines made, other than debug prints, as "ev" names:
  // the totals every run ends with are left out (Of("totals") has them).
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const Json& e : events) {
      if (e["ev"] != "dbg" && e["ev"] != "totals") kinds.push_back(e["ev"]);
    }
    return kinds;
  }
};

// Load and unload lines only: the bit that keeps the adapters' queue
// traces out of the way.
inline const std::string kQuietFlags = R"({"op":"registry","value":"MebrinDebugFlag","data":4})";
inline const std::string kBindEth0 =
    R"({"op":"bind","adapter":"eth0","mac":"02:00:00:00:00:01","ips":["10.0.0.5"],"name":"Ethernet 0"})";

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

inline std::string Hex(const frames::Bytes& bytes) { return frames::HexText(bytes); }

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyraim-sim-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  // Runs the tool with Args; "SCENARIO" in them stands for the file that
  // holds Scenario, and with no args the file is the only argument.
  SimRun Run(const std::string& scenario, std::vector<std::string> args = {"SCENARIO"},
             bool scenarioOnStdin = false) const {
    Write("scenario.jsonl", scenario);
    for (std::string& arg : args) {
      if (arg == "SCENARIO") arg = Path("scenario.jsonl");
    }
    std::vector<char*> argv;
    std::string program = VYRAIM_SIM_PATH;
    argv.push_back(program.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = scenarioOnStdin ? Path("scenario.jsonl") : "/dev/null";
    const std::string out = Path("stdout.txt");
    const std::string err = Path("stderr.txt");
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    SimRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return run;
    }
    // A run that would hang fails the test by this deadline instead.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "vyraim-sim ran past " << timeout_.count() << " s and was killed";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = Slurp(out);
    run.err = Slurp(err);
    std::istringstream lines(run.out);
    bool summary = false;
    for (const std::string& arg : args) summary |= arg == "--summary";
    for (std::string line; !summary && std::getline(lines, line);) {
      Json event = Json::parse(line, nullptr, false);
      if (event.is_discarded()) {
        ADD_FAILURE() << "not a JSON line: " << line;
        continue;
      }
      run.events.push_back(std::move(event));
    }
    return run;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  std::filesystem::path dir_;
  std::chrono::seconds timeout_{120};
};

}  // namespace sim_test
