// The V2 command message: version, control block, command name, identity,
// then the argument elements; loadable back from bytes, body files and
// memory-mapped result files. Building and sending: cp_CCmdProtocolV2.cpp;
// reading: cp_CCmdProtocolV2_reading.cpp.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "libUtilSerialization/cp_claimed_body_file.h"
#include "libUtilSerialization/util_serializer.h"
#include "platform/handle.h"
#include "platform/sender_identity.h"

struct CMD_CONTROL_BLOCK {
    std::uint8_t signature[2];
    std::uint16_t reserved1;
    std::uint32_t flags;
    std::uint32_t resultCode;
    std::uint32_t reserved2;
};
static_assert(sizeof(CMD_CONTROL_BLOCK) == 16);

inline constexpr std::uint8_t kControlSignature0 = 0x20;
inline constexpr std::uint8_t kControlSignature1 = 0xAC;
inline constexpr std::uint32_t kFlagReserved1 = 1;
inline constexpr std::uint32_t kFlagBodyInFile = 2;
inline constexpr std::uint32_t kResultNoMemory = 0x8009000E;

// Body files from this size on are mapped and read in place; smaller ones
// are copied into the message.
inline constexpr std::int64_t kBodyMapThreshold = 52428800;

inline constexpr int kStorageMemory = 1;
inline constexpr int kStorageFile = 2;

class CMsgSerializer : public CSerializer {
  public:
    // Narrow strings inserted into the message must stay valid and unchanged
    // until it is sent, reset or destroyed: a large one is read from where it
    // is, as late as the spill file or the send needs it.
    CMsgSerializer(const wchar_t* commandName, int storageMode);
    ~CMsgSerializer() override;
    CMsgSerializer(const CMsgSerializer&) = delete;
    CMsgSerializer& operator=(const CMsgSerializer&) = delete;

    bool Reset() override;
    void LoadFromBuffer(const unsigned char* bytes, std::uint32_t length) override;
    // The same for bytes that the receiver took from sender: a body file the
    // message names is then followed, mapped or deleted only when it is a
    // regular file that sender owns, opened without following a link or
    // blocking and claimed for this reader (a second message naming it finds
    // it taken or gone). A sender that is not Known() trusts no body file.
    void LoadFromBuffer(const unsigned char* bytes, std::uint32_t length,
                        const platform::SenderIdentity& sender);
    void AttachBuffer(unsigned char* bytes, std::uint32_t length) override;

    // Readies the message for the pipe: a message in file mode becomes its
    // short form (header and the spill file's path, body-in-file flag set).
    bool PrepareToSend();

    // Body files of at least bytes (1 at the least: an empty file cannot be
    // mapped) are mapped instead of copied from now on, by this message's
    // loads and the body files they follow: a receiver that must bound its
    // memory whatever the body's size maps every one it may.
    void MapBodyFilesFrom(std::int64_t bytes) { m_mapBodyFrom = bytes > 0 ? bytes : 1; }

    // Reading side. Names given here are the caller's own and are trusted.
    void ReadFile(const wchar_t* fileName);
    bool InternalReadFile(const wchar_t* fileName);
    bool IPCResultFromFileByMemMap(const wchar_t* fileName);
    void CreateIPCResultMapFile();

    using CSerializer::operator<<;
    using CSerializer::operator>>;

    // The result map file the message reads in place, if any.
    const std::wstring& ResultFileName() const { return m_strResultFileName; }
    platform::Handle ResultFile() const { return m_hResultFile; }
    platform::Handle ResultMapping() const { return m_hResultMapping; }
    std::int64_t ResultFileSize() const { return m_llResultFileSize; }
    void* ResultView() const { return m_pResultView; }

    CMD_CONTROL_BLOCK m_controlBlock = {};
    std::wstring m_strCmdName;
    std::wstring m_strIdentity;
    std::wstring m_strMsgFileName;

  protected:
    // Steps 2 to 4 of the header read-back: control block, name, identity.
    void ReadHeaderElements();
    // Control block, command name and identity as elements, from the members.
    void WriteHeaderElements();
    // Reset's building half: only the header in the buffer, the members kept.
    void RebuildHeader();

  private:
    // Writes the control block back into the message's bytes.
    void StoreControlBlock();

    // ---- the reading half (cp_CCmdProtocolV2_reading.cpp) ----
    bool HoldsResultMapFile() const;
    // Unmaps and closes the result map file, deletes it, and makes the
    // message a blank one (name "NULL", new identity, fresh control block).
    void ReleaseResultMapFile();
    // The first half of that: the file let go of and the view detached from
    // the buffer, the message left as it is (for the destructor).
    void CloseResultMapFile();
    // Lets go of every file the reading half holds, as a Reset or a load does.
    void LetGoOfReadFiles();
    bool DataIsView() const;
    // LoadFromBuffer; sender null keeps the rule for callers that name none.
    void Load(const unsigned char* bytes, std::uint32_t length,
              const platform::SenderIdentity* sender);
    // Reset, then Load of a body's gathered bytes with the same sender.
    void LoadCollection(const std::string& collection, const platform::SenderIdentity* sender);
    // ReadFile for a path from sender's message: one claimed handle throughout.
    void ReadSendersFile(const wchar_t* name, const platform::SenderIdentity& sender);
    // The body of InternalReadFile, also run with a stream that was never
    // opened for a path that is not followed (it then reads as a missing file).
    bool ReadBodyStream(const wchar_t* name, std::unique_ptr<std::fstream> stream);
    // The copy of a claimed file, read through its handle and deleted through it.
    bool ReadClaimedBody(const wchar_t* name, platform::UniqueHandle file, std::int64_t size,
                         const platform::SenderIdentity& sender);
    void LogBodySize(const wchar_t* name, std::int64_t size);
    bool BodyHandedOn() const;
    void AttachBodyStream(std::unique_ptr<std::fstream> stream, const wchar_t* deleteByName);
    // IPCResultFromFileByMemMap, with the file already open and claimed when
    // claimed is valid (then it is not looked up by name again).
    bool MapResultFile(const wchar_t* fileName, platform::UniqueHandle claimed);
    void MapOpenedResultFile(platform::UniqueHandle file);
    // Unmaps and closes what a failed result-file attempt opened.
    void DropUnusableResultFile();
    void ForgetView();

    // The result map file: only the reading half writes these.
    std::wstring m_strResultFileName;
    platform::Handle m_hResultFile = platform::kNoHandle;
    platform::Handle m_hResultMapping = platform::kNoHandle;
    std::int64_t m_llResultFileSize = 0;
    void* m_pResultView = nullptr;

    // Body files followed by the load in progress (chains are cut short).
    int m_bodyFileDepth = 0;
    // The size from which a body file is mapped rather than copied.
    std::int64_t m_mapBodyFrom = kBodyMapThreshold;
    // The claimed body file whose copy the message holds: deleted, through
    // its claim, when the message lets go of the body.
    std::unique_ptr<cmdprotocol::ClaimedBodyFile> m_claimedBody;
};
