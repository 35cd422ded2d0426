#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"

#include <cstdint>

#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"
#include "liblogclient/logcl_LogPrint.h"

namespace {

// The console's handler logs its pipe failures as warnings.
constexpr LevelNumber kSenderLevel = LevelNumber::kWarning;
constexpr int kOpenFailedLine = 62;
constexpr int kWriteFailedLine = 72;

void LogOpenFailed(std::uint32_t error) {
    LogPrint(kSenderLevel, CMPEXA_WFILE, kOpenFailedLine, L"init pipe client [%s] failed! err=[%d]",
             kConsoleCommandPipeName, static_cast<int>(error));
}

void LogWriteFailed(std::uint32_t error) {
    LogPrint(kSenderLevel, CMPEXA_WFILE, kWriteFailedLine, L"pipe [%s] send failed!. err=[%d]",
             kConsoleCommandPipeName, static_cast<int>(error));
}

}  // namespace

bool cmdao2_OutputCommand(CMsgSerializer& message) {
    return SendCommandOnPipe(message, kConsoleCommandPipeName, {LogOpenFailed, LogWriteFailed});
}
