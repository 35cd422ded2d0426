// An in-process log server for tests: owns "Log_ServerNamePipe" and decodes
// every connection as one "LOG_WRITE" message.
//
//   LogCapture logs;
//   ASSERT_TRUE(logs.Ok());
//   ... code under test logs ...
//   LogLine line;
//   ASSERT_TRUE(logs.WaitForText(L"Unable to send", std::chrono::seconds(5), &line));
//   EXPECT_EQ(line.level, 'E');
//
// All bytes of one connection make one message (a long message arrives as
// several pipe messages and is joined here). A connection that is not a
// well-formed message is kept as a line with decoded == false.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pipe_recorder.h"

namespace testing_support {

// One received "LOG_WRITE" message, field by field.
struct LogLine {
    bool decoded = false;   // false: the bytes were not a well-formed message
    std::wstring command;   // "LOG_WRITE"
    std::int32_t time = 0;  // seconds since 1970, low 32 bits
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    int level = 0;  // as the caller passed it ('D' is 68)
    std::wstring sourceFile;
    int sourceLine = 0;
    std::wstring text;                    // "[][exe]message"
    std::string bytes;                    // the whole message as received, zero unit included
    std::vector<std::size_t> pieceSizes;  // size of each pipe message
};

// Decodes the bytes of one message: UTF-16LE, an even count ending in the one
// zero unit, eight TAB-separated fields (the last may hold TABs), decimal
// numbers in range. False (out->decoded false) otherwise.
bool DecodeLogWrite(const std::string& bytes, LogLine* out);

// The UTF-16LE bytes of text with its terminating zero unit: what a client
// sends for it.
std::string EncodeUtf16Message(const std::wstring& text);

class LogCapture {
  public:
    explicit LogCapture(int instances = 4);
    bool Ok() const { return m_recorder.Ok(); }
    std::uint32_t CreateError() const { return m_recorder.CreateError(); }

    // Waits until at least n messages (well-formed or not) have arrived.
    bool WaitForLines(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits for a decoded line whose text contains part; copies it to *line.
    bool WaitForText(const std::wstring& part, std::chrono::milliseconds timeout,
                     LogLine* line = nullptr) const;

    // Every message so far, in arrival order.
    std::vector<LogLine> Lines() const;
    // The decoded lines whose text contains part.
    std::vector<LogLine> LinesContaining(const std::wstring& part) const;

    void Clear() { m_recorder.Clear(); }
    const PipeRecorder& Recorder() const { return m_recorder; }

  private:
    PipeRecorder m_recorder;
};

}  // namespace testing_support
