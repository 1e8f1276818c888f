// vyraim-sim: runs the plug-in in the simulated host from a scenario, one
// JSON op per line, and prints what happened as JSON lines (or a readable
// summary), with optional pcapng captures per adapter.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "arena/arena.h"
#include "output.h"
#include "pcap_files.h"
#include "runner.h"
#include "scenario.h"
#include "vyraim/control.h"

namespace {

constexpr const char* kUsage =
    "usage: vyraim-sim [--pcap DIR] [--summary] [--echo-debug] [--check] [--calls] [--debug-flags N]\n"
    "                  [--debug-filter TEXT | --debug-regex RE] [--no-arena] SCENARIO\n"
    "  SCENARIO      a file of JSON ops, one per line, or - for standard input\n"
    "  --pcap DIR    write DIR/ADAPTER.pcapng: every frame of the adapter, with its\n"
    "                direction and what it was in a comment\n"
    "  --summary     print one readable line per event instead of JSON\n"
    "  --echo-debug  also copy each debug print to standard error\n"
    "  --check       report every bad line, running none (exit 2 if any)\n"
    "  --calls       print the calls of each point a fail line can aim at, before\n"
    "                the totals\n"
    "  --debug-flags N     the plug-in's debug flags, in place of the scenario's\n"
    "  --debug-filter TEXT print only the debug prints that contain TEXT\n"
    "  --debug-regex RE    print only the debug prints that RE matches a part of\n"
    "  --no-arena    the kernel's and the host's memory from the general allocator\n"
    "                (pointers in the debug text then change from run to run)\n";

struct Arguments {
  std::optional<std::string> pcapDir;
  bool summary = false;
  bool echoDebug = false;
  bool check = false;
  bool calls = false;
  bool arena = true;
  std::optional<uint32_t> debugFlags;
  std::optional<std::string> debugFilter;
  std::optional<std::string> debugRegex;
  std::string scenario;
};

// Exits 0 after --help and 1 on anything it does not understand.
Arguments Parse(int argc, char** argv) {
  Arguments args;
  bool haveScenario = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--summary") {
      args.summary = true;
    } else if (arg == "--check") {
      args.check = true;
    } else if (arg == "--calls") {
      args.calls = true;
    } else if (arg == "--no-arena") {
      args.arena = false;
    } else if (arg == "--echo-debug") {
      args.echoDebug = true;
    } else if (arg == "--pcap") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vyraim-sim: --pcap needs a directory\n%s", kUsage);
        std::exit(1);
      }
      args.pcapDir = argv[++i];
    } else if (arg == "--debug-flags" || arg == "--debug-filter" || arg == "--debug-regex") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vyraim-sim: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(1);
      }
      const std::string value = argv[++i];
      if (arg == "--debug-filter") {
        args.debugFilter = value;
      } else if (arg == "--debug-regex") {
        args.debugRegex = value;
      } else {
        // Decimal, or hex with 0x, as the flags are usually written.
        char* end = nullptr;
        errno = 0;
        const unsigned long long flags = std::strtoull(value.c_str(), &end, 0);
        if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || flags > UINT32_MAX) {
          std::fprintf(stderr, "vyraim-sim: --debug-flags needs a number from 0 to 4294967295, not %s\n",
                       value.c_str());
          std::exit(1);
        }
        args.debugFlags = static_cast<uint32_t>(flags);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "vyraim-sim: unknown option %s\n%s", arg.c_str(), kUsage);
      std::exit(1);
    } else if (haveScenario) {
      std::fprintf(stderr, "vyraim-sim: one scenario only\n%s", kUsage);
      std::exit(1);
    } else {
      args.scenario = arg;
      haveScenario = true;
    }
  }
  if (!haveScenario) {
    std::fputs(kUsage, stderr);
    std::exit(1);
  }
  if (args.debugFilter && args.debugRegex) {
    std::fprintf(stderr, "vyraim-sim: --debug-filter and --debug-regex do not go together\n%s", kUsage);
    std::exit(1);
  }
  return args;
}

// Plainly wrong values change nothing of the run: the line runs as written.
void Warn(size_t number, const sim::ParsedLine& parsed) {
  for (const std::string& warning : parsed.warnings) {
    std::fprintf(stderr, "vyraim-sim: line %zu: warning: %s\n", number, warning.c_str());
  }
}

// Every line is read and none is run, so that all the bad ones are told at
// once.
int CheckOnly(std::istream& in, const std::string& name) {
  int status = 0;
  std::string line;
  for (size_t number = 1; std::getline(in, line); number++) {
    const sim::ParsedLine parsed = sim::ParseLine(line);
    Warn(number, parsed);
    if (parsed.kind != sim::ParsedLine::Bad) continue;
    std::fprintf(stderr, "vyraim-sim: line %zu: %s\n", number, parsed.error.c_str());
    status = 2;
  }
  if (in.bad()) {
    std::fprintf(stderr, "vyraim-sim: cannot read %s\n", name.c_str());
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = Parse(argc, argv);

  std::ifstream file;
  std::istream* in = &std::cin;
  std::filesystem::path base = ".";
  if (args.scenario != "-") {
    file.open(args.scenario);
    if (!file) {
      std::fprintf(stderr, "vyraim-sim: cannot open %s: %s\n", args.scenario.c_str(), std::strerror(errno));
      return 1;
    }
    in = &file;
    base = std::filesystem::path(args.scenario).parent_path();
    if (base.empty()) base = ".";
  }

  if (args.check) return CheckOnly(*in, args.scenario);

  // Every block the plug-in sees comes from one place at a fixed address,
  // so that the pointers in its prints are the same from run to run.
  if (args.arena) {
    std::string why;
    if (!arena::Start(&why)) {
      std::fprintf(stderr, "vyraim-sim: warning: no arena (%s); the general allocator is used, and pointers in the "
                   "debug text will change from run to run\n", why.c_str());
    }
  }

  std::unique_ptr<sim::Captures> captures;
  if (args.pcapDir) {
    std::error_code error;
    std::filesystem::create_directories(*args.pcapDir, error);
    if (error) {
      std::fprintf(stderr, "vyraim-sim: cannot make %s: %s\n", args.pcapDir->c_str(), error.message().c_str());
      return 1;
    }
    captures = std::make_unique<sim::Captures>(*args.pcapDir, stderr);
  }

  sim::Output output(stdout, args.summary, args.echoDebug);
  if (args.debugFilter) {
    output.SetDebugFilter([text = *args.debugFilter](const std::string& print) {
      return print.find(text) != std::string::npos;
    });
  } else if (args.debugRegex) {
    std::regex pattern;
    try {
      pattern = std::regex(*args.debugRegex, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
      std::fprintf(stderr, "vyraim-sim: --debug-regex %s: %s\n", args.debugRegex->c_str(), error.what());
      return 1;
    }
    output.SetDebugFilter([pattern](const std::string& print) { return std::regex_search(print, pattern); });
  }
  // The flags from the command line are in the registry before the first
  // line runs, and a scenario's own value for them gives way.
  auto flagsValue = [&args](sim::RegistryValueOp& op) {
    for (int i = 0; i < 4; i++) op.data[i] = static_cast<uint8_t>(*args.debugFlags >> (8 * i));
  };
  int status = 0;
  {
    sim::Runner runner(output, captures.get(), base);
    if (args.debugFlags) {
      sim::RegistryValueOp flags{VYRAIM_DEBUG_FLAG_VALUE, frames::Bytes(4)};
      flagsValue(flags);
      runner.Run(flags);
    }
    std::string line;
    bool stopped = false;
    for (size_t number = 1; std::getline(*in, line); number++) {
      output.SetLine(number);
      if (captures) captures->SetLine(number);
      sim::ParsedLine parsed = sim::ParseLine(line);
      Warn(number, parsed);
      if (parsed.kind == sim::ParsedLine::Bad) {
        std::fprintf(stderr, "vyraim-sim: line %zu: %s\n", number, parsed.error.c_str());
        status = 2;
        stopped = true;
        break;
      }
      if (args.debugFlags && parsed.kind == sim::ParsedLine::Run) {
        auto* value = std::get_if<sim::RegistryValueOp>(&parsed.op);
        if (value && value->name == VYRAIM_DEBUG_FLAG_VALUE) flagsValue(*value);
      }
      const std::string error = parsed.kind == sim::ParsedLine::Run ? runner.Run(parsed.op) : "";
      // After an aimed failure the lines that follow meet a machine the
      // scenario was not written for: what they cannot do or did not see is
      // told, and the run goes on to its end so that its end state shows.
      const bool failed = runner.FailuresMet() > 0;
      if (!error.empty()) {
        if (failed) {
          std::fprintf(stderr, "vyraim-sim: line %zu: passed over after an aimed failure: %s\n", number,
                       error.c_str());
          status = 1;
          continue;
        }
        std::fprintf(stderr, "vyraim-sim: line %zu: %s\n", number, error.c_str());
        status = 2;
        stopped = true;
        break;
      }
      // A failed expectation ends the run: what follows was written for
      // what it expected.
      const std::vector<std::string> unmet = runner.TakeUnmet();
      for (const std::string& text : unmet) {
        std::fprintf(stderr, "vyraim-sim: line %zu: %s\n", number, text.c_str());
      }
      if (!unmet.empty()) {
        status = 1;
        if (failed) continue;
        stopped = true;
        break;
      }
    }
    if (!stopped && in->bad()) {
      std::fprintf(stderr, "vyraim-sim: cannot read %s\n", args.scenario.c_str());
      status = 1;
    } else {
      runner.Finish(args.calls);
    }
  }
  output.Flush();
  // A capture that could not be written was told; the run did not do all it was asked.
  if (status == 0 && captures && captures->Failed()) status = 1;
  return status;
}
