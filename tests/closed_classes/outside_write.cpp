// Code outside the message classes, compiled once per PROBE: the reads
// through the accessors compile (PROBE_READS); each write to a storage field,
// the cursor or a result-file member, and each call of an operation only the
// class chain may use, must not.
#include "libUtilSerialization/cp_CCmdProtocolV2.h"

std::uint64_t Probe(CMsgSerializer& message) {
#if defined(PROBE_READS)
    return message.BytesHeld() + message.Capacity() + message.CursorPosition() +
           message.LastPosition() + (message.Data() != nullptr) +
           (message.FileStream() != nullptr) + message.FileName()[0] +
           (message.ResultView() != nullptr) + message.ResultFileName().size();
#elif defined(PROBE_BYTES_USED)
    message.m_dwBytesUsed = 0;
#elif defined(PROBE_DATA)
    message.m_pData = nullptr;
#elif defined(PROBE_OWN_DATA)
    message.m_bOwnData = false;
#elif defined(PROBE_FILE_NAME)
    message.m_szFileName[0] = L'x';
#elif defined(PROBE_FILE_STREAM)
    message.m_pFileStream.reset();
#elif defined(PROBE_DELETE_FILE)
    message.m_bDeleteFile = true;
#elif defined(PROBE_CURSOR)
    message.m_dwCurPos = 0;
#elif defined(PROBE_RESULT_VIEW)
    message.m_pResultView = nullptr;
#elif defined(PROBE_RESULT_FILE)
    message.m_hResultFile = platform::kNoHandle;
#elif defined(PROBE_REWIND)
    message.Rewind();
#elif defined(PROBE_DROP_STORAGE)
    message.DropStorage();
#endif
    return 0;
}
