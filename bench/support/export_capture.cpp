/*
 * Catches what one cmpexaApi_putBlackList call sends by taking both pipes itself, then lets
 * RawSendPieces repeat it. The level word is set and both receivers are bound before the call is
 * made, and the kept connections are then put together as log, command, log.
 */
#include "support/export_capture.h"

#include "cmpexa_api.h"
#include "support/bench_process.h"

namespace bench {

namespace {
constexpr int kWaitSeconds = 5;
}  // namespace

std::vector<CapturedConnection> CapturePutBlackList(const std::string& first,
                                                    const std::string& second, std::uint32_t word) {
    const bool logged = word == kPassEverything;
    LevelWordFor levels(word);
    // One serving thread each: a pipe's connections are kept in the order made.
    DrainingReceiver command(kPexaPipe, 1);
    // Keeps two connections, since the default of one would drop the exit line.
    DrainingReceiver log(kLogPipe, 1, 2);
    if (!levels.Ok() || !command.Ok() || !log.Ok() ||
        cmpexaApi_putBlackList(first.c_str(), second.c_str()) != 1) {
        return {};
    }
    const std::vector<std::vector<std::string>> commands = command.WaitKept(1, kWaitSeconds);
    const std::vector<std::vector<std::string>> lines =
        logged ? log.WaitKept(2, kWaitSeconds) : std::vector<std::vector<std::string>>();
    // WaitKept gives at least the count asked for or nothing, so lines[1] exists whenever lines is
    // not empty.
    if (commands.empty() || (logged && lines.empty())) return {};
    std::vector<CapturedConnection> call;
    if (logged) call.push_back({PipeAddress(kLogPipe), lines[0]});
    call.push_back({PipeAddress(kPexaPipe), commands[0]});
    if (logged) call.push_back({PipeAddress(kLogPipe), lines[1]});
    return call;
}

bool Replay(const std::vector<CapturedConnection>& connections) {
    bool ok = true;
    for (const CapturedConnection& c : connections) ok = RawSendPieces(c.to, c.pieces) && ok;
    return ok;
}

}  // namespace bench
