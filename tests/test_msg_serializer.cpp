// The V2 command message: header bytes, identity, reset and the file form,
// as exact byte vectors shared by both builds.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/env.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/spill_folder.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const Bytes kVersionElement = {0x04, 0, 0, 0, 0x01, 0, 0, 0};

// Takes only the bytes the message holds in memory. In file mode that is less than the whole
// message, because arguments that went to the spill file are not among them. A null buffer gives
// an empty vector, so no pointer arithmetic is done on null.
Bytes Held(const CSerializer& s) {
    if (s.Data() == nullptr) return {};
    return Bytes(s.Data(), s.Data() + s.BytesHeld());
}

// Joins the parts as they are, with no length words or separators added, so a part that stands for
// an element must already carry its own length word.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the little-endian length word by shifts, so the result does not depend on the host's byte
// order: 0x1234 gives 34 12 00 00.
Bytes Length(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

// The first 28 bytes: version element and control-block element.
Bytes FixedHeader(std::uint8_t flags) {
    // The version element takes offsets 0 to 7, the control block's length word (16) offsets 8 to
    // 11, and the block itself 12 to 27. The signature is at 12, the flags word at 16 and the
    // result code at 20; tests below index these offsets directly.
    return {0x04, 0, 0,     0, 0x01, 0, 0, 0, 0x10, 0, 0, 0, 0x20, 0xAC,
            0,    0, flags, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0,    0};
}

// A wide element of ASCII text, encoded here independently of the library.
Bytes AsciiWide(const std::string& text) {
    // The length counts bytes, not characters, and includes the two-byte terminator: "NULL" gives
    // 4 * 2 + 2 = 10.
    Bytes out = Length(static_cast<std::uint32_t>(text.size() * 2 + 2));
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Narrows first and then uses the overload above. A character outside ASCII would lose its upper
// bits here, so it is reported as a failure instead of passing as a wrong expected value.
Bytes AsciiWide(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) {
        EXPECT_LT(static_cast<unsigned>(c), 0x80u) << "test expects ASCII text";
        narrow.push_back(static_cast<char>(c));
    }
    return AsciiWide(narrow);
}

// As with wide elements, the length includes the terminator: "first" gives 6, and an empty string
// gives length 1 followed by a single zero byte.
Bytes Narrow(const std::string& text) {
    Bytes out = Length(static_cast<std::uint32_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Widens byte by byte with no decoding, so it is right for ASCII only.
std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Splits a stream into its element payloads; fails on a trailing partial element.
std::vector<Bytes> Elements(const Bytes& stream) {
    // On a malformed stream the function records a failure and returns the elements read so far,
    // so callers should check the count before indexing. The payloads come back without their
    // length words.
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 4) {
            ADD_FAILURE() << "partial length word at " << at;
            break;
        }
        // The top byte is made unsigned before its shift; as a promoted int, a value of 0x80 or
        // more would be shifted into the sign bit.
        const std::uint32_t n = stream[at] | stream[at + 1] << 8 | stream[at + 2] << 16 |
                                static_cast<std::uint32_t>(stream[at + 3]) << 24;
        at += 4;
        // The check subtracts instead of adding n to the position, so a huge length word cannot
        // wrap around. The position never exceeds the size here, because four bytes were known to
        // be present.
        if (stream.size() - at < n) {
            ADD_FAILURE() << "element of " << n << " bytes at " << at << " runs past the end";
            break;
        }
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

Bytes ReadWholeFile(const std::wstring& path) {
    // Binary mode prevents newline translation on Windows, and the stream-buffer iterators below
    // do not skip whitespace, so the bytes arrive exactly as stored. If the file cannot be opened,
    // a failure is recorded and the result is empty.
    std::ifstream in(fs::path(path), std::ios::binary);
    EXPECT_TRUE(in.is_open()) << fs::path(path).string();
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the three values that end a message's identity with constants, so that whole messages
// can be compared byte for byte. It takes effect while a ScopedEnv refers to it.
class FixedIdentityEnv : public platform::EnvWrapper {
  public:
    FixedIdentityEnv(std::uint32_t tick, std::uint32_t pid, std::uint32_t tid)
        : EnvWrapper(platform::Env::System()), m_tick(tick), m_pid(pid), m_tid(tid) {}
    std::uint32_t TickCount() override { return m_tick; }
    std::uint32_t ProcessId() override { return m_pid; }
    std::uint32_t ThreadId() override { return m_tid; }

  private:
    std::uint32_t m_tick, m_pid, m_tid;
};

struct IdentityCase {
    const char* label;
    const wchar_t* name;  // as given to the constructor
    // Unsigned here, but the identity text prints them as signed 32-bit numbers, which the cases
    // with the top bit set pin down.
    std::uint32_t tick, pid, tid;
    std::string wireName;
    std::string identity;
};

class IdentityVectors : public testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityVectors, BuildsExactlyTheHeader) {
    const IdentityCase& c = GetParam();
    FixedIdentityEnv env(c.tick, c.pid, c.tid);
    // Declared after env so that it is destroyed first: the override ends before the object it
    // refers to is gone. The other tests keep the same order.
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(c.name, kStorageMemory);

    // Comparing the whole stream also proves that nothing follows the identity in a new message.
    EXPECT_EQ(Held(msg), Cat({FixedHeader(0), AsciiWide(c.wireName), AsciiWide(c.identity)}));
    EXPECT_EQ(msg.m_strCmdName, Widen(c.wireName));
    EXPECT_EQ(msg.m_strIdentity, Widen(c.identity));
    EXPECT_EQ(msg.m_dwVersion, 1u);
    EXPECT_EQ(msg.m_controlBlock.signature[0], 0x20);
    EXPECT_EQ(msg.m_controlBlock.signature[1], 0xAC);
    EXPECT_EQ(msg.m_controlBlock.flags, 0u);
    EXPECT_EQ(msg.CursorPosition(), msg.GetSize()) << "the cursor stands where the arguments begin";
    EXPECT_FALSE(msg.InFileMode());
    EXPECT_EQ(msg.ResultFile(), platform::kNoHandle);
    EXPECT_EQ(msg.ResultMapping(), platform::kNoHandle);
    EXPECT_EQ(msg.ResultView(), nullptr);
    EXPECT_EQ(msg.ResultFileSize(), 0);
}

// The identity is "0105", the name, then tick, process id and thread id joined by underscores,
// with nothing between name and tick: an empty name with 77, 8, 9 gives "010577_8_9". A null name
// becomes the text "NULL", while an empty one stays empty. Tick 0x80000000 prints as -2147483648
// and id 0xFFFFFFFE as -2.
const IdentityCase kIdentityCases[] = {
    {"PurgeExample", L"CMPEXAV2_PURGE_BLACK_LIST", 123456789, 4242, 5150,
     "CMPEXAV2_PURGE_BLACK_LIST", "0105CMPEXAV2_PURGE_BLACK_LIST123456789_4242_5150"},
    {"NullName", nullptr, 1, 2, 3, "NULL", "0105NULL1_2_3"},
    {"EmptyName", L"", 77, 8, 9, "", "010577_8_9"},
    {"TickAtTwoToThe31", L"CMDHOV2_XDR_RENEW_CERT", 0x80000000u, 10, 11, "CMDHOV2_XDR_RENEW_CERT",
     "0105CMDHOV2_XDR_RENEW_CERT-2147483648_10_11"},
    {"TickAllOnes", L"X", 0xFFFFFFFFu, 0, 0, "X", "0105X-1_0_0"},
    {"LargestPositiveTick", L"X", 0x7FFFFFFFu, 1, 1, "X", "0105X2147483647_1_1"},
    {"IdsWithTheTopBitSet", L"X", 5, 0x80000001u, 0xFFFFFFFEu, "X", "0105X5_-2147483647_-2"},
};

// The label becomes part of the test name, so labels must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(MsgSerializer, IdentityVectors, testing::ValuesIn(kIdentityCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MsgSerializer, NullNameLiteralBytes) {
    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(nullptr, kStorageMemory);
    // Written out by hand instead of through the helpers, so a mistake shared by the helpers and
    // the library would still show. The lengths are 4 * 2 + 2 = 0x0A for the name and 13 * 2 + 2 =
    // 0x1C for the identity.
    const Bytes expected = {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                            0x20, 0xAC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00,
                            // command name "NULL"
                            0x0A, 0x00, 0x00, 0x00, 'N', 0, 'U', 0, 'L', 0, 'L', 0, 0, 0,
                            // identity "0105NULL1_2_3"
                            0x1C, 0x00, 0x00, 0x00, '0', 0, '1', 0, '0', 0, '5', 0, 'N', 0, 'U', 0,
                            'L', 0, 'L', 0, '1', 0, '_', 0, '2', 0, '_', 0, '3', 0, 0, 0};
    EXPECT_EQ(Held(msg), expected);
}

TEST(MsgSerializer, NonBmpNameIsASurrogatePairInBothElements) {
    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(L"\u00E9\U0001F600", kStorageMemory);
    // U+1F600 is the pair D83D DE00, stored as 3D D8 00 DE. The name is three 16-bit units plus
    // terminator, 8 bytes. The bytes must be the same whether wchar_t is 16 or 32 bits wide.
    const Bytes name = {0x08, 0, 0, 0, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
    // Twelve 16-bit units and the terminator: 12 * 2 + 2 = 0x1A.
    const Bytes identity = {0x1A, 0, 0,    0,    '0',  0,    '1',  0,    '0', 0,
                            '5',  0, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, '1', 0,
                            '_',  0, '2',  0,    '_',  0,    '3',  0,    0,   0};
    EXPECT_EQ(Held(msg), Cat({FixedHeader(0), name, identity}));
    EXPECT_EQ(msg.m_strCmdName, L"\u00E9\U0001F600");
}

TEST(MsgSerializer, RealMessageCarriesThisProcessAndThreadAndTheTick) {
    // No fixed environment here: the real tick is bracketed by one reading before construction and
    // one after it.
    const std::uint32_t before = platform::TickCount();
    CMsgSerializer msg(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
    const std::uint32_t after = platform::TickCount();

    const std::wstring prefix = L"0105CMPEXAV2_PUT_BLACK_LIST";
    const std::wstring& id = msg.m_strIdentity;
    ASSERT_EQ(id.compare(0, prefix.size(), prefix), 0) << "identity: " << fs::path(id).string();
    // The search starts after the prefix because the command name contains underscores itself.
    const std::size_t first = id.find(L'_', prefix.size());
    const std::size_t second = id.find(L'_', first + 1);
    ASSERT_NE(second, std::wstring::npos);
    // The text is a signed number; going through int32 to uint32 restores the original bits, so
    // "-2" becomes 0xFFFFFFFE.
    const auto tick = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(std::stol(id.substr(prefix.size(), first - prefix.size()))));
    // Unsigned differences keep this right when the tick wraps between the readings. With before
    // 0xFFFFFFFE, tick 1 and after 3, it compares 3 with 5. A tick earlier than before would give
    // a huge left side and fail.
    EXPECT_LE(tick - before, after - before) << "tick within [before, after], modulo 2^32";
    EXPECT_EQ(id.substr(first + 1, second - first - 1),
              std::to_wstring(static_cast<std::int32_t>(platform::CurrentProcessId())));
    EXPECT_EQ(id.substr(second + 1),
              std::to_wstring(static_cast<std::int32_t>(platform::CurrentThreadId())));
    EXPECT_EQ(Bytes(msg.Data(), msg.Data() + 28), FixedHeader(0));
    EXPECT_EQ(Held(msg), Cat({FixedHeader(0), AsciiWide(msg.m_strCmdName), AsciiWide(id)}));
}

TEST(MsgSerializer, ArgumentsFollowTheIdentityInOrder) {
    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(L"N", kStorageMemory);
    // The cast selects the narrow-string insertion for the null pointer, which must appear as an
    // empty string (length 1, one zero byte) and not be dropped, or later arguments would shift
    // position.
    msg << "first" << static_cast<const char*>(nullptr) << std::wstring(L"w");
    EXPECT_EQ(Held(msg), Cat({FixedHeader(0), AsciiWide("N"), AsciiWide("0105N1_2_3"),
                              Narrow("first"), Narrow(""), AsciiWide("w")}));
}

TEST(MsgSerializer, PrepareToSendInMemoryChangesNoByte) {
    FixedIdentityEnv env(9, 8, 7);
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
    msg << "1.2.3.4"
        << "5.6.7.8";
    // Taken after the arguments went in, so the comparison covers them as well as the header.
    const Bytes before = Held(msg);
    EXPECT_TRUE(msg.PrepareToSend());
    EXPECT_EQ(Held(msg), before);
    EXPECT_EQ(msg.m_controlBlock.flags, 0u);
    EXPECT_FALSE(msg.HasFileError());
}

TEST(MsgSerializer, ResetRewritesTheHeaderFromTheMembers) {
    Bytes fresh;
    // Held by pointer so that the message can outlive the environment it was built under.
    std::unique_ptr<CMsgSerializer> msg;
    {
        FixedIdentityEnv env(100, 200, 300);
        platform::ScopedEnv scoped(env);
        msg = std::make_unique<CMsgSerializer>(L"CMPEXAV2_PURGE_BLACK_LIST", kStorageMemory);
        // Captured before any argument is inserted, so matching it after Reset also shows that the
        // arguments are gone.
        fresh = Held(*msg);
    }
    *msg << "argument"
         << "another";
    // Changes only the member, not the bytes already written. The value can reach the buffer only
    // if Reset writes the control block again from the member.
    msg->m_controlBlock.resultCode = 0x1234;
    ASSERT_TRUE(msg->NameFile(L"kept-name"));
    msg->MarkFileForDeletion(true);

    // A different identity source now: Reset must not build a new identity.
    FixedIdentityEnv other(1, 1, 1);
    platform::ScopedEnv scoped(other);
    EXPECT_TRUE(msg->Reset());

    Bytes expected = fresh;
    // The result code is at offset 20, low byte first, so 0x1234 appears as 34 12. The rest must
    // equal the fresh message.
    expected[20] = 0x34;
    expected[21] = 0x12;
    EXPECT_EQ(Held(*msg), expected);
    EXPECT_EQ(msg->m_strCmdName, L"CMPEXAV2_PURGE_BLACK_LIST");
    EXPECT_EQ(msg->m_strIdentity, L"0105CMPEXAV2_PURGE_BLACK_LIST100_200_300");
    EXPECT_EQ(msg->m_dwVersion, 1u);
    EXPECT_EQ(msg->CursorPosition(), msg->GetSize());
    // The file name and the deletion mark are outside the header and survive Reset.
    EXPECT_STREQ(msg->FileName(), L"kept-name");
    EXPECT_TRUE(msg->DeletesFile());
    // Nothing of that name exists; do not let the destructor try to delete it.
    msg->ForgetFile();
}

// Every test here gets its own spill folder "<dir>/temp" through the
// folder setting, and removes it with whatever it holds afterwards.
class FileFormTest : public testing::Test {
  protected:
    void SetUp() override {
        // The counter separates tests within one process and the process id separates processes
        // running at the same time, so no two share a folder.
        static std::atomic<int> counter{0};
        m_dir =
            fs::temp_directory_path() / ("msgtest-" + std::to_string(platform::CurrentProcessId()) +
                                         "-" + std::to_string(counter++));
        // A folder left by an earlier process with the same id would break the checks that expect
        // an empty folder.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "temp");
        // Set only once the folder exists, so a message built by the test finds "temp" ready to
        // use.
        m_setting = std::make_unique<testing_support::ScopedLocalPathSetting>(m_dir.wstring());
    }
    void TearDown() override {
        // The setting is ended before the folder it points to is deleted.
        m_setting.reset();
        std::error_code ignored;
        // Files a test left behind, for example after a failed assertion, may lack write
        // permission, which blocks deletion on Windows. The error-code overloads keep cleanup from
        // throwing; the final check reports what remains.
        for (const auto& entry : fs::recursive_directory_iterator(m_dir, ignored)) {
            MakeDeletable(entry.path());
        }
        fs::remove_all(m_dir, ignored);
        EXPECT_FALSE(fs::exists(m_dir)) << "test folder left behind: " << m_dir.string();
    }

    // Checks that the message's spill file lies in our folder and has the spill form.
    void ExpectSpillFileHere(const CMsgSerializer& msg) {
        const fs::path file(std::wstring(msg.FileName()));
        // Compares the folders themselves and not their spelling, so two different paths to the
        // same folder still match.
        EXPECT_TRUE(fs::equivalent(file.parent_path(), m_dir / "temp")) << file.string();
        EXPECT_TRUE(platform::IsSpillFormFile(msg.FileName())) << file.string();
    }

    // The access list of a sent spill file leaves its maker without write
    // rights on Windows (only the receiving service's accounts have them); the
    // owner gives itself write access back before deleting, as a cleanup tool would.
    static void MakeDeletable(const fs::path& file) {
        std::error_code ignored;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                        ignored);
    }

    void DeleteSpillFile(const std::wstring& path) {
        MakeDeletable(fs::path(path));
        EXPECT_TRUE(platform::DeleteFileAt(path.c_str())) << "error " << platform::LastError();
        EXPECT_FALSE(fs::exists(fs::path(path)));
    }

    fs::path m_dir;
    std::unique_ptr<testing_support::ScopedLocalPathSetting> m_setting;
};

TEST_F(FileFormTest, StorageModeTwoBeforeAndAfterPrepareToSend) {
    FixedIdentityEnv env(123456789, 4242, 5150);
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(L"CMPEXAV2_PUT_BLACK_LIST", kStorageFile);
    ASSERT_TRUE(msg.InFileMode()) << "storage mode 2 goes to file mode at once";
    ExpectSpillFileHere(msg);
    const Bytes header = Cat({AsciiWide("CMPEXAV2_PUT_BLACK_LIST"),
                              AsciiWide("0105CMPEXAV2_PUT_BLACK_LIST123456789_4242_5150")});
    EXPECT_EQ(Held(msg), Cat({FixedHeader(0), header}));

    msg << "10.0.0.1"
        << "10.0.0.2";
    EXPECT_EQ(Held(msg), Cat({FixedHeader(0), header})) << "arguments go to the file only";

    // Copied before sending so that the name can be compared afterwards and used to read the file.
    const std::wstring path = msg.FileName();
    EXPECT_TRUE(msg.PrepareToSend());
    EXPECT_FALSE(msg.InFileMode());
    EXPECT_FALSE(msg.HasFileError());
    EXPECT_EQ(msg.FileName(), path);
    // The pipe form keeps the header, sets the flag and ends with the path as a wide element in
    // place of the arguments.
    EXPECT_EQ(Held(msg), Cat({FixedHeader(kFlagBodyInFile), header, AsciiWide(path)}));
    EXPECT_EQ(msg.m_controlBlock.flags, kFlagBodyInFile);

    // The file is a complete message in its own right, and its flags word stays 0; only the copy
    // for the pipe says that the body is elsewhere.
    EXPECT_EQ(ReadWholeFile(path),
              Cat({FixedHeader(0), header, Narrow("10.0.0.1"), Narrow("10.0.0.2")}));
    DeleteSpillFile(path);
}

TEST_F(FileFormTest, MessageGrownPastTwoMebibytesSendsItsPath) {
    FixedIdentityEnv env(5, 6, 7);
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(L"CMPEXAV2_PUT_TI_BLACK_LIST", kStorageMemory);
    std::vector<std::string> arguments;
    for (int i = 0; i < 40; ++i) {
        // Forty arguments of a little over 64 KiB pass 2.5 MiB in total. The leading index makes
        // each one distinct, so a lost or swapped argument is noticed.
        arguments.push_back(std::to_string(i) +
                            std::string(64 * 1024, static_cast<char>('a' + i % 26)));
        msg << arguments.back().c_str();
    }
    ASSERT_TRUE(msg.InFileMode()) << "the buffer moved into file mode on the way";
    ExpectSpillFileHere(msg);
    // Value 1 is cleared whenever the body goes into a file.
    msg.m_controlBlock.flags = kFlagReserved1;

    const std::wstring path = msg.FileName();
    EXPECT_TRUE(msg.PrepareToSend());
    const Bytes header = Cat({AsciiWide("CMPEXAV2_PUT_TI_BLACK_LIST"),
                              AsciiWide("0105CMPEXAV2_PUT_TI_BLACK_LIST5_6_7")});
    const Bytes pipeForm = Held(msg);
    EXPECT_EQ(pipeForm, Cat({FixedHeader(kFlagBodyInFile), header, AsciiWide(path)}));
    ASSERT_GE(pipeForm.size(), 20u);
    // Pins the flag's value on the wire to 2 in numbers, apart from the named constant.
    EXPECT_EQ(Bytes(pipeForm.begin() + 16, pipeForm.begin() + 20), Length(2));
    EXPECT_FALSE(msg.HasFileError());

    const std::vector<Bytes> elements = Elements(ReadWholeFile(path));
    // The four elements before the arguments are version, control block, command name and
    // identity. This must be an ASSERT, because the lines below index by position.
    ASSERT_EQ(elements.size(), 4 + arguments.size());
    EXPECT_EQ(elements[0], Length(1));
    const Bytes fixed = FixedHeader(0);
    // Offset 12 skips the 8-byte version element and the control block's length word, leaving its
    // 16 payload bytes.
    EXPECT_EQ(elements[1], Bytes(fixed.begin() + 12, fixed.end())) << "the file holds flags word 0";
    // Elements() removed the length words, so they are put back before comparing with the encoded
    // header.
    EXPECT_EQ(Cat({Length(static_cast<std::uint32_t>(elements[2].size())), elements[2],
                   Length(static_cast<std::uint32_t>(elements[3].size())), elements[3]}),
              header);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        Bytes expected(arguments[i].begin(), arguments[i].end());
        expected.push_back(0);
        EXPECT_EQ(elements[4 + i], expected) << "argument " << i;
    }
    DeleteSpillFile(path);
}

TEST_F(FileFormTest, NoUsableFolderKeepsStorageModeTwoInMemory) {
    // The setting still points at the test's folder, but the "temp" folder for spill files is
    // gone, so file mode cannot start. The message must then carry on in memory without reporting
    // an error.
    fs::remove_all(m_dir / "temp");
    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    CMsgSerializer msg(L"CMPEXAV2_PUT_BLACK_LIST", kStorageFile);
    EXPECT_FALSE(msg.InFileMode());
    // With no file the name is an empty string, not a null pointer.
    EXPECT_EQ(msg.FileName()[0], L'\0');
    msg << "a"
        << "b";
    const Bytes expected =
        Cat({FixedHeader(0), AsciiWide("CMPEXAV2_PUT_BLACK_LIST"),
             AsciiWide("0105CMPEXAV2_PUT_BLACK_LIST1_2_3"), Narrow("a"), Narrow("b")});
    EXPECT_EQ(Held(msg), expected);
    EXPECT_TRUE(msg.PrepareToSend());
    EXPECT_EQ(Held(msg), expected);
    EXPECT_FALSE(msg.HasFileError());
    EXPECT_TRUE(fs::is_empty(m_dir)) << "no file was made anywhere in the folder";
}

TEST_F(FileFormTest, MessageDestroyedUnsentLeavesItsSpillFileWhole) {
    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    std::wstring path;
    {
        CMsgSerializer msg(L"N", kStorageFile);
        ASSERT_TRUE(msg.InFileMode());
        msg << "kept";
        // Copied out because the file is checked after the message is destroyed. The inner block
        // ends the message first, so the file is read in its final state.
        path = msg.FileName();
    }
    EXPECT_EQ(ReadWholeFile(path),
              Cat({FixedHeader(0), AsciiWide("N"), AsciiWide("0105N1_2_3"), Narrow("kept")}));
    DeleteSpillFile(path);
}

// ---- large arguments ---------------------------------------------------------

// The buffer's rule, restated: the threshold test comes before each append,
// growth is computed from the capacity. Tells after each insertion whether
// the message is in file mode.
class FileModeModel {
  public:
    explicit FileModeModel(const Bytes& header) {
        // The header's appends: version words, then each element's length and payload.
        Append(4);
        Append(4);
        // Starts at 8 because the two appends above covered the version element.
        for (std::size_t at = 8; at < header.size();) {
            const std::uint32_t n = header[at] | header[at + 1] << 8 | header[at + 2] << 16 |
                                    static_cast<std::uint32_t>(header[at + 3]) << 24;
            Append(4);
            Append(n);
            at += 4 + n;
        }
    }
    bool InsertNarrow(std::size_t length) {
        Append(4);
        Append(static_cast<std::uint32_t>(length + 1));
        return m_file;
    }

  private:
    void Append(std::uint32_t n) {
        // Tested before the append, so the append that brings the capacity to 2 MiB still goes to
        // memory and the next one starts file mode. Once set, the state never goes back.
        if (m_capacity >= 0x200000) m_file = true;
        if (m_file || m_capacity - m_used >= n) {
            if (!m_file) m_used += n;
            return;
        }
        // Computed in 64 bits so that the sum cannot wrap for a large n.
        const std::uint64_t wanted = std::uint64_t{m_capacity} + n;
        // Rounds up to the next 1 KiB block even from an exact multiple: a capacity of 0 and n = 4
        // give 1024, but a sum of 2048 gives 3072. That extra block is why 0x1FF7FF characters
        // land on 2 MiB: 1024 + 0x1FF800 = 0x1FFC00, plus 1024 = 0x200000.
        m_capacity = static_cast<std::uint32_t>(wanted + 1024 - wanted % 1024);
        m_used += n;
    }
    std::uint32_t m_capacity = 0;
    std::uint32_t m_used = 0;
    bool m_file = false;
};

struct LargeArgumentCase {
    const char* label;
    std::vector<std::size_t> lengths;  // of the narrow arguments, in order
    // A large argument in last place gives 0, because the threshold is tested only when something
    // more is appended.
    std::size_t fileModeAt;            // the insertion (from 1) that starts file mode; 0: none
};

// 0x1FF7FF characters take the capacity from 1024 to exactly 2 MiB; one fewer
// leaves it a block short.
const LargeArgumentCase kLargeArgumentCases[] = {
    {"large first, small second", {3u << 20, 8}, 2},
    {"first reaches the threshold exactly", {0x1FF7FF, 1}, 2},
    {"first a block short, the second crosses", {0x1FF7FE, 2000, 8}, 3},
    {"two large", {3u << 20, 3u << 20}, 2},
    {"large last stays in memory", {8, 3u << 20}, 0},
};

void PrintTo(const LargeArgumentCase& c, std::ostream* os) {
    *os << c.label;
}

// Takes the parameter through WithParamInterface because the fixture base is a plain Test without
// one.
class LargeArgumentTest : public FileFormTest,
                          public testing::WithParamInterface<LargeArgumentCase> {};

void IgnoreError(const platform::Deadline&, std::uint32_t) {}

// The caller's strings are still held (and read) when the message is sent:
// the spill file and the pipe carry the bytes they always did.
TEST_P(LargeArgumentTest, SpillFileAndPipeBytesAreTheFullMessage) {
    const LargeArgumentCase& c = GetParam();
    const std::wstring pipeName = L"storage-large-" + std::to_wstring(platform::CurrentProcessId());
    // The server is created before the message is sent, so the sender has a pipe to connect to.
    // The process id in the name keeps parallel runs apart.
    testing_support::PipeRecorder server(pipeName.c_str(), 1);
    ASSERT_TRUE(server.Ok()) << server.CreateError();

    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    const Bytes header = Cat({AsciiWide("N"), AsciiWide("0105N1_2_3")});
    FileModeModel model(Cat({FixedHeader(0), header}));
    // Filled completely before any pointer into it is handed to the message. Growing the vector
    // later could move the strings while the message still refers to them.
    std::vector<std::string> arguments;
    Bytes full = Cat({FixedHeader(0), header});
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
        // A different fill letter for each argument makes mixed-up contents visible.
        arguments.emplace_back(c.lengths[i], static_cast<char>('k' + i));
        full = Cat({full, Narrow(arguments.back())});
    }
    const std::vector<std::string> originals = arguments;

    std::wstring path;
    {
        CMsgSerializer msg(L"N", kStorageMemory);
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            msg << arguments[i].c_str();
            // The table counts insertions from 1, and file mode stays on once started. Both the
            // model and the real buffer are checked against it, so a failure shows which of them
            // departed from the table.
            const bool expected = c.fileModeAt != 0 && i + 1 >= c.fileModeAt;
            EXPECT_EQ(model.InsertNarrow(arguments[i].size()), expected) << "the model, " << i;
            EXPECT_EQ(msg.InFileMode(), expected) << "after insertion " << i + 1;
        }
        // Nothing reads the memory before the send: the sender's block alone
        // must bring a held element in.
        const CommandSendLog log{IgnoreError, IgnoreError};
        ASSERT_TRUE(
            SendCommandOnPipe(msg, pipeName.c_str(), log, platform::Deadline::After(60000)));
        if (c.fileModeAt != 0) path = msg.FileName();
    }
    // The send may return before the recorder has finished receiving, so the test waits before
    // reading what arrived.
    ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(20)));
    const std::string wire = server.Connections()[0].Bytes();
    const Bytes received(wire.begin(), wire.end());
    EXPECT_EQ(arguments, originals) << "the caller's strings are left as they were";
    if (c.fileModeAt == 0) {
        EXPECT_EQ(received, full);
        EXPECT_TRUE(fs::is_empty(m_dir / "temp")) << "no spill file";
        return;
    }
    ASSERT_FALSE(path.empty());
    // The pipe carries only the header and the path; the arguments are checked in the file below.
    EXPECT_EQ(received, Cat({FixedHeader(kFlagBodyInFile), header, AsciiWide(path)}));
    EXPECT_EQ(ReadWholeFile(path), full);
    DeleteSpillFile(path);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, LargeArgumentTest, testing::ValuesIn(kLargeArgumentCases),
                         [](const testing::TestParamInfo<LargeArgumentCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p != '\0'; ++p) {
                                 // Test names may not contain the spaces and commas of the labels,
                                 // so "two large" becomes "twolarge". The cast is needed because
                                 // isalnum is undefined for negative char values.
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// Without a spill folder the large element is copied into memory before the
// next insertion grows it: the message is whole, in memory.
TEST_F(FileFormTest, LargeFirstArgumentWithoutFolderStaysWholeInMemory) {
    fs::remove_all(m_dir / "temp");
    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    // 3 MiB takes the capacity past the threshold, so the second insertion tries to enter file
    // mode and finds no folder. The strings are declared before the message and so outlive it.
    const std::string first(3u << 20, 'f');
    const std::string second = "second";
    CMsgSerializer msg(L"N", kStorageMemory);
    msg << first.c_str() << second.c_str() << "third";
    EXPECT_FALSE(msg.InFileMode());
    EXPECT_TRUE(msg.PrepareToSend());
    EXPECT_EQ(Held(msg), Cat({FixedHeader(0), AsciiWide("N"), AsciiWide("0105N1_2_3"),
                              Narrow(first), Narrow(second), Narrow("third")}));
    EXPECT_FALSE(msg.HasFileError());
}

// A large element read back through the cursor, and a copy of the message,
// see its bytes although it was never copied when inserted.
TEST_F(FileFormTest, LargeLastArgumentReadsBackAndCopies) {
    FixedIdentityEnv env(1, 2, 3);
    platform::ScopedEnv scoped(env);
    const std::string large(3u << 20, 'r');
    CMsgSerializer msg(L"N", kStorageMemory);
    msg << large.c_str();
    ASSERT_FALSE(msg.InFileMode());
    // Assigned through the base class and checked before the original is read, so the copy itself
    // must bring in the large element's bytes.
    CSerializer copy;
    copy = msg;
    const Bytes expected =
        Cat({FixedHeader(0), AsciiWide("N"), AsciiWide("0105N1_2_3"), Narrow(large)});
    EXPECT_EQ(Held(copy), expected);
    // Filled with 'x' so that the terminating zero has to come from the message and not from the
    // vector's initial value.
    std::vector<char> out(large.size() + 1, 'x');
    auto size = static_cast<std::uint32_t>(out.size());
    ASSERT_TRUE(msg.ExtractBlock(out.data(), &size));
    EXPECT_EQ(std::string(out.data()), large);
    // Reading through the cursor must leave the stored bytes as they were.
    EXPECT_EQ(Held(msg), expected);
}

}  // namespace
