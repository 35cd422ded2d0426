// What one export call sends, connection by connection, caught once by
// draining receivers on the command and log pipes, and a raw client that
// replays it: the same connections in the same order with the same pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/raw_pipe.h"

namespace bench {

struct CapturedConnection {
    PipeAddress to;
    std::vector<std::string> pieces;
};

// cmpexaApi_putBlackList(first, second) with the level word set to word.
// With every level logged the call sends its entry line, the command and its
// exit line, in that order; filtered, the command alone. Empty when the call
// failed or a connection did not come. Both pipes must be free.
std::vector<CapturedConnection> CapturePutBlackList(const std::string& first,
                                                    const std::string& second, std::uint32_t word);

// Makes every connection in turn, as the raw client does.
bool Replay(const std::vector<CapturedConnection>& connections);

}  // namespace bench
