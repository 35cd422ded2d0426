/*
 * Sends a command message down the module's command manager pipe; the shared send steps do the
 * work, and the callbacks here log failures as errors naming the sender.
 */
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"

#include <cstdint>

#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"
#include "liblogclient/logcl_LogPrint.h"

namespace {

constexpr const wchar_t* kSenderName = L"cmpexa_OutputCommand";
constexpr int kOpenFailedLine = 61;
constexpr int kWriteFailedLine = 71;

void LogOpenFailed(const platform::Deadline& call, std::uint32_t error) {
    LogPrintWithin(call, kLogError, CMPEXA_WFILE, kOpenFailedLine,
                   L"%s - init pipe client [%s] failed! err=[%d]", kSenderName,
                   kPexaCommandPipeName, static_cast<int>(error));
}

void LogWriteFailed(const platform::Deadline& call, std::uint32_t error) {
    LogPrintWithin(call, kLogError, CMPEXA_WFILE, kWriteFailedLine,
                   L"%s - pipe [%s] send failed!. err=[%d]", kSenderName, kPexaCommandPipeName,
                   static_cast<int>(error));
}

}  // namespace

SendResult cmpexa_OutputCommand(CMsgSerializer& message, const platform::Deadline& deadline) {
    // Both callbacks have the same type, so a swapped pair would still compile: the open logger
    // must come first.
    return SendCommandOnPipe(message, kPexaCommandPipeName, {LogOpenFailed, LogWriteFailed},
                             deadline);
}

bool cmpexa_OutputCommand(CMsgSerializer& message) {
    // The parameter type of SendAsOneCall picks the overload that takes a deadline, so this does
    // not call itself.
    return SendAsOneCall(cmpexa_OutputCommand, message);
}
