// The accumulating buffer: growth, file mode and its folder, clearing,
// destruction, assignment and the faults a spill file can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "libUtilSerialization/util_acc_buffer.h"
#include "platform/env.h"
#include "platform/spill_folder.h"
#include "support/log_capture.h"
#include "support/spill_setting.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_support::LogCapture;
using testing_support::LogLine;
using testing_support::ScopedLocalPathSetting;
using testing_support::ScratchDir;
using testing_support::SpillFilesIn;

constexpr auto kLogWait = std::chrono::seconds(5);

// Byte i is i * 31 + seed * 7 + 1, cut to eight bits: seed 1 starts 8, 39, 70. As 31 is odd, no
// value repeats within 256 bytes, so shifted or swapped data shows up in a comparison.
Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed * 7 + 1);
    return bytes;
}

// The first argument is taken by value, so the caller's vector stays as it was and calls can be
// nested.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives the bytes in memory only. In file mode that is what was held when the file was made, not
// what was appended since; those bytes have to be read with FileBytes.
Bytes Held(const CAccBuffer& buf) {
    if (buf.Data() == nullptr) return {};
    return Bytes(buf.Data(), buf.Data() + buf.BytesHeld());
}

void Append(CAccBuffer& buf, const Bytes& bytes) {
    buf.Append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Opens the file a second time, so bytes still waiting in the buffer's own stream are not seen:
// flush that stream, or let the buffer close it, before calling this. A file that cannot be opened
// gives an empty result.
Bytes FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The length must stay below kSpillPathChars to leave room for the terminator. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void SetName(CAccBuffer& buf, const fs::path& path) {
    const std::wstring name = path.wstring();
    ASSERT_LT(name.size(), platform::kSpillPathChars);
    ASSERT_TRUE(buf.NameFile(name.c_str()));
}

// What the file reader does: a stream opened for reading, named and maybe marked.
void AttachForReading(CAccBuffer& buf, const fs::path& path, bool marked) {
    buf.AttachFileStream(platform::Env::Current().OpenFileStream(path.wstring().c_str(),
                                                                 std::ios::in | std::ios::binary));
    ASSERT_TRUE(buf.InFileMode() && buf.FileStream()->is_open());
    SetName(buf, path);
    buf.MarkFileForDeletion(marked);
}

// The name the system forms from the "mstmp" prefix: "mst...", ending ".tmp" in any case.
bool HasSpillForm(const fs::path& file) {
    std::string name = file.filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // More than seven characters means at least one between "mst" and ".tmp"; the bare "mst.tmp"
    // is turned down here.
    return name.size() > 7 && name.starts_with("mst") && name.ends_with(".tmp");
}

// Fills a new buffer to exactly 2 MiB of capacity, still in memory.
Bytes FillToThreshold(CAccBuffer& buf) {
    // With the default block of 1024, 2097151 bytes round up to 2048 blocks, which is 2097152, and
    // one byte stays free. The threshold is looked at when an append begins, so the one that
    // reaches it still stays in memory and the next one starts the file.
    Bytes first = Pattern(kFileModeThreshold - 1, 1);
    Append(buf, first);
    EXPECT_EQ(buf.Capacity(), kFileModeThreshold);
    EXPECT_FALSE(buf.InFileMode());
    return first;
}

// ---- growth -------------------------------------------------------------------

struct GrowthStep {
    std::uint32_t count;
    std::uint32_t capacity;  // expected after the append
};

// One buffer's life: the steps are appended in order to the same buffer, so each expected capacity
// depends on the steps before it.
struct GrowthCase {
    const char* name;
    std::uint32_t blockSize;
    std::vector<GrowthStep> steps;
};

// Bytes that fit leave the capacity alone. Otherwise the new capacity is the next multiple of the
// block strictly above old capacity plus count. With block 1024 and capacity 1024, adding 2000
// gives 3024 and so 3072, while adding 1024 gives exactly 2048 and so 3072 as well. The sum starts
// from the capacity, not from the bytes used, which is why 8 and then 2000 bytes also end at 3072.
const GrowthCase kGrowthCases[] = {
    {"first eight bytes", 1024, {{8, 1024}}},
    {"whole block gets another block", 1024, {{1000, 1024}, {1024, 3072}}},
    {"two thousand past one thousand", 1024, {{1000, 1024}, {2000, 3072}}},
    {"exactly filling", 1024, {{1000, 1024}, {24, 1024}}},
    {"one past full", 1024, {{1000, 1024}, {25, 2048}}},
    {"exact block on new buffer", 1024, {{1024, 2048}}},
    {"zero bytes on new buffer", 1024, {{0, 0}}},
    {"from capacity, not from bytes used", 1024, {{8, 1024}, {2000, 3072}}},
    {"small block", 100, {{99, 100}, {1, 100}, {1, 200}, {250, 500}}},
    {"block of an attached buffer", 32768, {{8, 32768}, {32760, 32768}, {1, 65536}}},
    {"many small appends",
     1024,
     {{16, 1024}, {1000, 1024}, {8, 1024}, {16, 2048}, {1000, 2048}, {16, 3072}, {0, 3072}}},
};

TEST(AccBufferGrowth, CapacityFollowsTheBlockRule) {
    for (const GrowthCase& c : kGrowthCases) {
        SCOPED_TRACE(c.name);
        CAccBuffer buf;
        buf.SetBlockSize(c.blockSize);
        Bytes expected;
        unsigned seed = 0;
        for (const GrowthStep& step : c.steps) {
            // A new seed per step gives each step its own bytes, so a copy to the wrong offset
            // fails the comparison after the loop.
            const Bytes bytes = Pattern(step.count, ++seed);
            Append(buf, bytes);
            expected = Cat(expected, bytes);
            EXPECT_EQ(buf.Capacity(), step.capacity);
            EXPECT_EQ(buf.BytesHeld(), expected.size());
        }
        EXPECT_EQ(Held(buf), expected);
        EXPECT_EQ(buf.BlockSize(), c.blockSize);
        EXPECT_TRUE(buf.OwnsData());
        EXPECT_FALSE(buf.InFileMode());
    }
}

TEST(AccBufferGrowth, NewBufferStartsEmpty) {
    CAccBuffer buf;
    EXPECT_EQ(buf.Capacity(), 0u);
    EXPECT_EQ(buf.BytesHeld(), 0u);
    EXPECT_EQ(buf.BlockSize(), 1024u);
    EXPECT_EQ(buf.Data(), nullptr);
    EXPECT_TRUE(buf.OwnsData());
    // A buffer without a file has an empty name rather than a null one, so its first character can
    // be read without a check.
    EXPECT_EQ(buf.FileName()[0], L'\0');
    EXPECT_FALSE(buf.InFileMode());
    EXPECT_FALSE(buf.DeletesFile());
    EXPECT_FALSE(buf.HasFileError());
}

struct OverflowCase {
    const char* name;
    std::uint32_t before;  // bytes appended first
    std::uint32_t blockSize;
    std::uint32_t count;
};

// Every count here is far larger than the source: an append that went on
// instead of throwing would read past it.
const OverflowCase kOverflowCases[] = {
    {"count alone", 0, 1024, 0xFFFFFFFFu},
    {"capacity plus count", 8, 1024, 0xFFFFFC00u},
    {"rounding up to the next block", 8, 1024, 0xFFFFFBFFu},
    {"large block", 0, 0x80000001u, 0x80000001u},
};

// Each row passes 32 bits at a different point of the block rule. With capacity 1024, 0xFFFFFC00
// makes the sum itself 2^32; 0xFFFFFBFF gives a sum of 0xFFFFFFFF, which still fits, and only the
// rounding reaches 2^32. With block 0x80000001 and an equal count, the next multiple is twice the
// block, 0x100000002.
TEST(AccBufferGrowth, PastThirtyTwoBitsThrowsAndKeepsContents) {
    const std::array<std::uint8_t, 16> source{};
    for (const OverflowCase& c : kOverflowCases) {
        SCOPED_TRACE(c.name);
        CAccBuffer buf;
        const Bytes first = Pattern(c.before, 3);
        Append(buf, first);
        // Set after the first append, so that one still grows by the default block: 8 bytes give
        // capacity 1024, and none leave it at 0.
        buf.SetBlockSize(c.blockSize);
        const std::uint32_t capacity = buf.Capacity();
        const unsigned char* data = buf.Data();
        EXPECT_THROW(buf.Append(source.data(), c.count), std::bad_alloc);
        EXPECT_EQ(buf.Capacity(), capacity);
        // The same pointer as before shows that the sizes are checked before the storage is
        // touched.
        EXPECT_EQ(buf.Data(), data);
        EXPECT_EQ(Held(buf), first);
    }
}

// Test allocators behind the storage seam.
void* RefuseEverything(void*, std::size_t) {
    return nullptr;
}
// Fails by exception where RefuseEverything fails by a null result; callers of the seam have to
// cope with both.
void* ThrowOnEverything(void*, std::size_t) {
    throw std::bad_alloc();
}

// Replaces the allocator of all buffers for a scope, as the hook is static. The destructor puts
// the default back, not the hook that was there before, so these scopes must not be nested.
class ScopedStorageRealloc {
  public:
    explicit ScopedStorageRealloc(CAccBuffer::StorageReallocFn fn) {
        CAccBuffer::SetStorageReallocForTesting(fn);
    }
    ~ScopedStorageRealloc() { CAccBuffer::SetStorageReallocForTesting(nullptr); }
    ScopedStorageRealloc(const ScopedStorageRealloc&) = delete;
    ScopedStorageRealloc& operator=(const ScopedStorageRealloc&) = delete;
};

TEST(AccBufferGrowth, ExhaustionThrowsAndKeepsOldStorage) {
    CAccBuffer buf;
    const Bytes first = Pattern(1000, 1);
    Append(buf, first);
    const unsigned char* data = buf.Data();
    {
        ScopedStorageRealloc refuse(RefuseEverything);
        // 1000 of 1024 bytes are used, so 100 more do not fit and the allocator is asked; its null
        // result has to become bad_alloc without loss of the old block.
        EXPECT_THROW(Append(buf, Pattern(100, 2)), std::bad_alloc);
        EXPECT_EQ(buf.Data(), data);
        EXPECT_EQ(buf.Capacity(), 1024u);
        EXPECT_EQ(Held(buf), first);
        // What still fits needs no memory.
        Append(buf, Pattern(24, 3));
    }
    EXPECT_EQ(Held(buf), Cat(first, Pattern(24, 3)));
    // The default allocator is back and the buffer is full at 1024 bytes, so this append has to
    // grow it: the earlier failure must leave nothing behind that stops later growth.
    Append(buf, Pattern(100, 4));
    EXPECT_EQ(Held(buf), Cat(Cat(first, Pattern(24, 3)), Pattern(100, 4)));
}

// An allocator whose every growth moves the block and spoils the old one, so
// that bytes read from the old block after a growth show up as wrong.
std::size_t g_movingSize = 0;
// Behaves like realloc for a single block whose size is kept in g_movingSize, so only one buffer
// may grow under it at a time. When malloc fails, the old block and its recorded size stay as they
// are and null is returned.
void* MoveAndSpoil(void* block, std::size_t size) {
    void* moved = std::malloc(size);
    if (moved != nullptr && block != nullptr) {
        std::memcpy(moved, block, std::min(g_movingSize, size));
        // Written through volatile so that the compiler keeps the stores.
        auto* spoiled = static_cast<volatile unsigned char*>(block);
        for (std::size_t i = 0; i < g_movingSize; ++i) spoiled[i] = 0xDD;
        std::free(block);
    }
    if (moved != nullptr) g_movingSize = size;
    return moved;
}

TEST(AccBufferGrowth, AppendOfItsOwnBytesSurvivesGrowth) {
    // Declared before the buffer, so the hook is still in place when the buffer is destroyed.
    ScopedStorageRealloc moving(MoveAndSpoil);
    CAccBuffer buf;
    // The size outlives a test, so it is set back to zero to match a buffer that has no block yet.
    g_movingSize = 0;
    const Bytes first = Pattern(1000, 1);
    Append(buf, first);
    // 24 bytes are free: the copy needs a new block while its source is the old one.
    buf.Append(buf.Data() + 100, 500);
    // 1024 + 500 is 1524, which rounds up to 2048. Had the source pointer been used after the
    // move, the 500 new bytes would read 0xDD instead of bytes 100 to 599.
    EXPECT_EQ(buf.Capacity(), 2048u);
    EXPECT_EQ(Held(buf), Cat(first, Bytes(first.begin() + 100, first.begin() + 600)));
    // Bytes from elsewhere still grow the block in place.
    const Bytes more = Pattern(1000, 2);
    // 1500 of 2048 bytes are used, so these 1000 do not fit and the block grows once more, to
    // 3072.
    Append(buf, more);
    EXPECT_EQ(Held(buf), Cat(Cat(first, Bytes(first.begin() + 100, first.begin() + 600)), more));
}

// ---- file mode ----------------------------------------------------------------

// The spill-folder setting pointed at <scratch>/base, whose "temp" subfolder
// exists unless the test says otherwise.
class AccBufferFileMode : public ::testing::Test {
  protected:
    // create_directory makes one level only, so the base has to come before its subfolder.
    AccBufferFileMode() {
        fs::create_directory(Base());
        fs::create_directory(TempFolder());
    }
    fs::path Base() const { return m_scratch.Path() / "base"; }
    fs::path TempFolder() const { return Base() / "temp"; }
    static fs::path NameOf(const CAccBuffer& buf) { return fs::path(buf.FileName()); }

    // The order of these two members matters: m_setting is initialised from Base(), which reads
    // m_scratch. On destruction the setting is put back first and the folder goes after it. The
    // setting is given a path that does not exist yet; the constructor body creates it.
    ScratchDir m_scratch;
    ScopedLocalPathSetting m_setting{Base().wstring()};
};

// File mode depends on the capacity reached and not on the count, so an append of nothing is
// enough to start it. The new file receives all that memory holds, so that alone is the complete
// data.
TEST_F(AccBufferFileMode, ZeroByteAppendAtThresholdStartsFileMode) {
    CAccBuffer buf;
    const Bytes first = FillToThreshold(buf);
    const unsigned char* data = buf.Data();
    buf.Append(first.data(), 0);
    ASSERT_TRUE(buf.InFileMode());
    EXPECT_EQ(NameOf(buf).parent_path(), TempFolder());
    EXPECT_TRUE(HasSpillForm(NameOf(buf)));
    // Memory is kept as it was.
    EXPECT_EQ(buf.Data(), data);
    EXPECT_EQ(buf.Capacity(), kFileModeThreshold);
    EXPECT_EQ(buf.BytesHeld(), first.size());
    EXPECT_FALSE(buf.DeletesFile());
    // FileBytes reads through another stream, so what this one still buffers has to be written out
    // first.
    buf.FileStream()->flush();
    EXPECT_EQ(FileBytes(NameOf(buf)), first);
    EXPECT_FALSE(buf.HasFileError());
}

TEST_F(AccBufferFileMode, AppendReachingThresholdStaysInMemory) {
    CAccBuffer buf;
    // 0x1FFBFF is one byte short of 2047 blocks, so the capacity becomes 0x1FFC00, one block below
    // the threshold. The second append fills it exactly, and the third needs a new block and lands
    // on 2 MiB.
    const Bytes a = Pattern(0x1FFBFF, 1);
    Append(buf, a);
    EXPECT_EQ(buf.Capacity(), 0x1FFC00u);
    const Bytes b = Pattern(1, 2);
    Append(buf, b);
    EXPECT_EQ(buf.Capacity(), 0x1FFC00u);
    const Bytes c = Pattern(1, 3);
    Append(buf, c);  // grows to 2 MiB, still in memory
    EXPECT_EQ(buf.Capacity(), kFileModeThreshold);
    EXPECT_FALSE(buf.InFileMode());
    const Bytes d = Pattern(3, 4);
    Append(buf, d);
    ASSERT_TRUE(buf.InFileMode());
    // The count is that of the first three appends: the three bytes of d went to the file alone,
    // although memory still had 1023 bytes free.
    EXPECT_EQ(buf.BytesHeld(), 0x1FFC01u);
    buf.FileStream()->flush();
    EXPECT_EQ(FileBytes(NameOf(buf)), Cat(Cat(Cat(a, b), c), d));
}

TEST_F(AccBufferFileMode, BytesUsedFrozenWhileFileGrows) {
    CAccBuffer buf;
    Bytes expected = FillToThreshold(buf);
    const std::uint32_t used = buf.BytesHeld();
    const unsigned char* data = buf.Data();
    unsigned seed = 10;
    // The first count, zero, makes the file with what memory held; the later ones go from one byte
    // to many. After each, only the file may have grown.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                              std::size_t{300000}, std::size_t{17}}) {
        const Bytes more = Pattern(count, ++seed);
        Append(buf, more);
        expected = Cat(expected, more);
        ASSERT_TRUE(buf.InFileMode());
        EXPECT_EQ(buf.BytesHeld(), used);
        EXPECT_EQ(buf.Capacity(), kFileModeThreshold);
        EXPECT_EQ(buf.Data(), data);
        buf.FileStream()->flush();
        EXPECT_EQ(fs::file_size(NameOf(buf)), expected.size());
    }
    EXPECT_EQ(FileBytes(NameOf(buf)), expected);
    EXPECT_FALSE(buf.HasFileError());
}

TEST_F(AccBufferFileMode, FileModeIsLogged) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    CAccBuffer buf;
    // File mode can be started by hand at any size, here on a buffer that holds nothing, which
    // saves filling 2 MiB.
    ASSERT_TRUE(buf.CreateFileModeFile());
    const std::wstring message =
        L"CAccBuffer::CreateFileModeFile - [File mode] File = " + std::wstring(buf.FileName());
    LogLine line;
    ASSERT_TRUE(logs.WaitForText(message, kLogWait, &line));
    EXPECT_EQ(line.level, 'E');
    // Only the end of the text is compared, so whatever stands before the message does not matter.
    EXPECT_TRUE(line.text.ends_with(message));
    EXPECT_TRUE(line.sourceFile.ends_with(L"util_acc_buffer.cpp"));
    EXPECT_GT(line.sourceLine, 0);
}

// A buffer has one spill file at a time. If the second call went through, the name of the first
// file would be lost while bytes already written sat in it, so the call returns false and leaves
// name and folder as they were.
TEST_F(AccBufferFileMode, SecondCreateIsRefused) {
    CAccBuffer buf;
    Append(buf, Pattern(10, 1));
    ASSERT_TRUE(buf.CreateFileModeFile());
    const std::wstring name = buf.FileName();
    EXPECT_FALSE(buf.CreateFileModeFile());
    EXPECT_EQ(std::wstring(buf.FileName()), name);
    EXPECT_EQ(SpillFilesIn(TempFolder()).size(), 1u);
    // Started early, file mode takes every append, memory stays as it was.
    Append(buf, Pattern(5, 2));
    EXPECT_EQ(buf.BytesHeld(), 10u);
    buf.FileStream()->flush();
    EXPECT_EQ(FileBytes(NameOf(buf)), Cat(Pattern(10, 1), Pattern(5, 2)));
}

TEST_F(AccBufferFileMode, MissingTempSubfolderFailsAndEachAppendRetries) {
    // Plain remove is enough as the folder is still empty; from here on the setting names a base
    // without the subfolder that spill files go to.
    fs::remove(TempFolder());
    CAccBuffer buf;
    Bytes expected = FillToThreshold(buf);
    for (unsigned seed = 2; seed < 5; ++seed) {
        const Bytes more = Pattern(5000, seed);
        Append(buf, more);
        expected = Cat(expected, more);
        // An append that cannot start the file must neither throw nor lose bytes: it carries on in
        // memory, past 2 MiB. The empty name shows that the failed try left nothing half set.
        EXPECT_FALSE(buf.InFileMode());
        EXPECT_EQ(buf.FileName()[0], L'\0');
        EXPECT_EQ(Held(buf), expected);  // memory goes on growing meanwhile
    }
    EXPECT_FALSE(buf.CreateFileModeFile());
    EXPECT_EQ(buf.FileName()[0], L'\0');

    // The setting is read afresh: a usable folder now ends the retries.
    ScratchDir other;
    fs::create_directory(other.Path() / "temp");
    // Hides the fixture's setting until the end of the test. It is declared after the folder it
    // points to, so the setting is put back before that folder is removed.
    ScopedLocalPathSetting moved(other.WPath());
    const Bytes last = Pattern(7, 9);
    Append(buf, last);
    ASSERT_TRUE(buf.InFileMode());
    EXPECT_EQ(NameOf(buf).parent_path(), other.Path() / "temp");
    buf.FileStream()->flush();
    // The file begins with all that piled up in memory during the failed tries: 2097151 + 3 * 5000
    // bytes, then the last 7.
    EXPECT_EQ(FileBytes(NameOf(buf)), Cat(expected, last));
}

TEST_F(AccBufferFileMode, SettingWithTrailingSeparatorGetsNoSecondOne) {
    // Joining an empty name to a path adds a separator at its end. The folder must come out the
    // same with and without it, and both kinds of separator are searched for a doubled one.
    ScopedLocalPathSetting withSeparator((Base() / "").wstring());
    CAccBuffer buf;
    ASSERT_TRUE(buf.CreateFileModeFile());
    EXPECT_EQ(NameOf(buf).parent_path(), TempFolder());
    EXPECT_EQ(std::wstring(buf.FileName()).find(L"//"), std::wstring::npos);
    EXPECT_EQ(std::wstring(buf.FileName()).find(L"\\\\"), std::wstring::npos);
}

TEST(AccBufferFolder, WithoutSettingUsesTheFallbackFolder) {
    // Takes the setting away altogether, which is why this test does without the fixture that sets
    // one.
    ScopedLocalPathSetting none(std::nullopt);
    wchar_t folder[platform::kSpillPathChars] = {};
    // Asks for the folders in the order the buffer is expected to try them: the cache folder
    // first, and the temporary folder only if that fails.
    if (!platform::InternetCacheFolder(folder)) {
        ASSERT_TRUE(platform::TempFolder(folder));
    }
    fs::path name;
    {
        CAccBuffer buf;
        ASSERT_TRUE(buf.CreateFileModeFile());
        name = fs::path(buf.FileName());
        // Compares the folders themselves and not their spelling, since one folder can be reached
        // by differently written paths.
        EXPECT_TRUE(fs::equivalent(name.parent_path(), fs::path(folder)));
        EXPECT_TRUE(HasSpillForm(name));
    }
    EXPECT_TRUE(fs::exists(name));  // spill files stay for the receiver
    // This file lies outside any scratch folder, so nothing else would remove it.
    EXPECT_TRUE(testing_support::RemoveSpillFile(name));
}

// ---- spill file faults ----------------------------------------------------------

// Writes go to a real open file until room runs out, then fail, as on a full disk.
class RoomBuf : public std::streambuf {
  public:
    // Only counts the bytes it is given and drops them; the count left in m_room decides when
    // writing fails.
    explicit RoomBuf(std::streamsize room) : m_room(room) {}

  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        // Takes what fits and reports it. A result smaller than n makes the stream's write set its
        // bad bit: with 40 left, a write of 100 returns 40 and fails.
        const std::streamsize k = n < m_room ? n : m_room;
        m_room -= k;
        return k;
    }
    int_type overflow(int_type c) override {
        // A call with end-of-file carries no character to store, so it succeeds and uses no room.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (m_room == 0) return traits_type::eof();
        --m_room;
        return c;
    }

  private:
    std::streamsize m_room;
};

// The base class opens a real file, so the file exists on disk and is_open() is true, while output
// goes to the counting buffer.
class RoomStream : public std::fstream {
  public:
    RoomStream(const wchar_t* path, std::streamsize room)
        : std::fstream(fs::path(path), std::ios::out | std::ios::binary | std::ios::trunc),
          m_buf(room) {
        // Called by its std::ios name, because fstream has an rdbuf of its own that takes no
        // argument and hides this one. It has to wait for the constructor body, as m_buf is built
        // after the base.
        std::ios::rdbuf(&m_buf);
    }

  private:
    RoomBuf m_buf;
};

using StreamMaker = std::function<std::unique_ptr<std::fstream>(const wchar_t*)>;

// Stands in for the system environment in one respect: each stream asked for comes from the maker.
// The open mode asked for is not passed on, so a maker can hand out a stream that cannot be
// written.
class StreamEnv : public platform::EnvWrapper {
  public:
    explicit StreamEnv(StreamMaker make)
        : platform::EnvWrapper(platform::Env::System()), m_make(std::move(make)) {}
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t* path, std::ios::openmode) override {
        return m_make(path);
    }

  private:
    StreamMaker m_make;
};

struct FaultCase {
    const char* name;
    StreamMaker make;
    bool errorAtStart;  // after the 10 held bytes went to the file
    bool errorLater;    // after 100 more bytes
};

// The makers cover the ways a spill stream can be bad: closed, null, open but not for writing, and
// good at first but failing later. The first row is the control that must show no error at all.
const FaultCase kFaultCases[] = {
    {"working file",
     [](const wchar_t* p) {
         // Opened for writing without the append flag; the file has just been named and holds
         // nothing worth keeping.
         return platform::OpenFileStreamAt(p, std::ios::out | std::ios::binary);
     },
     false, false},
    {"open failed", [](const wchar_t*) { return std::make_unique<std::fstream>(); }, true, true},
    {"no stream at all", [](const wchar_t*) { return std::unique_ptr<std::fstream>(); }, true,
     true},
    {"opened for reading only",
     [](const wchar_t* p) {
         // The stream is open, so a check of is_open() alone would miss this fault; the first
         // write brings it out.
         return platform::OpenFileStreamAt(p, std::ios::in | std::ios::binary);
     },
     true, true},
    {"disk fills after 50 bytes",
     [](const wchar_t* p) { return std::unique_ptr<std::fstream>(new RoomStream(p, 50)); }, false,
     true},
};

// With room for 50 bytes, the 10 held ones fit and leave 40, so the error shows only after the
// next 100. The other bad streams fail on the first 10.
TEST_F(AccBufferFileMode, SpillFileFaultIsRemembered) {
    for (const FaultCase& c : kFaultCases) {
        SCOPED_TRACE(c.name);
        StreamEnv env(c.make);
        // Declared before the buffer, so the replaced environment is in place for as long as the
        // buffer lives.
        platform::ScopedEnv scoped(env);
        CAccBuffer buf;
        Append(buf, Pattern(10, 1));
        ASSERT_TRUE(buf.CreateFileModeFile());
        ASSERT_TRUE(buf.InFileMode());  // in file mode even when the file failed
        EXPECT_EQ(buf.HasFileError(), c.errorAtStart);
        Append(buf, Pattern(100, 2));
        EXPECT_EQ(buf.HasFileError(), c.errorLater);
        Append(buf, Pattern(3, 3));
        EXPECT_EQ(buf.HasFileError(), c.errorLater);  // never forgotten while writing
        // Bytes that the file refused are not put back into memory: the held count stays at 10,
        // and the error flag is the only sign of the loss.
        EXPECT_EQ(buf.BytesHeld(), 10u);
        // A failed file does not make a new one per append.
        EXPECT_EQ(SpillFilesIn(TempFolder()).size(), 1u);
        buf.Clear();
        EXPECT_FALSE(buf.HasFileError());  // Clear let go of that file
        // Removes this row's file so that the next row, which expects exactly one, starts from an
        // empty folder.
        for (const auto& f : SpillFilesIn(TempFolder())) testing_support::RemoveSpillFile(f);
    }
}

TEST_F(AccBufferFileMode, NewSpillFileStartsWithoutError) {
    CAccBuffer buf;
    {
        // A stream that was never opened makes the first spill file faulty from the start. The
        // replaced environment ends with this block, so the second file is opened in the ordinary
        // way.
        StreamEnv env([](const wchar_t*) { return std::make_unique<std::fstream>(); });
        platform::ScopedEnv scoped(env);
        ASSERT_TRUE(buf.CreateFileModeFile());
        EXPECT_TRUE(buf.HasFileError());
    }
    // The finalisation for sending drops the stream and keeps the name.
    buf.CloseFileStream();
    // Closing the stream must not hide the fault: whoever goes on to use the file by its name
    // still has to learn that it is incomplete.
    EXPECT_TRUE(buf.HasFileError());
    EXPECT_NE(buf.FileName()[0], L'\0');
    buf.ForgetFile();
    ASSERT_TRUE(buf.CreateFileModeFile());
    // The error belongs to a file and not to the buffer, so a new file begins without the old
    // one's error.
    EXPECT_FALSE(buf.HasFileError());
}

// ---- Clear and destruction ------------------------------------------------------

TEST_F(AccBufferFileMode, ClearWithoutStreamKeepsNameAndMark) {
    const fs::path file = m_scratch.Path() / "kept.tmp";
    WriteFile(file, Pattern(4, 1));
    {
        CAccBuffer buf;
        buf.SetBlockSize(4096);
        Append(buf, Pattern(8, 1));
        SetName(buf, file);
        buf.MarkFileForDeletion(true);
        // The buffer has a name and a mark here but no stream. In that state Clear frees the
        // memory only, and keeps the block size, the name and the mark, so the file is still
        // deleted later, by the destructor.
        buf.Clear();
        EXPECT_EQ(buf.Data(), nullptr);
        EXPECT_EQ(buf.Capacity(), 0u);
        EXPECT_EQ(buf.BytesHeld(), 0u);
        EXPECT_EQ(buf.BlockSize(), 4096u);
        EXPECT_EQ(fs::path(buf.FileName()), file);
        EXPECT_TRUE(buf.DeletesFile());
        EXPECT_TRUE(fs::exists(file));
        // Cleared memory grows again by the block rule.
        Append(buf, Pattern(8, 2));
        EXPECT_EQ(buf.Capacity(), 4096u);
    }
    // The named, marked file goes with the buffer even without a stream.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AccBufferFileMode, ClearWithSpillStreamLeavesCompleteFile) {
    CAccBuffer buf;
    Append(buf, Pattern(10, 1));
    ASSERT_TRUE(buf.CreateFileModeFile());
    Append(buf, Pattern(20, 2));
    const fs::path name = NameOf(buf);
    // Nothing is flushed beforehand. That all 30 bytes can be read afterwards shows that Clear
    // closes the stream before it lets go of the name.
    buf.Clear();
    EXPECT_FALSE(buf.InFileMode());
    EXPECT_EQ(buf.FileName()[0], L'\0');
    // No mark is left, so the destructor will not remove the file that was left for its receiver.
    EXPECT_FALSE(buf.DeletesFile());
    EXPECT_EQ(buf.Data(), nullptr);
    EXPECT_EQ(FileBytes(name), Cat(Pattern(10, 1), Pattern(20, 2)));
}

// With a stream attached, Clear parts from the file fully: stream, name and mark are all gone
// afterwards. Only the mark decides whether the file on disk goes too.
TEST_F(AccBufferFileMode, ClearWithReadingStreamDeletesOnlyMarkedFile) {
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        const fs::path file = m_scratch.Path() / "mst1234.tmp";
        WriteFile(file, Pattern(64, 1));
        CAccBuffer buf;
        Append(buf, Pattern(8, 1));
        AttachForReading(buf, file, marked);
        buf.Clear();
        EXPECT_FALSE(buf.InFileMode());
        EXPECT_EQ(buf.FileName()[0], L'\0');
        EXPECT_FALSE(buf.DeletesFile());
        EXPECT_EQ(fs::exists(file), !marked);
        // Both rounds use the same name, so the unmarked file is removed here; for a file already
        // gone this call does nothing and reports no error.
        fs::remove(file);
    }
}

TEST_F(AccBufferFileMode, DestroyingOpenSpillLeavesCompleteFile) {
    fs::path name;
    Bytes expected;
    {
        CAccBuffer buf;
        expected = FillToThreshold(buf);
        const Bytes more = Pattern(777, 5);
        Append(buf, more);
        expected = Cat(expected, more);
        ASSERT_TRUE(buf.InFileMode());
        // Taken while the buffer lives, since the name goes with it.
        name = NameOf(buf);
    }
    // Again without a flush: the destructor has to write out what is pending, so that all 2097151
    // + 777 bytes are on disk.
    EXPECT_EQ(FileBytes(name), expected);
}

TEST_F(AccBufferFileMode, DestroyingMarkedReadingBufferDeletesFile) {
    const fs::path marked = m_scratch.Path() / "mstAAAA.tmp";
    const fs::path unmarked = m_scratch.Path() / "mstBBBB.tmp";
    WriteFile(marked, Pattern(64, 1));
    WriteFile(unmarked, Pattern(64, 2));
    {
        CAccBuffer a;
        AttachForReading(a, marked, true);
        // The unmarked twin shows that it is the mark that deletes a file, and not the closing of
        // a reading stream.
        CAccBuffer b;
        AttachForReading(b, unmarked, false);
    }
    EXPECT_FALSE(fs::exists(marked));
    EXPECT_EQ(FileBytes(unmarked), Pattern(64, 2));
}

// ---- assignment -----------------------------------------------------------------

TEST(AccBufferAssign, SelfAssignmentChangesNothing) {
    CAccBuffer buf;
    Append(buf, Pattern(100, 1));
    const unsigned char* data = buf.Data();
    CAccBuffer& alias = buf;
    // Assignment gives up the target's storage, so without a check for the same object it would
    // release the very bytes it is about to copy.
    buf = alias;
    EXPECT_EQ(buf.Data(), data);
    EXPECT_EQ(Held(buf), Pattern(100, 1));
}

TEST(AccBufferAssign, EmptySourceLeavesNoStorage) {
    CAccBuffer source;
    CAccBuffer target;
    Append(target, Pattern(100, 1));
    // An empty source has no block to copy, yet the target's 100 bytes must still go. It ends like
    // a new buffer, with null data, and the append below grows it from zero.
    target = source;
    EXPECT_EQ(target.Data(), nullptr);
    EXPECT_EQ(target.Capacity(), 0u);
    EXPECT_EQ(target.BytesHeld(), 0u);
    EXPECT_TRUE(target.OwnsData());
    Append(target, Pattern(8, 2));
    EXPECT_EQ(Held(target), Pattern(8, 2));
}

TEST(AccBufferAssign, CopiesMemoryButNotBlockSizeOrMark) {
    CAccBuffer source;
    source.SetBlockSize(4096);
    Append(source, Pattern(3000, 1));
    // Source and target get opposite marks and different block sizes, so a value copied by mistake
    // would show.
    source.MarkFileForDeletion(false);
    CAccBuffer target;
    target.SetBlockSize(512);
    target.MarkFileForDeletion(true);
    Append(target, Pattern(10, 2));
    target = source;
    EXPECT_NE(target.Data(), source.Data());
    // The capacity is taken over from the source as it is. Worked out again with the target's
    // block of 512, 3000 bytes would give 3072.
    EXPECT_EQ(target.Capacity(), 4096u);
    EXPECT_EQ(Held(target), Pattern(3000, 1));
    EXPECT_EQ(target.BlockSize(), 512u);
    EXPECT_TRUE(target.DeletesFile());
    EXPECT_EQ(Held(source), Pattern(3000, 1));
    target.MarkFileForDeletion(false);
}

TEST_F(AccBufferFileMode, SourceInFileModeYieldsOnlyItsMemory) {
    CAccBuffer source;
    Append(source, Pattern(10, 1));
    ASSERT_TRUE(source.CreateFileModeFile());
    Append(source, Pattern(500, 2));
    CAccBuffer target;
    // Only the memory part is copied, so the 500 bytes that went to the file do not reach the
    // target. A caller who needs all the data has to read the source's file.
    target = source;
    EXPECT_EQ(Held(target), Pattern(10, 1));
    EXPECT_EQ(target.Capacity(), source.Capacity());
    EXPECT_FALSE(target.InFileMode());
    EXPECT_EQ(target.FileName()[0], L'\0');
    EXPECT_TRUE(source.InFileMode());  // the source keeps its file
}

TEST_F(AccBufferFileMode, TargetLetsGoOfItsOwnFile) {
    CAccBuffer source;
    Append(source, Pattern(40, 9));

    CAccBuffer spilling;
    Append(spilling, Pattern(10, 1));
    ASSERT_TRUE(spilling.CreateFileModeFile());
    Append(spilling, Pattern(30, 2));
    const fs::path spill = NameOf(spilling);
    // The target's own file is dealt with before the source's bytes come in. This one is unmarked,
    // so it is closed and stays on disk with its 10 + 30 bytes.
    spilling = source;
    EXPECT_FALSE(spilling.InFileMode());
    EXPECT_EQ(spilling.FileName()[0], L'\0');
    EXPECT_EQ(Held(spilling), Pattern(40, 9));
    // Closed whole and left for the receiver, as the destructor would.
    EXPECT_EQ(FileBytes(spill), Cat(Pattern(10, 1), Pattern(30, 2)));

    const fs::path read = m_scratch.Path() / "mstCCCC.tmp";
    WriteFile(read, Pattern(64, 3));
    CAccBuffer reading;
    Append(reading, Pattern(8, 4));
    AttachForReading(reading, read, true);
    // This target was reading a marked file. If assignment dropped just the name, nothing would be
    // left to delete that file, so it has to go now.
    reading = source;
    EXPECT_FALSE(reading.InFileMode());
    EXPECT_FALSE(fs::exists(read));  // marked: gone, not forgotten on disk
}

// Assignment keeps the target's deletion mark; a spill file made afterwards
// must still be left on disk for its receiver.
TEST_F(AccBufferFileMode, SpillFileAfterAssignmentIsNotDeleted) {
    const fs::path read = m_scratch.Path() / "mstDDDD.tmp";
    WriteFile(read, Pattern(64, 3));
    CAccBuffer source;
    Append(source, Pattern(40, 9));
    fs::path spill;
    {
        CAccBuffer buf;
        AttachForReading(buf, read, true);
        // Deletes the marked file that was being read, but leaves the mark itself set on the
        // buffer.
        buf = source;
        ASSERT_TRUE(buf.CreateFileModeFile());
        // Making a spill file has to clear the mark that was left over. Otherwise the destructor
        // at the end of this block would delete the new file.
        EXPECT_FALSE(buf.DeletesFile());
        Append(buf, Pattern(30, 2));
        spill = NameOf(buf);
    }
    EXPECT_FALSE(fs::exists(read));
    // The 40 assigned bytes were written when the file was made, and the 30 appended ones follow.
    EXPECT_EQ(FileBytes(spill), Cat(Pattern(40, 9), Pattern(30, 2)));
}

TEST(AccBufferAssign, FailedAllocationLeavesTargetEmpty) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    CAccBuffer source;
    Append(source, Pattern(100, 1));
    CAccBuffer target;
    Append(target, Pattern(50, 2));
    {
        ScopedStorageRealloc refuse(RefuseEverything);
        // Assignment reports a failed allocation in the log and does not throw, unlike Append. Nor
        // does it keep the old contents: the target's 50 bytes are gone and it is left empty, so a
        // caller has to look at the target to notice.
        target = source;
    }
    EXPECT_EQ(target.Data(), nullptr);
    EXPECT_EQ(target.Capacity(), 0u);
    EXPECT_EQ(target.BytesHeld(), 0u);
    LogLine line;
    ASSERT_TRUE(
        logs.WaitForText(L"CAccBuffer::operator = - Failed to allocate memory!", kLogWait, &line));
    EXPECT_EQ(line.level, 'E');
    EXPECT_TRUE(line.sourceFile.ends_with(L"util_acc_buffer.cpp"));
    // Usable again, and never holding the released storage.
    Append(target, Pattern(20, 3));
    // The hook is gone by now, so the append gets storage of its own and holds just the new 20
    // bytes.
    EXPECT_EQ(Held(target), Pattern(20, 3));
}

TEST(AccBufferAssign, ExceptionIsCaughtAndLogged) {
    LogCapture logs;
    ASSERT_TRUE(logs.Ok()) << logs.CreateError();
    CAccBuffer source;
    Append(source, Pattern(100, 1));
    CAccBuffer target;
    Append(target, Pattern(50, 2));
    {
        ScopedStorageRealloc raise(ThrowOnEverything);
        // An exception from the allocator stays inside the assignment. It leaves the target empty,
        // as a null result does, but is logged with a different message.
        EXPECT_NO_THROW(target = source);
    }
    EXPECT_EQ(target.Data(), nullptr);
    EXPECT_EQ(target.BytesHeld(), 0u);
    LogLine line;
    // The expected text stops at the opening bracket, so what the log says about the exception
    // itself is left open.
    ASSERT_TRUE(logs.WaitForText(L"CAccBuffer::operator = - catch exception(", kLogWait, &line));
    EXPECT_EQ(line.level, 'E');
}

TEST_F(AccBufferFileMode, GrantFileAccessReportsMissingFile) {
    const fs::path file = m_scratch.Path() / "present.tmp";
    WriteFile(file, Pattern(4, 1));
    // Zero means success. A file that does not exist must give some other value, and the test does
    // not fix which.
    EXPECT_EQ(GrantFileAccess(file.wstring().c_str()), 0u);
    EXPECT_NE(GrantFileAccess((m_scratch.Path() / "absent.tmp").wstring().c_str()), 0u);
}

}  // namespace
