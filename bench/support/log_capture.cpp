/*
 * Sends one fixed line through LogPrint and returns the pieces that a receiver on the log pipe got
 * for it.
 */
#include "support/log_capture.h"

#include "liblogclient/logcl_CLogLevelMap.h"
#include "liblogclient/logcl_LogPrint.h"
#include "support/bench_process.h"
#include "support/raw_pipe.h"

namespace bench {

namespace {
constexpr int kWaitSeconds = 5;
}  // namespace

bool DeliverBenchLine() {
    return LogPrint(kLogError, CMPEXA_WFILE, __LINE__, L"%s - delivered line", L"Bench");
}

std::vector<std::string> CaptureBenchLine() {
    LevelWordFor levels(kPassEverything);
    // Bound before the line is sent, so that the client finds a listener to connect to.
    DrainingReceiver receiver(kLogPipe, 1);
    if (!levels.Ok() || !receiver.Ok() || !DeliverBenchLine()) return {};
    const std::vector<std::vector<std::string>> kept = receiver.WaitKept(1, kWaitSeconds);
    return kept.empty() ? std::vector<std::string>() : kept.front();
}

}  // namespace bench
