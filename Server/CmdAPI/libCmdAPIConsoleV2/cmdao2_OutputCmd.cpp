#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"

#include <cstdint>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "liblogclient/logcl_LogPrint.h"
#include "pipe/CPipeClient.h"
#include "platform/handle.h"
#include "platform/write_fault.h"

namespace {

// The console's handler logs its pipe failures as warnings.
constexpr int kSenderLevel = 5;
constexpr int kOpenFailedLine = 62;
constexpr int kWriteFailedLine = 72;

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

void LogWriteFailed(std::uint32_t error) {
    LogPrint(kSenderLevel, CMPEXA_WFILE, kWriteFailedLine, L"pipe [%s] send failed!. err=[%d]",
             kConsoleCommandPipeName, static_cast<int>(error));
}

}  // namespace

bool cmdao2_OutputCommand(CMsgSerializer& message) {
    CPipeClient pipe;
    if (!pipe.Init(kConsoleCommandPipeName)) {
        const std::uint32_t error = platform::LastError();
        LogPrint(kSenderLevel, CMPEXA_WFILE, kOpenFailedLine,
                 L"init pipe client [%s] failed! err=[%d]", kConsoleCommandPipeName,
                 static_cast<int>(error));
        return false;
    }

    message.PrepareToSend();
    const std::uint32_t size = message.GetSize();
    TakenBlock block(message);

    // A spill file that lost bytes would hand the receiver a truncated body.
    if (message.HasFileError()) {
        LogWriteFailed(platform::kErrorWriteFault);
        return false;
    }

    std::uint32_t written = size;
    if (!pipe.Write(block.Data(), &written)) {
        const std::uint32_t error = platform::LastError();
        LogWriteFailed(error);
        return false;
    }
    return true;
}
