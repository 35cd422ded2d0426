// Write-only client of a local named pipe; one object per message.
#pragma once

#include <cstdint>

#include "platform/handle.h"

class CPipeClient {
public:
    CPipeClient() = default;
    ~CPipeClient();
    CPipeClient(const CPipeClient&) = delete;
    CPipeClient& operator=(const CPipeClient&) = delete;

    // Forms "\\.\pipe\<shortName>", connects (waiting while every instance is
    // busy) and sets message read mode. On false the cause is the thread's
    // last error.
    bool Init(const wchar_t* shortName);

    // Writes size bytes in pieces of at most 1024 bytes. On true *size holds the
    // bytes written; on false it is unchanged and the cause is the last error.
    bool Write(const void* data, std::uint32_t* size);

    platform::Handle m_hPipe = platform::kNoHandle;
    wchar_t m_szPipeName[260] = {};
};

// How often, and how far apart in milliseconds, a piece is written again while
// the system reports it has no resources for it. The bound keeps a pipe stuck
// in that state from spinning a core forever (about two seconds in all).
inline constexpr int kPipeNoResourcesRetries = 200;
inline constexpr std::uint32_t kPipeNoResourcesPauseMs = 10;
