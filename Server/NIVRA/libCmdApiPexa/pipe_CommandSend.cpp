#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "pipe/CPipeClient.h"
#include "platform/handle.h"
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

}  // namespace

bool SendCommandOnPipe(CMsgSerializer& message, const wchar_t* pipeName,
                       const CommandSendLog& log) {
    CPipeClient pipe;
    if (!pipe.Init(pipeName)) {
        log.openFailed(platform::LastError());
        return false;
    }

    message.PrepareToSend();
    const std::uint32_t size = message.GetSize();
    TakenBlock block(message);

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
