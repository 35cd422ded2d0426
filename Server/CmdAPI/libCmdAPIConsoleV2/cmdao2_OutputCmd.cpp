/*
 * Sends a command message down the console's pipe by giving the shared send steps that pipe's name
 * and two callbacks, which log a failed open or write as warnings.
 */
#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"

#include <cstdint>

#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"
#include "liblogclient/logcl_LogPrint.h"

namespace {

// The console's handler logs its pipe failures as warnings.
constexpr LevelNumber kSenderLevel = LevelNumber::kWarning;
// Logged as the source position in place of the real line, so moving code here leaves the log
// output unchanged.
constexpr int kOpenFailedLine = 62;
constexpr int kWriteFailedLine = 72;

void LogOpenFailed(const platform::Deadline& call, std::uint32_t error) {
    LogPrintWithin(call, kSenderLevel, CMPEXA_WFILE, kOpenFailedLine,
                   L"init pipe client [%s] failed! err=[%d]", kConsoleCommandPipeName,
                   static_cast<int>(error));
}

// Also called when the message's spill file lost bytes; error is then the write-fault code and the
// pipe received nothing.
void LogWriteFailed(const platform::Deadline& call, std::uint32_t error) {
    LogPrintWithin(call, kSenderLevel, CMPEXA_WFILE, kWriteFailedLine,
                   L"pipe [%s] send failed!. err=[%d]", kConsoleCommandPipeName,
                   static_cast<int>(error));
}

}  // namespace

SendResult cmdao2_OutputCommand(CMsgSerializer& message, const platform::Deadline& deadline) {
    return SendCommandOnPipe(message, kConsoleCommandPipeName, {LogOpenFailed, LogWriteFailed},
                             deadline);
}

bool cmdao2_OutputCommand(CMsgSerializer& message) {
    return SendAsOneCall(cmdao2_OutputCommand, message);
}
