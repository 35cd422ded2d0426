#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "pipe/CPipeClient.h"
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

// Logs a failure and leaves its cause as the thread's last error, which the
// log line itself may have changed.
bool Failed(CMsgSerializer& message, void (*logLine)(std::uint32_t), std::uint32_t error) {
    DiscardSpillFile(message);
    logLine(error);
    platform::SetLastError(error);
    return false;
}

}  // namespace

bool SendCommandOnPipe(CMsgSerializer& message, const wchar_t* pipeName,
                       const CommandSendLog& log) {
    CPipeClient pipe;
    if (!pipe.Init(pipeName)) return Failed(message, log.openFailed, platform::LastError());

    message.PrepareToSend();
    const std::uint32_t size = message.GetSize();
    // From here the sender owns the block and frees it on every path out.
    const CAccBuffer::TakenStorage block = message.TakeStorage();

    // A spill file that lost bytes would hand the receiver a truncated body.
    if (message.HasFileError()) return Failed(message, log.writeFailed, platform::kErrorWriteFault);

    std::uint32_t written = size;
    if (!pipe.Write(block.Data(), &written)) {
        return Failed(message, log.writeFailed, platform::LastError());
    }
    return true;
}
