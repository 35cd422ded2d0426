#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "pipe/CPipeClient.h"
#include "platform/handle.h"
#include "platform/write_fault.h"

bool SendCommandOnPipe(CMsgSerializer& message, const wchar_t* pipeName,
                       const CommandSendLog& log) {
    CPipeClient pipe;
    if (!pipe.Init(pipeName)) {
        log.openFailed(platform::LastError());
        return false;
    }

    message.PrepareToSend();
    const std::uint32_t size = message.GetSize();
    // From here the sender owns the block and frees it on every path out.
    const CAccBuffer::TakenStorage block = message.TakeStorage();

    // A spill file that lost bytes would hand the receiver a truncated body.
    if (message.HasFileError()) {
        log.writeFailed(platform::kErrorWriteFault);
        return false;
    }

    std::uint32_t written = size;
    if (!pipe.Write(block.Data(), &written)) {
        log.writeFailed(platform::LastError());
        return false;
    }
    return true;
}
