#include "libUtilSerialization/cp_CCmdProtocolV2.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "liblogclient/logcl_LogPrint.h"
#include "platform/env.h"
#include "platform/file_mapping.h"
#include "platform/spill_folder.h"
#include "platform/utf16.h"

// ==== building, resetting and sending =========================================
// (construction, header read-back, Reset, PrepareToSend, destruction)

namespace {
namespace sending {

constexpr std::uint32_t kControlBlockOffset = 12;
constexpr std::uint32_t kControlLengthOffset = 8;

// Numbers in the identity are written as signed 32-bit decimals, so a tick
// count of 2^31 or more reads negative.
std::wstring SignedDecimal(std::uint32_t value) {
    return std::to_wstring(static_cast<std::int32_t>(value));
}

std::wstring IdentityPrefix() {
    wchar_t prefix[5] = {};
    std::swprintf(prefix, 5, L"%.2d%.2d", 1, 5);
    return prefix;
}

std::uint32_t LoadLE32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

}  // namespace sending
}  // namespace

CMsgSerializer::CMsgSerializer(const wchar_t* commandName, int storageMode) {
    const wchar_t* name = commandName != nullptr ? commandName : L"NULL";
    platform::Env& env = platform::Env::Current();
    m_strIdentity = sending::IdentityPrefix();
    m_strIdentity += name;
    m_strIdentity += sending::SignedDecimal(env.TickCount());
    m_strIdentity += L"_";
    m_strIdentity += sending::SignedDecimal(env.ProcessId());
    m_strIdentity += L"_";
    m_strIdentity += sending::SignedDecimal(env.ThreadId());
    m_strCmdName = name;
    m_controlBlock.signature[0] = kControlSignature0;
    m_controlBlock.signature[1] = kControlSignature1;
    WriteHeaderElements();
    ReadHeaderElements();
    if (storageMode == kStorageFile) CreateFileModeFile();
}

CMsgSerializer::~CMsgSerializer() {
    if (HoldsResultMapFile()) {
        CloseResultMapFile();
    } else {
        // A half-opened result file must not leak its handles.
        platform::CloseHandle(m_hResultMapping);
        platform::CloseHandle(m_hResultFile);
    }
    // The strings go in reverse order of declaration, then the buffer base
    // closes a still-open spill file and leaves it on disk for the receiver.
}

void CMsgSerializer::ReadHeaderElements() {
    *this >> m_controlBlock;
    *this >> m_strCmdName;
    *this >> m_strIdentity;
}

void CMsgSerializer::WriteHeaderElements() {
    InsertBlock(&m_controlBlock, sizeof m_controlBlock);
    *this << m_strCmdName;
    *this << m_strIdentity;
}

bool CMsgSerializer::HoldsResultMapFile() const {
    return !m_strResultFileName.empty() && m_hResultFile != platform::kNoHandle &&
           m_hResultMapping != platform::kNoHandle;
}

void CMsgSerializer::CloseResultMapFile() {
    // The buffer's data block normally is the view itself; any other block
    // is the buffer's own and stays for Clear or the destructor to free.
    const bool dataIsView = m_pResultView != nullptr && m_pData == m_pResultView;
    if (m_hResultMapping != platform::kNoHandle) {
        if (m_pResultView != nullptr) platform::UnmapWholeView(m_pResultView, m_llResultFileSize);
        platform::CloseHandle(m_hResultMapping);
        m_hResultMapping = platform::kNoHandle;
    }
    if (m_hResultFile != platform::kNoHandle) {
        platform::CloseHandle(m_hResultFile);
        m_hResultFile = platform::kNoHandle;
    }
    if (!m_strResultFileName.empty()) platform::DeleteFileAt(m_strResultFileName.c_str());
    m_llResultFileSize = 0;
    m_pResultView = nullptr;
    m_strResultFileName.clear();
    if (dataIsView) {
        m_pData = nullptr;
        m_dwBufSize = 0;
        m_dwBytesUsed = 0;
    }
}

void CMsgSerializer::ReleaseResultMapFile() {
    CloseResultMapFile();
    // Afterwards the message is a blank one: name "NULL", a new identity,
    // version 1 and a fresh control block.
    const CMsgSerializer blank(nullptr, kStorageMemory);
    CAccBuffer::operator=(blank);
    m_dwCurPos = 0;
    m_dwLastPos = 0;
    ReadVersion();
    ReadHeaderElements();
}

bool CMsgSerializer::Reset() {
    if (HoldsResultMapFile()) ReleaseResultMapFile();
    Clear();
    m_dwCurPos = 0;
    m_dwLastPos = 0;
    WriteHeader();
    WriteHeaderElements();
    ReadHeaderElements();
    return true;
}

bool CMsgSerializer::PrepareToSend() {
    if (!m_pFileStream) return true;
    m_pFileStream->close();
    // A body that did not reach the disk whole must not be sent as a path;
    // the sender refuses a message whose file failed.
    const bool fileError = HasFileError() || m_pFileStream->fail();
    m_pFileStream.reset();
    GrantFileAccess(m_szFileName);
    Reset();
    m_bFileError = fileError;

    const std::u16string path = platform::ToUtf16(m_szFileName, std::wcslen(m_szFileName));
    const auto length = static_cast<std::uint32_t>(path.size() * 2 + 2);
    std::string element(4 + std::size_t{length}, '\0');
    for (int i = 0; i < 4; ++i) element[i] = static_cast<char>(length >> (8 * i));
    for (std::size_t i = 0; i < path.size(); ++i) {
        element[4 + 2 * i] = static_cast<char>(path[i] & 0xFF);
        element[4 + 2 * i + 1] = static_cast<char>(path[i] >> 8);
    }
    Append(element.data(), static_cast<std::uint32_t>(element.size()));

    m_controlBlock.flags = (m_controlBlock.flags & ~kFlagReserved1) | kFlagBodyInFile;
    if (m_pData != nullptr &&
        m_dwBytesUsed >= sending::kControlBlockOffset + sizeof m_controlBlock &&
        sending::LoadLE32(m_pData + sending::kControlLengthOffset) == sizeof m_controlBlock) {
        std::memcpy(m_pData + sending::kControlBlockOffset, &m_controlBlock, sizeof m_controlBlock);
    }
    return true;
}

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
