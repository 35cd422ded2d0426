// The spill folder and spill file on POSIX: $TMPDIR and /tmp after the
// setting, mkstemps names, mode 0600 and a real write failure.
#include <gtest/gtest.h>
#include <stdlib.h>  // setenv, unsetenv
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "libUtilSerialization/util_acc_buffer.h"
#include "platform/env.h"
#include "platform/utf16.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedLocalPathSetting;
using testing_support::ScratchDir;
using testing_support::SpillFilesIn;

// Sets or unsets one environment variable for a scope and brings back what was there before,
// keeping "unset" (nullopt) apart from "set but empty". The name is kept as a bare pointer, so it
// must outlive the object; the tests pass literals.
class ScopedEnvVar {
  public:
    ScopedEnvVar(const char* name, const std::optional<std::string>& value) : m_name(name) {
        // The old value is copied into a string before Put runs, because a later setenv or
        // unsetenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) m_previous = old;
        Put(value);
    }
    ~ScopedEnvVar() { Put(m_previous); }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

  private:
    void Put(const std::optional<std::string>& value) {
        if (value) {
            setenv(m_name, value->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    const char* m_name;
    std::optional<std::string> m_previous;
};

std::string NameOf(const CAccBuffer& buf) {
    return platform::ToUtf8(std::wstring(buf.FileName()));
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    // A failed stat gives 0xFFFF, which no real result can equal: the mask below lets through at
    // most 07777, which is 0xFFF. A missing file therefore fails a comparison with 0600 instead of
    // passing by chance.
    if (stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// Appends n filler bytes in one call. With n = 0 it still calls Append, which some tests use to
// make the buffer look at its size again without growing it.
void Fill(CAccBuffer& buf, std::size_t n) {
    const std::vector<char> bytes(n, 'x');
    buf.Append(bytes.data(), static_cast<std::uint32_t>(n));
}

struct FallbackCase {
    const char* name;
    // nullopt leaves TMPDIR unset, while "" sets it to an empty value; both rows expect /tmp.
    std::optional<std::string> tmpdir;  // "<scratch>" stands for a private folder
    bool expectScratch;                 // else /tmp
};

const FallbackCase kFallbackCases[] = {
    {"TMPDIR set", "<scratch>", true},
    {"TMPDIR empty", "", false},
    {"TMPDIR unset", std::nullopt, false},
};

TEST(AccBufferFolderPosix, FallsBackToTmpdirThenTmp) {
    // No setting is in force for the whole loop, so that the environment alone decides the folder.
    ScopedLocalPathSetting none(std::nullopt);
    for (const FallbackCase& c : kFallbackCases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::optional<std::string> value = c.tmpdir;
        // The real path exists only once this round's ScratchDir does, so the table's marker is
        // replaced here. ScratchDir is declared before ScopedEnvVar, so TMPDIR is restored before
        // the folder object goes.
        if (value && *value == "<scratch>") value = scratch.Path().string();
        ScopedEnvVar tmpdir("TMPDIR", value);
        std::string name;
        {
            // The inner block ends the buffer before the checks; only the copied name is needed
            // afterwards.
            CAccBuffer buf;
            ASSERT_TRUE(buf.CreateFileModeFile());
            name = NameOf(buf);
        }
        const fs::path expected = c.expectScratch ? scratch.Path() : fs::path("/tmp");
        EXPECT_EQ(fs::path(name).parent_path(), expected);
        // regex_match has to cover the whole file name, so mstAb12Z9.tmp passes, while five random
        // characters or anything after .tmp fails.
        EXPECT_TRUE(std::regex_match(fs::path(name).filename().string(),
                                     std::regex("mst[A-Za-z0-9]{6}\\.tmp")));
        // In the two /tmp rounds the file lies outside the scratch folder, so the test deletes it
        // itself.
        fs::remove(name);
    }
}

TEST(AccBufferFolderPosix, SettingWinsOverTmpdir) {
    ScratchDir setting;
    ScratchDir tmpdir;
    fs::create_directory(setting.Path() / "temp");
    ScopedLocalPathSetting local(setting.WPath());
    ScopedEnvVar env("TMPDIR", tmpdir.Path().string());
    CAccBuffer buf;
    ASSERT_TRUE(buf.CreateFileModeFile());
    EXPECT_EQ(fs::path(NameOf(buf)).parent_path(), setting.Path() / "temp");
    // The folder that lost must hold no leftover either, which would show that it had been tried
    // first.
    EXPECT_TRUE(SpillFilesIn(tmpdir.Path()).empty());
}

TEST(AccBufferFolderPosix, MissingTempSubfolderTriesNoOtherFolder) {
    ScratchDir setting;
    ScratchDir tmpdir;
    ScopedLocalPathSetting local(setting.WPath());
    ScopedEnvVar env("TMPDIR", tmpdir.Path().string());
    CAccBuffer buf;
    // The three calls bring the total to T-1, T and T again, T being the threshold.
    // FullDiskIsRemembered shows that T-1 bytes and an empty append already switch to a file when
    // the folder exists, so staying in memory here comes from the missing "temp".
    Fill(buf, kFileModeThreshold - 1);
    Fill(buf, 1);
    Fill(buf, 0);
    EXPECT_FALSE(buf.InFileMode());
    EXPECT_EQ(buf.FileName()[0], L'\0');
    EXPECT_TRUE(SpillFilesIn(tmpdir.Path()).empty());
    EXPECT_TRUE(SpillFilesIn(setting.Path()).empty());
}

TEST(AccBufferFolderPosix, TooLongSettingCountsAsUnset) {
    ScratchDir tmpdir;
    // 600 characters are too many for a usable folder, so the choice must go on to TMPDIR rather
    // than fail or cut the path short.
    ScopedLocalPathSetting local(std::wstring(600, L'a'));
    ScopedEnvVar env("TMPDIR", tmpdir.Path().string());
    CAccBuffer buf;
    ASSERT_TRUE(buf.CreateFileModeFile());
    EXPECT_EQ(fs::path(NameOf(buf)).parent_path(), tmpdir.Path());
}

TEST(AccBufferFolderPosix, Utf8FolderNamesRoundTrip) {
    ScratchDir scratch;
    // The escapes are the UTF-8 bytes of a two-byte letter (u with diaeresis) and the three-byte
    // euro sign, with a space between the words. A hex escape swallows every hex digit after it,
    // so a letter from a to f right after \xBC would change the byte.
    const std::string base = (scratch.Path() / "d\xC3\xBCr \xE2\x82\xAC").string();
    fs::create_directories(fs::path(base) / "temp");
    ScopedLocalPathSetting local(platform::FromUtf8(base));
    CAccBuffer buf;
    // These bytes are appended before the file exists, so the size check below also shows that
    // creating the file carries over what was held in memory.
    buf.Append("abc", 3);
    ASSERT_TRUE(buf.CreateFileModeFile());
    EXPECT_EQ(fs::path(NameOf(buf)).parent_path(), fs::path(base) / "temp");
    // file_size asks the file system, which knows nothing of bytes still waiting in the stream;
    // without the flush it could report fewer than 3.
    buf.FileStream()->flush();
    EXPECT_EQ(fs::file_size(NameOf(buf)), 3u);
}

TEST(AccBufferAccessPosix, SpillFileIsOwnerOnly) {
    ScratchDir setting;
    fs::create_directory(setting.Path() / "temp");
    ScopedLocalPathSetting local(setting.WPath());
    std::string name;
    {
        CAccBuffer buf;
        ASSERT_TRUE(buf.CreateFileModeFile());
        name = NameOf(buf);
        EXPECT_EQ(ModeOf(name), 0600u);
        // Widened meanwhile, the destructor puts the access back.
        ASSERT_EQ(chmod(name.c_str(), 0666), 0);
    }
    EXPECT_EQ(ModeOf(name), 0600u);
}

TEST(AccBufferAccessPosix, GrantFileAccessSetsMode0600) {
    ScratchDir scratch;
    const fs::path file = scratch.Path() / "f.tmp";
    // The temporary stream closes at the end of this statement, so the file exists with its one
    // byte before chmod runs.
    std::ofstream(file).put('x');
    // Starting from 0644 makes the later 0600 prove a change, whatever the umask gave the new
    // file.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(GrantFileAccess(file.wstring().c_str()), 0u);
    EXPECT_EQ(ModeOf(file.string()), 0600u);
    EXPECT_EQ(GrantFileAccess((scratch.Path() / "absent").wstring().c_str()),
              static_cast<std::uint32_t>(ENOENT));
}

// A spill file on a device that is always full.
class FullDiskEnv : public platform::EnvWrapper {
  public:
    FullDiskEnv() : platform::EnvWrapper(platform::Env::System()) {}
    // Ignores the requested name and opens /dev/full with the same mode. Writes there fail with
    // "no space left", but only once bytes leave the stream's own buffer.
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t*, std::ios::openmode mode) override {
        return platform::Env::System().OpenFileStream(L"/dev/full", mode);
    }
};

TEST(AccBufferFaultPosix, FullDiskIsRemembered) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ScratchDir setting;
    fs::create_directory(setting.Path() / "temp");
    ScopedLocalPathSetting local(setting.WPath());
    FullDiskEnv env;
    // The order of declaration matters: locals go in reverse, so the buffer is destroyed while
    // this Env is still installed, and the Env object outlives its installation.
    platform::ScopedEnv scoped(env);
    CAccBuffer buf;
    Fill(buf, kFileModeThreshold - 1);
    // Adds no bytes but triggers the switch to file mode. The test neither flushes nor closes, so
    // the error must have been noticed while the held bytes were written out.
    Fill(buf, 0);
    ASSERT_TRUE(buf.InFileMode());
    EXPECT_TRUE(buf.HasFileError());
}

TEST(AccBufferFaultPosix, FullDiskFoundOnClose) {
    ScratchDir setting;
    fs::create_directory(setting.Path() / "temp");
    ScopedLocalPathSetting local(setting.WPath());
    FullDiskEnv env;
    platform::ScopedEnv scoped(env);
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    CAccBuffer buf;
    Fill(buf, 10);  // small enough to stay in the stream's own buffer
    ASSERT_TRUE(buf.CreateFileModeFile());
    // No error is known yet, as the 10 bytes have not reached the device. Closing pushes them out,
    // and that late failure must be recorded too.
    EXPECT_FALSE(buf.HasFileError());
    buf.CloseFileStream();
    EXPECT_TRUE(buf.HasFileError());
}

}  // namespace
