// The log line the benchmarks deliver, sent by the library, and the pieces a
// receiver got for it, so that a raw client can replay the very same bytes.
#pragma once

#include <string>
#include <vector>

namespace bench {

// One LogPrint of class E through the library's log client (this program's
// copy); true when it was delivered.
bool DeliverBenchLine();

// The pieces of one DeliverBenchLine as a draining receiver got them (the
// level word passing everything meanwhile); empty when none came. The log
// pipe must be free.
std::vector<std::string> CaptureBenchLine();

}  // namespace bench
