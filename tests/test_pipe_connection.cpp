// The server end's reading of one connection: whatever the pieces of a
// message and however many are waiting when a read comes, every piece is
// read whole and in order, and the end is told only after the last one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/handle.h"
#include "platform/named_pipe.h"
#include "platform/pipe_listener.h"

namespace {

constexpr std::uint32_t kWaitMs = 10000;

std::wstring PipeName() {
    return L"cmpexa_test_connection_" + std::to_wstring(platform::Env::Current().ProcessId());
}

// Piece i: its size, and bytes that tell it from every other piece.
std::string Piece(std::size_t i, std::size_t size) {
    std::string piece(size, static_cast<char>('a' + i % 26));
    piece.replace(0, std::min<std::size_t>(size, 4), std::to_string(1000 + i), 0,
                  std::min<std::size_t>(size, 4));
    return piece;
}

// How a client sends its pieces: all of them and its end before the server
// reads (held = 0), or the first held pieces, then a wait until the server
// has read them, then the rest.
struct ReadCase {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t held;
};

// Counts the pieces the server has read, for a client that waits for it.
class ReadCount {
  public:
    void Add() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [&] { return m_count >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
};

bool WritePieces(platform::Handle pipe, const std::vector<std::string>& pieces, std::size_t from,
                 std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        std::uint32_t written = 0;
        if (!platform::PipeWrite(pipe, pieces[i].data(),
                                 static_cast<std::uint32_t>(pieces[i].size()), &written,
                                 platform::Deadline::After(kWaitMs)) ||
            written != pieces[i].size()) {
            return false;
        }
    }
    return true;
}

TEST(PipeConnectionReads, EveryPieceComesWholeAndInOrderThenTheEnd) {
    const ReadCase cases[] = {
        {"one piece, all there", {100}, 0},
        {"two pieces, all there", {1024, 7}, 0},
        {"three pieces, all there", {1, 1024, 300}, 0},
        {"four pieces, all there", {1024, 1024, 1024, 5}, 0},
        {"seven pieces, all there", {10, 20, 30, 40, 50, 60, 70}, 0},
        {"a large piece among small ones", {3, 60000, 3}, 0},
        {"one piece, then two after a pause", {500, 600, 700}, 1},
        {"three pieces, then one after a pause", {64, 64, 64, 64}, 3},
        {"two pieces, then the end after a pause", {10, 20}, 2},
    };
    const std::wstring name = PipeName();
    const std::wstring full = L"\\\\.\\pipe\\" + name;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<platform::PipeListener> listener =
            platform::PipeListener::Create(name.c_str(), 1);
        ASSERT_NE(listener, nullptr) << platform::LastError();
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) pieces.push_back(Piece(i, c.sizes[i]));

        ReadCount read;
        bool wrote = false;
        std::jthread client([&] {
            platform::UniqueHandle pipe(
                platform::PipeOpenForWrite(full.c_str(), platform::Deadline::After(kWaitMs)));
            if (!pipe.Valid()) return;
            const std::size_t first = c.held == 0 ? pieces.size() : c.held;
            wrote = WritePieces(pipe.Get(), pieces, 0, first) &&
                    (c.held == 0 || (read.WaitFor(c.held) &&
                                     WritePieces(pipe.Get(), pieces, first, pieces.size())));
        });
        std::unique_ptr<platform::PipeConnection> connection = listener->Accept();
        ASSERT_NE(connection, nullptr);
        if (c.held == 0) client.join();  // every piece and the end are there

        std::string piece;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_EQ(connection->ReadMessageWithin(piece, kWaitMs),
                      platform::PipeReadResult::kMessage)
                << "piece " << i;
            EXPECT_EQ(piece, pieces[i]) << "piece " << i;
            read.Add();
        }
        EXPECT_EQ(connection->ReadMessageWithin(piece, kWaitMs), platform::PipeReadResult::kEnd);
        EXPECT_TRUE(piece.empty());
        EXPECT_EQ(connection->ReadMessageWithin(piece, kWaitMs), platform::PipeReadResult::kEnd)
            << "the end stays the end";
        if (client.joinable()) client.join();
        EXPECT_TRUE(wrote);
        listener->Shutdown();
    }
}

}  // namespace
