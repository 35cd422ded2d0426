// The reading side on POSIX: symbolic links, exact-case names and names too
// long for the buffer's file name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "support/cmdmsg_bytes.h"
#include "support/msgread_files.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuildMessage;

TEST(MsgReadingPosix, SymbolicLinkWithASpillNameIsNotFollowed) {
    testing_support::ScratchDir dir;
    const std::string victimBytes = BuildMessage(L"VICTIM", L"V", 0, {"secret"});
    const fs::path victim = dir.Path() / "victim.dat";
    const fs::path spillVictim = msgread::SpillName(dir.Path());
    msgread::WriteFile(victim, victimBytes);
    msgread::WriteFile(spillVictim, victimBytes);
    const fs::path link = msgread::SpillName(dir.Path());
    const fs::path linkToSpill = msgread::SpillName(dir.Path());
    fs::create_symlink(victim, link);
    fs::create_symlink(spillVictim, linkToSpill);

    msgread::ExpectNotFollowed(link.wstring(), "link to a plain file");
    msgread::ExpectNotFollowed(linkToSpill.wstring(), "link to a spill file");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(linkToSpill));
    EXPECT_EQ(msgread::ReadFile(victim), victimBytes);
    EXPECT_EQ(msgread::ReadFile(spillVictim), victimBytes);
}

TEST(MsgReadingPosix, SpillNameIsMatchedExactly) {
    testing_support::ScratchDir dir;
    const fs::path upper = dir.Path() / "MST1.TMP";
    msgread::WriteFile(upper, BuildMessage(L"CMD", L"ID", 0, {}));
    msgread::ExpectNotFollowed(upper.wstring(), "upper case");
    EXPECT_TRUE(fs::exists(upper));
}

// A caller that names such a file itself gets it read, but a name cut to the
// buffer's 520 characters would name another file: it is kept off the
// buffer, and the file is not deleted.
TEST(MsgReadingPosix, OwnNameLongerThanTheFileNameIsReadButNotDeleted) {
    testing_support::ScratchDir dir;
    fs::path folder = dir.Path();
    while (folder.native().size() <= 540) folder /= std::string(100, 'd');
    fs::create_directories(folder);
    const fs::path body = folder / "mst1.tmp";
    msgread::WriteFile(body, BuildMessage(L"LONG", L"LONG_ID", 0, {"x"}));

    msgread::ExpectNotFollowed(body.wstring(), "too long from a message");
    EXPECT_TRUE(fs::exists(body));

    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_TRUE(reader.InternalReadFile(body.wstring().c_str()));
    EXPECT_EQ(reader.m_strCmdName, L"LONG");
    EXPECT_EQ(msgread::NextNarrow(reader), "x");
    EXPECT_EQ(reader.FileName()[0], L'\0');
    EXPECT_FALSE(reader.DeletesFile());
    reader.Reset();
    EXPECT_TRUE(fs::exists(body));
}

}  // namespace
