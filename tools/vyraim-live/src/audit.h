// What the plug-in left once unbound and unloaded, in two parts: the host's
// packets, buffers and memory (the plug-in's pools) and the kernel's ledger
// with the objects the plug-in made.
#pragma once

#include <string>
#include <vector>

namespace live {

struct Audit {
  bool poolsWhole = true;
  bool ledgerWhole = true;
  std::vector<std::string> left;  // one line per thing not given back
};
Audit TakeAudit();

}  // namespace live
