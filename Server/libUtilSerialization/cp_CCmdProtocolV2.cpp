#include "libUtilSerialization/cp_CCmdProtocolV2.h"

#include "liblogclient/logcl_LogPrint.h"

// ==== building, resetting and sending =========================================
// (construction, header read-back, Reset, PrepareToSend, destruction)

// ==== reading: loading, body files, result map files ==========================
// Interim forms until the reading side lands: load and attach keep the header
// members in step; files are not followed yet.

void CMsgSerializer::LoadFromBuffer(const unsigned char* bytes, std::uint32_t length) {
    CSerializer::LoadFromBuffer(bytes, length);
    ReadHeaderElements();
}

void CMsgSerializer::AttachBuffer(unsigned char* bytes, std::uint32_t length) {
    CSerializer::AttachBuffer(bytes, length);
    ReadHeaderElements();
}

void CMsgSerializer::ReadFile(const wchar_t*) {}
bool CMsgSerializer::InternalReadFile(const wchar_t*) { return false; }
bool CMsgSerializer::IPCResultFromFileByMemMap(const wchar_t*) { return false; }
void CMsgSerializer::CreateIPCResultMapFile() {}
