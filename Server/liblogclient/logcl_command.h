// The "LOG_WRITE" message and its delivery to the log server.
#pragma once

#include <cstdint>
#include <string>

#include "platform/deadline.h"

// Builds a TAB-separated command text, one field per Append.
class CCmdProtocol {
  public:
    explicit CCmdProtocol(const wchar_t* command);
    virtual ~CCmdProtocol() = default;

    CCmdProtocol& Append(std::int32_t value);
    CCmdProtocol& Append(std::uint32_t value);
    CCmdProtocol& Append(const wchar_t* value);  // null counts as empty

    // The finished text, zero-terminated.
    const wchar_t* GetText() const { return m_strText.c_str(); }
    std::size_t GetLength() const { return m_strText.size(); }

    const std::wstring& Separator() const { return m_strSeparator; }
    const std::wstring& Text() const { return m_strText; }
    // True until the first field has been appended.
    bool FirstFieldPending() const { return m_bFirstField; }

  private:
    void AppendField(const wchar_t* value, std::size_t length);

    std::wstring m_strSeparator;
    std::wstring m_strText;
    bool m_bFirstField = true;
};

// Builds the eight-field "LOG_WRITE" message and sends it; true when the whole
// message was written to "Log_ServerNamePipe". call: the deadline of the call
// that logs (SendToLogServer).
bool SendLogWrite(std::int32_t logTime, std::uint32_t processId, std::uint32_t threadId, int level,
                  const wchar_t* sourceFile, int sourceLine, const wchar_t* logText,
                  const platform::Deadline& call = platform::Deadline::Unbounded());

// Writes logMessage with its terminating zero unit, as UTF-16LE, on a
// connection of its own. Nothing is read back and nothing is reported.
// Logging never holds the caller for long: the busy wait and the writes of
// one message take at most kLogDeliveryBoundMs together, and never more than
// what is left of call, the deadline of the call that logs; then the message
// is dropped. When the message ran out of its own bound, messages are
// dropped at once (no pipe is tried) for kLogSkipIntervalMs, so that a stuck
// log server costs a host one bound per interval. A missing log server costs
// one failed open, no more.
bool SendToLogServer(const wchar_t* logMessage,
                     const platform::Deadline& call = platform::Deadline::Unbounded());

inline constexpr std::uint32_t kLogDeliveryBoundMs = 100;
inline constexpr std::uint32_t kLogSkipIntervalMs = 1000;

// The log server's pipe.
inline constexpr const wchar_t* kLogServerPipeName = L"Log_ServerNamePipe";
