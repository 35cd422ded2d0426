#include "libUtilSerialization/cp_CCmdProtocolV2.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "libUtilSerialization/cp_CCmdProtocolV2_layout.h"
#include "liblogclient/logcl_LogPrint.h"
#include "platform/env.h"
#include "platform/spill_folder.h"
#include "platform/utf16.h"

// Building and sending the message: construction, the header written and
// read back, PrepareToSend. Everything about the files a message is read
// from (body files, result map files, and letting go of them in Reset and
// the destructor) is the reading half, cp_CCmdProtocolV2_reading.cpp; this
// half calls nothing of it.

namespace {
namespace sending {

// Numbers in the identity are written as signed 32-bit decimals, so a tick
// count of 2^31 or more reads negative.
void AppendSignedDecimal(std::wstring& out, std::uint32_t value) {
    const auto number = static_cast<std::int32_t>(value);
    // Magnitude in 64 bits: the most negative number has no positive twin in 32.
    std::int64_t magnitude = number < 0 ? -std::int64_t{number} : std::int64_t{number};
    wchar_t digits[16];
    std::size_t at = sizeof digits / sizeof digits[0];
    do {
        digits[--at] = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[--at] = L'-';
    out.append(digits + at, digits + sizeof digits / sizeof digits[0]);
}

// Room for the sign and ten digits.
constexpr std::size_t kDecimalChars = 11;

// True when text read back from its UTF-16 form is text again: no surrogate
// that a neighbour could join, nothing past U+10FFFF.
bool ReadsBackAsItself(const std::wstring& text) {
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) return false;
    }
    return true;
}

// "0105": format version 1, protocol revision 5 ("%.2d%.2d" of 1 and 5).
// A constant, not a static made at the first call: the one-time guard of
// such a static would hang a child forked while another thread held it.
constexpr wchar_t kIdentityPrefix[] = L"0105";
constexpr std::size_t kIdentityPrefixChars = sizeof kIdentityPrefix / sizeof kIdentityPrefix[0] - 1;

}  // namespace sending
}  // namespace

const wchar_t* cmdprotocol::SourceFile() {
    return CMPEXA_WFILE;
}

CMsgSerializer::CMsgSerializer(const wchar_t* commandName, int storageMode) {
    const wchar_t* name = commandName != nullptr ? commandName : L"NULL";
    const std::size_t nameLength = std::wcslen(name);
    platform::Env& env = platform::Env::Current();
    m_strIdentity.reserve(sending::kIdentityPrefixChars + nameLength + 3 * sending::kDecimalChars +
                          2);
    m_strIdentity = sending::kIdentityPrefix;
    m_strIdentity.append(name, nameLength);
    sending::AppendSignedDecimal(m_strIdentity, env.TickCount());
    m_strIdentity += L'_';
    sending::AppendSignedDecimal(m_strIdentity, env.ProcessId());
    m_strIdentity += L'_';
    sending::AppendSignedDecimal(m_strIdentity, env.ThreadId());
    m_strCmdName.assign(name, nameLength);
    m_controlBlock.signature[0] = kControlSignature0;
    m_controlBlock.signature[1] = kControlSignature1;
    InsertBlock(&m_controlBlock, sizeof m_controlBlock);
    *this << m_strCmdName;
    const std::uint32_t identityAt = BytesHeld();
    *this << m_strIdentity;
    // Reading the header straight back would give the members their own
    // values again; the cursor is put where that reading would leave it, on
    // the identity's payload last. Only texts that would not come back as
    // themselves, or a header that went to a spill file, are read back.
    if (!InFileMode() && sending::ReadsBackAsItself(m_strIdentity)) {
        PlaceCursor(identityAt + 4, BytesHeld());
    } else {
        ReadHeaderElements();
    }
    // Narrow strings inserted into a message stay with its caller until the
    // message is sent or destroyed (the exports' arguments do): a large one
    // goes to the spill file from where it is.
    m_textOutlivesBuffer = true;
    if (storageMode == kStorageFile) CreateFileModeFile();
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

void CMsgSerializer::RebuildHeader() {
    Clear();
    Rewind();
    WriteHeader();
    WriteHeaderElements();
    ReadHeaderElements();
}

bool CMsgSerializer::PrepareToSend() {
    if (!InFileMode()) return true;
    // A body that did not reach the disk whole must not be sent as a path;
    // the sender refuses a message whose file failed.
    CloseFileStream();
    const bool fileError = HasFileError();
    GrantFileAccess(FileName());
    Reset();
    KeepFileError(fileError);

    const std::u16string path = platform::ToUtf16(FileName(), std::wcslen(FileName()));
    const auto length = static_cast<std::uint32_t>(path.size() * 2 + 2);
    std::string element(4 + std::size_t{length}, '\0');
    for (int i = 0; i < 4; ++i) element[i] = static_cast<char>(length >> (8 * i));
    for (std::size_t i = 0; i < path.size(); ++i) {
        element[4 + 2 * i] = static_cast<char>(path[i] & 0xFF);
        element[4 + 2 * i + 1] = static_cast<char>(path[i] >> 8);
    }
    Append(element.data(), static_cast<std::uint32_t>(element.size()));

    m_controlBlock.flags = (m_controlBlock.flags & ~kFlagReserved1) | kFlagBodyInFile;
    StoreControlBlock();
    return true;
}

// Writes the control block back into the message's bytes, where a whole
// control-block element stands at its place in memory.
void CMsgSerializer::StoreControlBlock() {
    if (Data() != nullptr && BytesHeld() >= cmdprotocol::kControlBlockOffset &&
        cmdprotocol::LoadLE32(Data() + cmdprotocol::kControlLengthOffset) ==
            sizeof m_controlBlock) {
        OverwriteHeld(cmdprotocol::kControlBlockOffset, &m_controlBlock, sizeof m_controlBlock);
    }
}
