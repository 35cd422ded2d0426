// Write-only client of a local named pipe; one object per message.
#pragma once

#include <cstdint>

#include "platform/deadline.h"
#include "platform/handle.h"

class CPipeClient {
  public:
    // No pipe open. Every wait of the exchange (the connect, the wait for a
    // free instance, each piece's write, the pauses) ends by deadline.
    explicit CPipeClient(const platform::Deadline& deadline);
    // No pipe open; the exchange is bounded as one call (Env::CallBoundMs()
    // from now).
    CPipeClient();
    ~CPipeClient();
    CPipeClient(const CPipeClient&) = delete;
    CPipeClient& operator=(const CPipeClient&) = delete;

    // Forms "\\.\pipe\<shortName>", connects and sets message read mode.
    // While every instance is busy it waits for one to come free, each wait
    // at most kPipeDefaultWaitMs (the time our servers give their pipes) and
    // never past the deadline; a wait that runs out fails with kErrorTimeout.
    // On false the cause is the thread's last error.
    bool Init(const wchar_t* shortName);

    // Writes size bytes in pieces of at most 1024 bytes, each straight from
    // data. A piece that the server does not take within the Env's stall
    // limit, or by the deadline, fails the write with kErrorTimeout. On true
    // *size holds the bytes written; on false it is unchanged and the cause
    // is the last error.
    bool Write(const void* data, std::uint32_t* size);

    platform::Handle Pipe() const { return m_hPipe; }
    const wchar_t* PipeName() const { return m_szPipeName; }

  private:
    // The deadline of one wait for a free instance.
    platform::Deadline BusyWait() const;

    platform::Handle m_hPipe = platform::kNoHandle;
    wchar_t m_szPipeName[260] = {};
    platform::Deadline m_deadline;
};

// How often, and how far apart in milliseconds, a piece is written again while
// the system reports it has no resources for it. The bound keeps a pipe stuck
// in that state from spinning a core forever (about two seconds in all).
inline constexpr int kPipeNoResourcesRetries = 200;
inline constexpr std::uint32_t kPipeNoResourcesPauseMs = 10;
