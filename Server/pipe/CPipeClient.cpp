#include "pipe/CPipeClient.h"

#include <cstddef>
#include <cstring>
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

// The longest a busy wait may last: the server's default, or what the budget
// has left (at least 1 ms: 0 asks for the default).
std::uint32_t BusyWaitMs(const CPipeTimeBudget* budget) {
    if (budget == nullptr) return platform::kPipeServerDefaultWait;
    const std::uint32_t left = budget->RemainingMs();
    return left != 0 ? left : 1;
}

// The longest one piece may wait for the server.
std::uint32_t WriteWaitMs(const CPipeTimeBudget* budget, std::uint32_t stallLimit) {
    if (budget == nullptr) return stallLimit;
    const std::uint32_t left = budget->RemainingMs();
    if (left == 0) return 1;
    return left < stallLimit ? left : stallLimit;
}

bool BudgetSpent(const CPipeTimeBudget* budget) {
    if (budget == nullptr || !budget->Spent()) return false;
    platform::SetLastError(platform::kErrorTimeout);
    return true;
}

}  // namespace

CPipeTimeBudget::CPipeTimeBudget(std::uint32_t totalMs)
    : m_ullDeadline(platform::Env::Current().SteadyMs() + totalMs) {}

std::uint32_t CPipeTimeBudget::RemainingMs() const {
    const std::uint64_t now = platform::Env::Current().SteadyMs();
    return now < m_ullDeadline ? static_cast<std::uint32_t>(m_ullDeadline - now) : 0;
}

CPipeClient::~CPipeClient() {
    if (m_hPipe != platform::kNoHandle) platform::Env::Current().CloseHandle(m_hPipe);
}

bool CPipeClient::Init(const wchar_t* shortName, const CPipeTimeBudget* budget) {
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
    m_hPipe = env.PipeOpenForWrite(m_szPipeName, BusyWaitMs(budget));
    while (m_hPipe == platform::kNoHandle) {
        if (platform::LastError() != platform::kErrorPipeBusy || BudgetSpent(budget)) return false;
        // Every instance is in use: wait the server's default time for one.
        if (!env.PipeWaitForInstance(m_szPipeName, BusyWaitMs(budget))) return false;
        m_hPipe = env.PipeOpenForWrite(m_szPipeName, BusyWaitMs(budget));
    }
    return env.PipeSetMessageReadMode(m_hPipe);
}

bool CPipeClient::Write(const void* data, std::uint32_t* size, const CPipeTimeBudget* budget) {
    platform::Env& env = platform::Env::Current();
    const std::uint32_t stallLimit = env.PipeWriteStallLimitMs();
    const auto* source = static_cast<const unsigned char*>(data);
    std::uint32_t remaining = *size;
    std::uint32_t total = 0;
    unsigned char staging[kPieceSize];
    int stalls = 0;
    while (remaining != 0) {
        if (BudgetSpent(budget)) return false;
        const std::uint32_t piece = remaining < kPieceSize ? remaining : kPieceSize;
        std::memcpy(staging, source, piece);
        std::uint32_t written = 0;
        if (env.PipeWrite(m_hPipe, staging, piece, &written, WriteWaitMs(budget, stallLimit))) {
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
        if (BudgetSpent(budget)) return false;
        const std::uint32_t pause = WriteWaitMs(budget, kPipeNoResourcesPauseMs);
        env.SleepMs(pause);
    }
    *size = total;
    return true;
}
