#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "pipe/CPipeClient.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "platform/handle.h"
#include "platform/spill_folder.h"

namespace {

// The message went into file mode, and its spill file can never reach a
// receiver whole now: the sender removes it, since nobody else will. A file
// still open (the pipe did not open, so the message was not readied) goes
// when the message lets go of it; one already closed goes at once.
void DiscardSpillFile(CMsgSerializer& message) {
    if (message.FileName()[0] == L'\0') return;
    if (message.FileStream() != nullptr) {
        message.MarkFileForDeletion(true);
        return;
    }
    if (platform::DeleteFileAt(message.FileName())) message.ForgetFile();
}

// Logs a failure; the cause travels on as the value returned.
SendResult Failed(CMsgSerializer& message, SendStep step, std::uint32_t error,
                  void (*logLine)(const platform::Deadline&, std::uint32_t),
                  const platform::Deadline& deadline) {
    DiscardSpillFile(message);
    logLine(deadline, error);
    return SendResult::Failed(step, error);
}

}  // namespace

SendResult SendCommandOnPipe(CMsgSerializer& message, const wchar_t* pipeName,
                             const CommandSendLog& log, const platform::Deadline& deadline) {
    CPipeClient pipe(deadline);
    if (!pipe.Init(pipeName)) {
        return Failed(message, SendStep::kOpen, platform::LastError(), log.openFailed, deadline);
    }

    message.PrepareToSend();
    const std::uint32_t size = message.GetSize();
    // From here the sender owns the block and frees it on every path out.
    const CAccBuffer::TakenStorage block = message.TakeStorage();

    // A spill file that lost bytes would hand the receiver a truncated body.
    if (message.HasFileError()) {
        return Failed(message, SendStep::kSpillFile, platform::kErrorWriteFault, log.writeFailed,
                      deadline);
    }

    std::uint32_t written = size;
    if (!pipe.Write(block.Data(), &written)) {
        return Failed(message, SendStep::kWrite, platform::LastError(), log.writeFailed, deadline);
    }
    return SendResult::Sent();
}

bool SendAsOneCall(SendResult (*send)(CMsgSerializer&, const platform::Deadline&),
                   CMsgSerializer& message) {
    const SendResult result =
        send(message, platform::Deadline::After(platform::Env::Current().CallBoundMs()));
    if (!result) platform::SetLastError(result.Code());
    return result.WasSent();
}
