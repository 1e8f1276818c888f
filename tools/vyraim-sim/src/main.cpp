// vyraim-sim: runs the plug-in in the simulated host from a scenario, one
// JSON op per line, and prints what happened as JSON lines (or a readable
// summary), with optional pcap captures per adapter.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "pcap_files.h"
#include "runner.h"
#include "scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: vyraim-sim [--pcap DIR] [--summary] [--echo-debug] [--check] SCENARIO\n"
    "  SCENARIO      a file of JSON ops, one per line, or - for standard input\n"
    "  --pcap DIR    write DIR/ADAPTER-sent.pcap, -up.pcap and -wire.pcap\n"
    "  --summary     print one readable line per event instead of JSON\n"
    "  --echo-debug  also copy each debug print to standard error\n"
    "  --check       report every bad line, running none (exit 2 if any)\n";

struct Arguments {
  std::optional<std::string> pcapDir;
  bool summary = false;
  bool echoDebug = false;
  bool check = false;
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
    } else if (arg == "--echo-debug") {
      args.echoDebug = true;
    } else if (arg == "--pcap") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vyraim-sim: --pcap needs a directory\n%s", kUsage);
        std::exit(1);
      }
      args.pcapDir = argv[++i];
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
  return args;
}

// Every line is read and none is run, so that all the bad ones are told at
// once.
int CheckOnly(std::istream& in, const std::string& name) {
  int status = 0;
  std::string line;
  for (size_t number = 1; std::getline(in, line); number++) {
    const sim::ParsedLine parsed = sim::ParseLine(line);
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

  std::unique_ptr<sim::Captures> captures;
  if (args.pcapDir) {
    std::error_code error;
    std::filesystem::create_directories(*args.pcapDir, error);
    if (error) {
      std::fprintf(stderr, "vyraim-sim: cannot make %s: %s\n", args.pcapDir->c_str(), error.message().c_str());
      return 1;
    }
    captures = std::make_unique<sim::Captures>(*args.pcapDir);
  }

  sim::Output output(stdout, args.summary, args.echoDebug);
  int status = 0;
  {
    sim::Runner runner(output, captures.get(), base);
    std::string line;
    for (size_t number = 1; std::getline(*in, line); number++) {
      sim::ParsedLine parsed = sim::ParseLine(line);
      std::string error = parsed.kind == sim::ParsedLine::Bad ? parsed.error : "";
      if (parsed.kind == sim::ParsedLine::Run) error = runner.Run(parsed.op);
      if (!error.empty()) {
        std::fprintf(stderr, "vyraim-sim: line %zu: %s\n", number, error.c_str());
        status = 2;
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
        break;
      }
    }
    if (status == 0 && in->bad()) {
      std::fprintf(stderr, "vyraim-sim: cannot read %s\n", args.scenario.c_str());
      status = 1;
    }
  }
  output.Flush();
  return status;
}
