/*
 * Keeps one process-wide pointer to the Env in force, which starts at the system's own object and
 * can be swapped for a test's. The system object holds no state: its calls go to the platform's
 * free functions, the bound constants or the standard steady clock.
 */
#include "platform/env.h"

#include <atomic>
#include <chrono>
#include <type_traits>

#include "platform/named_pipe.h"
#include "platform/process.h"

namespace platform {
namespace {

class SystemEnv final : public Env {
  public:
    Handle PipeOpenForWrite(const wchar_t* fullPath, const Deadline& deadline) override {
        // The platform:: qualifier is needed here: the bare name would find this member and
        // recurse without end.
        return platform::PipeOpenForWrite(fullPath, deadline);
    }
    bool PipeWaitForInstance(const wchar_t* fullPath, const Deadline& deadline) override {
        return platform::PipeWaitForInstance(fullPath, deadline);
    }
    bool PipeSetMessageReadMode(Handle pipe) override {
        return platform::PipeSetMessageReadMode(pipe);
    }
    bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written,
                   const Deadline& deadline) override {
        return platform::PipeWrite(pipe, data, size, written, deadline);
    }
    void CloseHandle(Handle h) override { platform::CloseHandle(h); }
    void SleepMs(std::uint32_t ms) override { platform::SleepMs(ms); }
    std::uint32_t PipeWriteStallLimitMs() override { return kPipeWriteStallLimitMs; }
    std::uint32_t CallBoundMs() override { return kCallBoundMs; }
    std::uint64_t SteadyMs() override {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        // The cast drops the fraction, so 1999 microseconds read as 1 ms.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    std::uint32_t TickCount() override { return platform::TickCount(); }
    std::uint32_t ProcessId() override { return platform::CurrentProcessId(); }
    std::uint32_t ThreadId() override { return platform::CurrentThreadId(); }
    std::int64_t TimeSeconds() override { return platform::TimeSeconds(); }
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t* path,
                                                 std::ios::openmode mode) override {
        return OpenFileStreamAt(path, mode);
    }
};

// Constant-initialised and never destroyed.
constinit SystemEnv g_system;
// Set before any dynamic initialisation runs, so Current() already works in static initialisers
// elsewhere.
constinit std::atomic<Env*> g_current{&g_system};
// Breaks the build if a member added later needs destroying at exit.
static_assert(std::is_trivially_destructible_v<SystemEnv>);

}  // namespace

Env& Env::Current() {
    return *g_current.load(std::memory_order_acquire);
}
Env& Env::System() {
    return g_system;
}
void Env::SetCurrentForTesting(Env* env) {
    // The release store pairs with the acquire load in Current(). The pointer is not owned, so env
    // must outlive its time in force.
    g_current.store(env != nullptr ? env : &g_system, std::memory_order_release);
}

}  // namespace platform
