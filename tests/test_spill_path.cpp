// Where a large block list spills, for each form of the configured folder:
// the call either spills where the reading side follows the path (and the
// command arrives whole through it) or sends the whole message inline; it
// never returns 1 for a spill file that no reader would follow.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmpexa_api.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/file_mapping.h"
#include "platform/spill_folder.h"
#include "platform/utf16.h"
#include "support/cmdmsg_bytes.h"
#include "support/msgread_files.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::PipeRecorder;

constexpr const wchar_t* kPexaPipe = L"Global\\PexaModuleCommandManager";
constexpr std::size_t kHeaderElements = 4;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

enum class Expect { kFollowedFile, kInline };

// A configured folder: the folder as the file system tools name it, and the
// setting that names it in some form.
struct Folder {
    fs::path plain;
    std::wstring setting;
    bool made = true;  // made before the call
};

struct FolderCase {
    const char* why;
    Folder (*make)(const fs::path& scratch);
    bool windowsOnly;
    Expect expect;
};

Folder Verbatim(const fs::path& scratch) {
    const fs::path plain = scratch / "verbatim";
    return {plain, L"\\\\?\\" + plain.wstring()};
}

Folder Relative(const fs::path& /*scratch*/) {
    return {fs::current_path() / "cmpexa_relative_spill", L"cmpexa_relative_spill"};
}

// Long enough that no spill file in its "temp" fits the reader's name, short
// enough that the setting itself still fits with "temp" appended.
Folder OverLong(const fs::path& scratch) {
    fs::path folder = scratch;
    while (folder.wstring().size() < platform::kSpillPathChars - 20) {
        folder /= std::wstring(60, L'x');
    }
    std::wstring text = folder.wstring();
    text.resize(platform::kSpillPathChars - 10);
    // The Windows build's file system library cannot walk such a tree to
    // remove it again, so there the folder is left unmade.
    return {fs::path(text), text, !kWindows};
}

const FolderCase kCases[] = {
    {"verbatim drive path", Verbatim, true, Expect::kFollowedFile},
    {"relative folder", Relative, false, Expect::kInline},
    {"over-long folder", OverLong, false, Expect::kInline},
};

// The elements after the header of a message loaded by the reading side.
std::vector<std::string> ArgumentsAsRead(const std::string& pipeBytes) {
    CMsgSerializer reader(nullptr, kStorageMemory);
    msgread::Load(reader, pipeBytes);
    std::vector<std::string> args;
    for (int i = 0; i < 2; ++i) args.push_back(msgread::NextNarrow(reader));
    return args;
}

TEST(SpillPath, LargeBlockListArrivesWhateverTheFolderForm) {
    const std::string first(3 * 1024 * 1024, 'f');  // past the file-mode threshold
    for (const FolderCase& c : kCases) {
        if (c.windowsOnly && !kWindows) continue;
        SCOPED_TRACE(c.why);
        testing_support::ScratchDir scratch;
        const Folder folder = c.make(scratch.Path());
        std::error_code ignored;
        // The folder exists: whatever keeps the file out, it is not a missing folder.
        if (folder.made) fs::create_directories(folder.plain / "temp", ignored);
        testing_support::ScopedLocalPathSetting local(folder.setting);
        PipeRecorder server(kPexaPipe);
        ASSERT_TRUE(server.Ok());

        ASSERT_TRUE(cmpexaApi_putBlackList(first.c_str(), "second"));
        ASSERT_TRUE(server.WaitForConnections(1, 10s));
        const std::string bytes = server.Connections()[0].Bytes();
        std::vector<std::string> elements;
        ASSERT_TRUE(testing_support::SplitElements(bytes, &elements));
        const bool inFile = testing_support::ReadLe32(bytes, 16) == 2u;
        EXPECT_EQ(inFile, c.expect == Expect::kFollowedFile);
        if (inFile) {
            ASSERT_EQ(elements.size(), kHeaderElements + 1);
            const std::wstring path = testing_support::FromUtf16LeZ(elements[4]);
            EXPECT_TRUE(platform::IsSpillFormFile(path.c_str())) << platform::ToUtf8(path);
        } else {
            EXPECT_EQ(elements.size(), kHeaderElements + 2);
        }
        // The reading side gets the whole command, through the file or inline,
        // and lets go of the file: nothing stays behind.
        EXPECT_EQ(ArgumentsAsRead(bytes), (std::vector<std::string>{first, "second"}));
        EXPECT_TRUE(testing_support::SpillFilesIn(folder.plain / "temp").empty());
        if (folder.made) fs::remove_all(folder.plain, ignored);
    }
}

// The rule itself: what a reader follows, by form alone.
TEST(SpillPath, FollowableFormsOfAPath) {
    struct Row {
        const wchar_t* path;
        bool windows;
        bool posix;
    };
    const Row rows[] = {
        {L"C:\\data\\temp\\mst1A2B.tmp", true, false},
        {L"c:/data/temp/MST1a2b.TMP", true, false},
        {L"/var/tmp/mstAbC123.tmp", false, true},
        {L"\\\\?\\C:\\data\\temp\\mst1A2B.tmp", false, false},
        {L"\\\\.\\C:\\data\\temp\\mst1A2B.tmp", false, false},
        {L"\\\\server\\share\\mst1A2B.tmp", false, false},
        {L"temp\\mst1A2B.tmp", false, false},
        {L"temp/mstAbC123.tmp", false, false},
        {L"C:\\data\\temp\\mst1A2B.tmp:stream", false, false},
        {L"C:\\data\\temp\\MST~1.TMP", false, false},
        {L"C:\\data\\temp\\other.tmp", false, false},
        {L"/var/tmp/other.tmp", false, false},
        {L"", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::IsFollowableSpillPath(row.path), kWindows ? row.windows : row.posix)
            << platform::ToUtf8(row.path);
    }
    std::wstring longest = kWindows ? L"C:\\" : L"/";
    longest += std::wstring(platform::kSpillPathChars - 1 - longest.size() - 11, L'd');
    longest += kWindows ? L"\\mst1A2.tmp" : L"/mst1A2.tmp";
    EXPECT_TRUE(platform::IsFollowableSpillPath(longest.c_str()));
    longest.insert(4, 1, L'd');
    EXPECT_FALSE(platform::IsFollowableSpillPath(longest.c_str()));
}

}  // namespace
