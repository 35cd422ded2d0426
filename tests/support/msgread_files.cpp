/*
 * Builds messages and body files for tests of the message reader, feeds them to a CMsgSerializer
 * and reads back elements, exception codes and file state. The Load helpers let exceptions
 * through, while the LoadCode helpers route the same calls through ThrownCode to turn them into
 * numbers. ExpectNotFollowed combines these parts: it loads a pipe-form message, then checks the
 * code, the reader's state and the captured log.
 */
#include "support/msgread_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/handle.h"
#include "support/cmdmsg_bytes.h"
#include "support/log_capture.h"

namespace msgread {

std::string PipeForm(const std::wstring& command, const std::wstring& identity,
                     const std::wstring& path) {
    return testing_support::BuildMessage(command, identity, kFlagBodyInFile, {}) +
           testing_support::Element(testing_support::Utf16LeZ(path));
}

void WriteSparse(const std::filesystem::path& path, const std::vector<Piece>& pieces,
                 std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_TRUE(out.is_open()) << path.string();
    // Tracks the furthest byte written, so pieces may come in any order; where they overlap, the
    // later one wins.
    std::uint64_t end = 0;
    for (const Piece& piece : pieces) {
        out.seekp(static_cast<std::streamoff>(piece.first));
        out.write(piece.second.data(), static_cast<std::streamsize>(piece.second.size()));
        end = std::max<std::uint64_t>(end, piece.first + piece.second.size());
    }
    // One zero byte at the last position stretches the file: with pieces ending at 10 and size
    // 4096, it goes to offset 4095. A size below end is caught by the final length check.
    if (size > end) {
        out.seekp(static_cast<std::streamoff>(size - 1));
        out.put('\0');
    }
    // Closing first flushes the buffer, so a late write error shows in fail() and file_size sees
    // every byte.
    out.close();
    ASSERT_FALSE(out.fail()) << path.string();
    ASSERT_EQ(std::filesystem::file_size(path), size);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    WriteSparse(path, {{0, bytes}}, bytes.size());
}

std::string ReadFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string NextElement(CMsgSerializer& msg) {
    std::uint32_t size = 0;
    char probe = 0;
    // The first call states a size of 0. If it succeeds, substr keeps zero or one byte according
    // to the size returned; if it fails, that size sets the buffer for the second call.
    if (msg.ExtractBlock(&probe, &size)) return std::string(1, probe).substr(0, size);
    std::string bytes(size, '\0');
    EXPECT_TRUE(msg.ExtractBlock(bytes.data(), &size));
    return bytes;
}

std::string NextNarrow(CMsgSerializer& msg) {
    std::string bytes = NextElement(msg);
    EXPECT_FALSE(bytes.empty());
    // EXPECT does not stop the function, and back() and pop_back() are undefined on an empty
    // string.
    if (!bytes.empty()) {
        EXPECT_EQ(bytes.back(), '\0');
        bytes.pop_back();
    }
    return bytes;
}

int ThrownCode(const std::function<void()>& action) {
    // Other exception types pass through to the caller. Since 0 is a code the reader can raise, -1
    // stands for no exception.
    try {
        action();
    } catch (const CIPCMsgBufferException& e) {
        return e.GetErrorCode();
    }
    return -1;
}

void Load(CMsgSerializer& msg, const std::string& bytes) {
    // The length is passed as 32 bits, so bytes must be shorter than 4 GiB.
    msg.LoadFromBuffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<std::uint32_t>(bytes.size()));
}

int LoadCode(CMsgSerializer& msg, const std::string& bytes) {
    return ThrownCode([&] { Load(msg, bytes); });
}

void LoadFrom(CMsgSerializer& msg, const std::string& bytes,
              const platform::SenderIdentity& sender) {
    msg.LoadFromBuffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<std::uint32_t>(bytes.size()), sender);
}

int LoadCodeFrom(CMsgSerializer& msg, const std::string& bytes,
                 const platform::SenderIdentity& sender) {
    return ThrownCode([&] { LoadFrom(msg, bytes, sender); });
}

platform::SenderIdentity OwnUser() {
    return platform::CurrentUserIdentity();
}

bool ResultFileOpen(const CMsgSerializer& msg) {
    return msg.ResultFile() != platform::kNoHandle || msg.ResultMapping() != platform::kNoHandle ||
           msg.ResultView() != nullptr;
}

void ExpectNotFollowed(const std::wstring& path, const std::string& why) {
    // The capture starts before the load so that the line logged during it is not missed.
    testing_support::LogCapture logs;
    ASSERT_TRUE(logs.Ok());
    CMsgSerializer reader(nullptr, kStorageMemory);
    EXPECT_EQ(LoadCode(reader, PipeForm(L"CMPEXAV2_PUT_BLACK_LIST", L"ID", path)),
              kBufferOutOfRange)
        << why;
    EXPECT_FALSE(reader.InFileMode()) << why;
    EXPECT_FALSE(ResultFileOpen(reader)) << why;
    EXPECT_EQ(reader.m_strMsgFileName, path) << why;
    // Waits up to five seconds for the line instead of expecting it as soon as the load returns.
    EXPECT_TRUE(
        logs.WaitForText(L"File name = " + path + L", file size = -1", std::chrono::seconds(5)))
        << why;
}

std::filesystem::path SpillName(const std::filesystem::path& folder) {
    // Shared by all calls in the process and atomic, so threads get different names. The number is
    // decimal: 0xA000 makes the first name mst40960.tmp. No file is created.
    static std::atomic<unsigned> counter{0};
    return folder / ("mst" + std::to_string(0xA000u + counter.fetch_add(1)) + ".tmp");
}

}  // namespace msgread
