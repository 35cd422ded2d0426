// The reading side on Windows: only drive-absolute spill names are followed,
// matched without regard to case; shares, devices, pipes, alternate streams
// and short aliases are not; with a sender named, only its own files.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <string>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "support/cmdmsg_bytes.h"
#include "support/msgread_files.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuildMessage;

TEST(MsgReadingWin32, SpillNameIsMatchedWithoutRegardToCase) {
    testing_support::ScratchDir dir;
    const fs::path upper = dir.Path() / L"MSTAB12.TMP";
    msgread::WriteFile(upper, BuildMessage(L"UPPER", L"ID", 0, {"u"}));
    CMsgSerializer reader(nullptr, kStorageMemory);
    msgread::Load(reader, msgread::PipeForm(L"CMD", L"ID", upper.wstring()));
    EXPECT_EQ(reader.m_strCmdName, L"UPPER");
    EXPECT_EQ(msgread::NextNarrow(reader), "u");
    reader.Reset();
    EXPECT_FALSE(fs::exists(upper));
}

TEST(MsgReadingWin32, PathsOutsideALocalFolderAreNotFollowed) {
    testing_support::ScratchDir dir;
    const fs::path body = msgread::SpillName(dir.Path());
    msgread::WriteFile(body, BuildMessage(L"CMD", L"ID", 0, {}));
    const std::wstring name = body.filename().wstring();
    const std::wstring drive = body.wstring().substr(0, 2);  // "C:"
    const std::wstring rest = body.wstring().substr(2);      // "\...\mstNNNN.tmp"
    const std::wstring cases[] = {
        L"\\\\127.0.0.1\\" + std::wstring(1, drive[0]) + L"$" + rest,  // share
        L"\\\\?\\" + body.wstring(),                                   // long-path namespace
        L"\\\\.\\" + body.wstring(),                                   // device namespace
        L"\\\\.\\pipe\\" + name,                                       // a pipe
        drive + rest.substr(1),  // "C:..." relative to the drive's folder
        name,                    // relative to the working folder
    };
    for (const std::wstring& path : cases) {
        msgread::ExpectNotFollowed(path, fs::path(path).string());
        EXPECT_TRUE(fs::exists(body));
    }
}

TEST(MsgReadingWin32, StreamsAndShortAliasesAreNotFollowed) {
    testing_support::ScratchDir dir;
    const fs::path body = msgread::SpillName(dir.Path());
    msgread::WriteFile(body, BuildMessage(L"CMD", L"ID", 0, {}));
    const fs::path tilde = dir.Path() / L"mst~1.tmp";
    msgread::WriteFile(tilde, BuildMessage(L"CMD", L"ID", 0, {}));
    msgread::ExpectNotFollowed(body.wstring() + L":x.tmp", "alternate stream");
    msgread::ExpectNotFollowed(tilde.wstring(), "short alias form");
    EXPECT_TRUE(fs::exists(body));
    EXPECT_TRUE(fs::exists(tilde));
}

// Gives path to the owner identity; false when the system refuses or does
// not keep it (Wine rebuilds owners from the Unix file).
bool GiveFileTo(const fs::path& path, const platform::SenderIdentity& owner) {
    std::string sid = owner.Token();
    if (::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION, sid.data(), nullptr, nullptr,
                                nullptr) != ERROR_SUCCESS) {
        return false;
    }
    PSID kept = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool same =
        ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &kept,
                                nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
        kept != nullptr && ::EqualSid(kept, sid.data());
    if (descriptor != nullptr) ::LocalFree(descriptor);
    return same;
}

TEST(MsgReadingWin32, AFileOwnedByAnotherUserIsNotFollowedForTheSender) {
    testing_support::ScratchDir dir;
    const std::string bytes = BuildMessage(L"VICTIM", L"V", 0, {"secret"});
    const fs::path body = msgread::SpillName(dir.Path());
    msgread::WriteFile(body, bytes);
    if (!GiveFileTo(body, msgread::OtherUser())) {
        GTEST_SKIP() << "this system does not keep a file owner other than the user";
    }
    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_EQ(msgread::LoadCodeFrom(reader, msgread::PipeForm(L"CMD", L"ID", body.wstring()),
                                    msgread::OwnUser()),
              kBufferOutOfRange);
    EXPECT_FALSE(msgread::ResultFileOpen(reader));
    reader.Reset();
    EXPECT_EQ(msgread::ReadFile(body), bytes);
}

// A mapped file cannot be cut short under the reader: the system refuses,
// and the message reads on whole.
TEST(MsgReadingWin32, AMappedFileCannotBeTruncatedUnderTheReader) {
    testing_support::ScratchDir dir;
    const fs::path body = msgread::SpillName(dir.Path());
    msgread::WriteFile(body, BuildMessage(L"MAPPED", L"ID", 0, {"one", "two"}));
    CMsgSerializer reader(nullptr, kStorageMemory);
    ASSERT_TRUE(reader.IPCResultFromFileByMemMap(body.wstring().c_str()));
    std::error_code error;
    fs::resize_file(body, 0, error);
    if (!error) GTEST_SKIP() << "this system lets a mapped file be truncated";
    EXPECT_EQ(msgread::NextNarrow(reader), "one");
    EXPECT_EQ(msgread::NextNarrow(reader), "two");
    reader.Reset();
    EXPECT_FALSE(fs::exists(body));
}

}  // namespace
