#include "pipe/pipe_CommandSend.h"

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "pipe/CPipeClient.h"
#include "platform/handle.h"
#include "platform/spill_folder.h"
#include "platform/write_fault.h"

namespace {

// The message's data block once the sender has taken it away: freed when the
// sender returns, whichever way it leaves.
class TakenBlock {
  public:
    explicit TakenBlock(CAccBuffer& buffer) : m_pData(buffer.m_pData), m_bOwned(buffer.m_bOwnData) {
        buffer.m_pData = nullptr;
        buffer.m_dwBufSize = 0;
        buffer.m_dwBytesUsed = 0;
    }
    ~TakenBlock() {
        if (m_bOwned) CAccBuffer::ReleaseStorage(m_pData);
    }
    TakenBlock(const TakenBlock&) = delete;
    TakenBlock& operator=(const TakenBlock&) = delete;

    const unsigned char* Data() const { return m_pData; }

  private:
    unsigned char* m_pData;
    bool m_bOwned;
};

// The message went into file mode, and its spill file can never reach a
// receiver whole now: the sender removes it, since nobody else will. A file
// still open (the pipe did not open, so the message was not readied) goes
// when the message lets go of it; one already closed goes at once.
void DiscardSpillFile(CMsgSerializer& message) {
    if (message.m_szFileName[0] == L'\0') return;
    if (message.m_pFileStream) {
        message.m_bDeleteFile = true;
        return;
    }
    if (platform::DeleteFileAt(message.m_szFileName)) message.m_szFileName[0] = L'\0';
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
    TakenBlock block(message);

    // A spill file that lost bytes would hand the receiver a truncated body.
    if (message.HasFileError()) return Failed(message, log.writeFailed, platform::kErrorWriteFault);

    std::uint32_t written = size;
    if (!pipe.Write(block.Data(), &written)) {
        return Failed(message, log.writeFailed, platform::LastError());
    }
    return true;
}
