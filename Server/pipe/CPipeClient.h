// Write-only client of a local named pipe; one object per message.
#pragma once

#include <cstdint>

#include "platform/handle.h"

// A bound on the total time one exchange may wait, busy wait and writes
// together; it starts when constructed (the Env's steady clock).
class CPipeTimeBudget {
  public:
    explicit CPipeTimeBudget(std::uint32_t totalMs);
    // Milliseconds left; 0 once spent.
    std::uint32_t RemainingMs() const;
    bool Spent() const { return RemainingMs() == 0; }

  private:
    std::uint64_t m_ullDeadline;
};

class CPipeClient {
  public:
    CPipeClient() = default;
    ~CPipeClient();
    CPipeClient(const CPipeClient&) = delete;
    CPipeClient& operator=(const CPipeClient&) = delete;

    // Forms "\\.\pipe\<shortName>", connects (waiting while every instance is
    // busy: each wait the server's default time, or within budget when one is
    // given) and sets message read mode. On false the cause is the thread's
    // last error (kErrorTimeout once the budget is spent).
    bool Init(const wchar_t* shortName, const CPipeTimeBudget* budget = nullptr);

    // Writes size bytes in pieces of at most 1024 bytes. A piece that the
    // server does not take within the Env's stall limit (and within budget,
    // when one is given) fails the write with kErrorTimeout. On true *size
    // holds the bytes written; on false it is unchanged and the cause is the
    // last error.
    bool Write(const void* data, std::uint32_t* size, const CPipeTimeBudget* budget = nullptr);

    platform::Handle m_hPipe = platform::kNoHandle;
    wchar_t m_szPipeName[260] = {};
};

// How often, and how far apart in milliseconds, a piece is written again while
// the system reports it has no resources for it. The bound keeps a pipe stuck
// in that state from spinning a core forever (about two seconds in all).
inline constexpr int kPipeNoResourcesRetries = 200;
inline constexpr std::uint32_t kPipeNoResourcesPauseMs = 10;
