// The spill folder and spill file on Windows: the registry value's 32-bit
// view, GetTempFileNameW names, and the three-entry access list.
#include <windows.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "libUtilSerialization/util_acc_buffer.h"
#include "platform/spill_folder.h"
#include "platform/win32/file_access_win32.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RemoveSpillFile;
using testing_support::ScopedLocalPathSetting;
using testing_support::ScratchDir;
using testing_support::SpillFilesIn;

constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\Halden\\service\\Information";
// The position counts: entry i of an access list is compared with string i here.
constexpr const wchar_t* kOrderedSids[] = {L"S-1-5-32-568", L"S-1-5-17", L"S-1-5-18"};

fs::path InternetCache() {
    // The buffer starts zeroed, so a failed lookup that writes nothing gives an empty path. The
    // check is EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    wchar_t folder[platform::kSpillPathChars] = {};
    EXPECT_TRUE(platform::InternetCacheFolder(folder));
    return fs::path(folder);
}

// Checks one list entry by entry. acceptMapped: a system that stores the list
// may keep GENERIC_ALL mapped to the file's own rights.
void ExpectSpillList(const ACL* acl, bool acceptMapped) {
    // A failed ASSERT leaves only this helper, not the test that called it. The casts below are
    // there because these Windows calls take non-const pointers.
    ASSERT_NE(acl, nullptr);
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(const_cast<ACL*>(acl), &info, sizeof info, AclSizeInformation));
    ASSERT_EQ(info.AceCount, 3u);
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(const_cast<ACL*>(acl), i, &raw));
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // Both inherit flags and no others: 1 | 2 = 3, so an entry marked as inherited as well
        // would fail.
        EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        if (acceptMapped && ace->Mask == FILE_ALL_ACCESS) continue;
        EXPECT_EQ(ace->Mask, 0x10000000u);
        PSID expected = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(kOrderedSids[i], &expected));
        // SidStart is the first DWORD of a SID stored inside the entry itself, so its address
        // serves as the SID pointer.
        EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&ace->SidStart), expected));
        // ConvertStringSidToSidW allocates the SID, and the caller has to release it with
        // LocalFree.
        LocalFree(expected);
    }
}

TEST(SpillAccessWin32, DescriptorHoldsTheThreeEntriesInOrder) {
    platform::win32::SpillFileSecurity security;
    ASSERT_TRUE(platform::win32::BuildSpillFileSecurity(security));
    EXPECT_TRUE(IsValidSecurityDescriptor(&security.descriptor));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(&security.descriptor, &control, &revision));
    EXPECT_EQ(revision, 1u);
    // Both flags start at the opposite of what is expected, so the checks pass only if the call
    // really fills them in.
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&security.descriptor, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    // Compares addresses, not contents: the descriptor points at the list held inside the security
    // object, so that object must live as long as the descriptor is used.
    ASSERT_EQ(dacl, security.Acl());
    EXPECT_EQ(dacl->AclRevision, 2);
    // AclSize is the full 1024 bytes set aside for the list, not the smaller space its three
    // entries take.
    EXPECT_EQ(dacl->AclSize, 1024);
    ExpectSpillList(dacl, false);
}

// Wine answers with a list rebuilt from Unix mode bits; the read-back is
// checked only where the system keeps the list it was given.
TEST(SpillAccessWin32, DestroyedSpillFileCarriesTheList) {
    ScratchDir setting;
    fs::create_directory(setting.Path() / "temp");
    ScopedLocalPathSetting local(setting.WPath());
    std::wstring name;
    {
        CAccBuffer buf;
        buf.Append("abc", 3);
        ASSERT_TRUE(buf.CreateFileModeFile());
        // Copied into a wstring because the name is needed after the buffer is gone; the access
        // list is read from the file it leaves behind.
        name = buf.FileName();
    }
    DWORD needed = 0;
    // With a null buffer of size 0 this call is meant to fail; it is made only to learn how many
    // bytes the descriptor needs, so its result is not checked.
    GetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    ASSERT_GT(needed, 0u);
    std::vector<unsigned char> bytes(needed);
    ASSERT_TRUE(
        GetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, bytes.data(), needed, &needed));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // The dacl pointer leads into the bytes vector, which must therefore stay alive and unresized
    // until the last check.
    ASSERT_TRUE(GetSecurityDescriptorDacl(bytes.data(), &present, &dacl, &defaulted));
    ACL_SIZE_INFORMATION info{};
    // The order protects the calls: present is tested first, then the pointer, and only then is
    // the list read. A present but null list is legal in Windows and also ends in the skip.
    if (!present || dacl == nullptr ||
        !GetAclInformation(dacl, &info, sizeof info, AclSizeInformation) || info.AceCount != 3) {
        GTEST_SKIP() << "the system does not keep the list it was given";
    }
    ExpectSpillList(dacl, true);
}

// The library's own view is the 32-bit one: a value only in the 64-bit view
// is not seen.
class Scoped64BitValue {
  public:
    // Writes Local_Path in the 64-bit registry view for a scope. KEY_WOW64_64KEY selects that view
    // whatever the bitness of the test program. Creating a key under HKEY_LOCAL_MACHINE usually
    // needs administrator rights; when it fails, the object stays empty and Ok() returns false.
    explicit Scoped64BitValue(const std::wstring& value) {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &m_key,
                            nullptr) != ERROR_SUCCESS) {
            m_key = nullptr;
            return;
        }
        // The registry wants the size in bytes with the terminating zero included: a path of 10
        // characters gives (10 + 1) * 2 = 22.
        RegSetValueExW(m_key, L"Local_Path", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    ~Scoped64BitValue() {
        if (m_key == nullptr) return;
        // Only the value is deleted; the key itself stays, even if the constructor created it.
        RegDeleteValueW(m_key, L"Local_Path");
        RegCloseKey(m_key);
    }
    Scoped64BitValue(const Scoped64BitValue&) = delete;
    Scoped64BitValue& operator=(const Scoped64BitValue&) = delete;
    bool Ok() const { return m_key != nullptr; }

  private:
    HKEY m_key = nullptr;
};

TEST(SpillFolderWin32, ValueInThe64BitViewIsNotUsed) {
    ScratchDir setting;
    fs::create_directory(setting.Path() / "temp");
    ScopedLocalPathSetting none(std::nullopt);
    Scoped64BitValue other(setting.WPath());
    // Without this check a failed registry write would let the test pass for the wrong reason,
    // since no value would exist in either view.
    ASSERT_TRUE(other.Ok());
    CAccBuffer buf;
    ASSERT_TRUE(buf.CreateFileModeFile());
    const fs::path name(buf.FileName());
    EXPECT_TRUE(SpillFilesIn(setting.Path() / "temp").empty());
    // equivalent asks whether both paths lead to the same folder, so a difference in case or a
    // short 8.3 name does not matter. Both must exist, or it throws.
    EXPECT_TRUE(fs::equivalent(name.parent_path(), InternetCache()));
    // The file lies in the real cache folder, outside any ScratchDir, so the test removes it
    // itself. Clear comes first because Windows normally refuses to delete a file that is still
    // open.
    buf.Clear();
    EXPECT_TRUE(RemoveSpillFile(name));
}

TEST(SpillFolderWin32, NameIsFormedFromThePrefix) {
    ScratchDir setting;
    fs::create_directory(setting.Path() / "temp");
    ScopedLocalPathSetting local(setting.WPath());
    CAccBuffer buf;
    ASSERT_TRUE(buf.CreateFileModeFile());
    const fs::path name(buf.FileName());
    EXPECT_EQ(name.parent_path(), setting.Path() / "temp");
    // GetTempFileNameW puts up to four hex digits after the three-letter prefix, so mst1A2F.tmp
    // and mst7.tmp both match; icase covers digits and extension in either case.
    EXPECT_TRUE(std::regex_match(name.filename().wstring(),
                                 std::wregex(L"mst[0-9a-f]{1,4}\\.tmp", std::regex::icase)));
}

TEST(SpillFolderWin32, MissingTempSubfolderTriesNoOtherFolder) {
    ScratchDir setting;  // no "temp" inside
    ScopedLocalPathSetting local(setting.WPath());
    // These two folders are shared with other programs and earlier runs, so the test compares
    // counts before and after; only the private setting folder can be expected to be empty.
    const auto before = SpillFilesIn(InternetCache()).size();
    wchar_t temp[platform::kSpillPathChars] = {};
    ASSERT_TRUE(platform::TempFolder(temp));
    const auto beforeTemp = SpillFilesIn(temp).size();
    CAccBuffer buf;
    EXPECT_FALSE(buf.CreateFileModeFile());
    EXPECT_EQ(buf.FileName()[0], L'\0');
    EXPECT_EQ(SpillFilesIn(InternetCache()).size(), before);
    EXPECT_EQ(SpillFilesIn(temp).size(), beforeTemp);
    EXPECT_TRUE(SpillFilesIn(setting.Path()).empty());
}

TEST(SpillFolderWin32, ValueTooLongForTheNameCountsAsUnset) {
    ScopedLocalPathSetting local(std::wstring(600, L'a'));
    CAccBuffer buf;
    // Creation must succeed here, unlike with the missing "temp" above: an overlong value counts
    // as no value and moves the choice on, while a usable value with a bad folder ends it.
    ASSERT_TRUE(buf.CreateFileModeFile());
    const fs::path name(buf.FileName());
    EXPECT_TRUE(fs::equivalent(name.parent_path(), InternetCache()));
    buf.Clear();
    EXPECT_TRUE(RemoveSpillFile(name));
}

}  // namespace
