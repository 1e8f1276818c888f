// vyraim-agent: the reference agent of the control device. See README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "agent.h"
#include "options.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(vyagent::kUsage, stdout);
    return 0;
  }
  vyagent::Options options;
  std::string error;
  if (!vyagent::ParseOptions(args, &options, &error)) {
    std::fprintf(stderr, "vyraim-agent: %s\n%s", error.c_str(), vyagent::kUsage);
    return 2;
  }
  return vyagent::RunAgent(options);
}
