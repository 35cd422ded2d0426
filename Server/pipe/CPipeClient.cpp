#include "pipe/CPipeClient.h"

#include <cstddef>
#include <cwchar>
#include <iterator>

#include "platform/env.h"
#include "platform/error_codes.h"
#include "platform/named_pipe.h"

namespace {

constexpr std::uint32_t kPieceSize = 1024;
constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";

// "\\.\pipe\<shortName>" into out; false (out empty) when it does not fit.
bool FormatPipePath(const wchar_t* shortName, wchar_t (&out)[260]) {
    const std::size_t prefix = std::wcslen(kPipePrefix);
    const std::size_t name = shortName != nullptr ? std::wcslen(shortName) : 0;
    if (prefix + name + 1 > std::size(out)) {
        out[0] = L'\0';
        return false;
    }
    std::wmemcpy(out, kPipePrefix, prefix);
    if (name != 0) std::wmemcpy(out + prefix, shortName, name);
    out[prefix + name] = L'\0';
    return true;
}

// True, with the time-out as the cause, once the deadline has passed.
bool TimedOut(const platform::Deadline& deadline) {
    if (!deadline.Expired()) return false;
    platform::SetLastError(platform::kErrorTimeout);
    return true;
}

}  // namespace

CPipeClient::CPipeClient(const platform::Deadline& deadline) : m_deadline(deadline) {}

CPipeClient::CPipeClient()
    : m_deadline(platform::Deadline::After(platform::Env::Current().CallBoundMs())) {}

CPipeClient::~CPipeClient() {
    if (m_hPipe != platform::kNoHandle) platform::Env::Current().CloseHandle(m_hPipe);
}

bool CPipeClient::Init(const wchar_t* shortName) {
    if (!FormatPipePath(shortName, m_szPipeName)) {
        // Cutting the name would open some other pipe; no pipe has a name
        // this long, so report it as not found.
        platform::SetLastError(platform::kErrorFileNotFound);
        return false;
    }
    platform::Env& env = platform::Env::Current();
    if (m_hPipe != platform::kNoHandle) {
        // A second Init on one object: let go of the first connection.
        env.CloseHandle(m_hPipe);
        m_hPipe = platform::kNoHandle;
    }
    m_hPipe = env.PipeOpenForWrite(m_szPipeName, BusyWait());
    while (m_hPipe == platform::kNoHandle) {
        if (platform::LastError() != platform::kErrorPipeBusy || TimedOut(m_deadline)) {
            return false;
        }
        // Every instance is in use: wait for one (a wait that runs out ends
        // the call), as often as an instance comes free and is taken first.
        if (!env.PipeWaitForInstance(m_szPipeName, BusyWait())) return false;
        m_hPipe = env.PipeOpenForWrite(m_szPipeName, BusyWait());
    }
    return env.PipeSetMessageReadMode(m_hPipe);
}

platform::Deadline CPipeClient::BusyWait() const {
    return m_deadline.Within(platform::kPipeDefaultWaitMs);
}

bool CPipeClient::Write(const void* data, std::uint32_t* size) {
    platform::Env& env = platform::Env::Current();
    const std::uint32_t stallLimit = env.PipeWriteStallLimitMs();
    const auto* source = static_cast<const unsigned char*>(data);
    std::uint32_t remaining = *size;
    std::uint32_t total = 0;
    int stalls = 0;
    while (remaining != 0) {
        const std::uint32_t piece = remaining < kPieceSize ? remaining : kPieceSize;
        std::uint32_t written = 0;
        // Each piece may wait the stall limit for the server, never past the
        // exchange's deadline.
        if (env.PipeWrite(m_hPipe, source, piece, &written, m_deadline.Within(stallLimit))) {
            if (written > piece) written = piece;  // never step past the block
            if (written != 0) {
                // A short write goes on from the first unwritten byte.
                total += written;
                remaining -= written;
                source += written;
                stalls = 0;
                continue;
            }
        } else if (platform::LastError() != platform::kErrorNoSystemResources) {
            return false;
        }
        // No progress (the system is short of resources for now, or took
        // nothing): write the same piece again, a bounded number of times and
        // paced, so that a stuck pipe cannot spin a core forever.
        if (++stalls > kPipeNoResourcesRetries) {
            platform::SetLastError(platform::kErrorNoSystemResources);
            return false;
        }
        if (TimedOut(m_deadline)) return false;
        const std::uint32_t left = m_deadline.RemainingMs();
        env.SleepMs(left < kPipeNoResourcesPauseMs ? left : kPipeNoResourcesPauseMs);
    }
    *size = total;
    return true;
}
