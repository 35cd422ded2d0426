// The seam between the library and the operating system for the operations a
// test needs to replace (a short pipe write, a fixed tick count, a spill file
// that cannot be written). Env::Current() is the real system unless a test
// installed a wrapper that overrides one call and forwards the rest.
//
// Which seam portable code calls: every operation that Env lists goes through
// Env::Current(), so that a test sees and can replace it; everything else is a
// plain platform:: function. A handle is closed through the seam that opened
// it (a pipe from Env::Current().PipeOpenForWrite by Env::Current().CloseHandle,
// a file or section from a platform:: call by platform::CloseHandle). Failures
// are reported as everywhere in the platform layer (platform/handle.h).
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>

#include "platform/deadline.h"
#include "platform/handle.h"

namespace platform {

// Never destroyed through an Env pointer: the destructor is neither public nor
// virtual, so the system's Env is trivially destructible and stays whole until
// the process is gone (exports may run on other threads or in atexit handlers
// while the process exits).
class Env {
  public:
    // The Env in force. Cheap: one atomic load (acquire, so that a test's
    // wrapper is seen whole).
    static Env& Current();
    // The real system.
    static Env& System();
    // Installs env (null restores the system). Only while no other thread
    // uses the library: tests install before they start threads.
    static void SetCurrentForTesting(Env* env);

    // Named-pipe client end; contracts in platform/named_pipe.h. Every wait
    // in them ends by the deadline given.
    virtual Handle PipeOpenForWrite(const wchar_t* fullPath, const Deadline& deadline) = 0;
    virtual bool PipeWaitForInstance(const wchar_t* fullPath, const Deadline& deadline) = 0;
    virtual bool PipeSetMessageReadMode(Handle pipe) = 0;
    virtual bool PipeWrite(Handle pipe, const void* data, std::uint32_t size,
                           std::uint32_t* written, const Deadline& deadline) = 0;
    virtual void CloseHandle(Handle h) = 0;
    // Callers pass no more than what their deadline has left.
    virtual void SleepMs(std::uint32_t ms) = 0;
    // How long a command write may wait for the server to take a byte
    // (kPipeWriteStallLimitMs; tests shorten it).
    virtual std::uint32_t PipeWriteStallLimitMs() = 0;
    // How long one exported call may take in all (kCallBoundMs; tests
    // shorten it).
    virtual std::uint32_t CallBoundMs() = 0;
    // Milliseconds of a steady clock (never set back, not the time of day),
    // for deadlines (platform/deadline.h). Cheap: no system call where the
    // system has a user-space clock.
    virtual std::uint64_t SteadyMs() = 0;

    // Identity and time; contracts in platform/process.h.
    virtual std::uint32_t TickCount() = 0;
    virtual std::uint32_t ProcessId() = 0;
    virtual std::uint32_t ThreadId() = 0;
    virtual std::int64_t TimeSeconds() = 0;

    // Opens the standard binary file stream on a wide path, shared for reading
    // and writing with other processes. Returns the stream even when the open
    // failed (its state tells), as std::fstream's constructor does.
    virtual std::unique_ptr<std::fstream> OpenFileStream(const wchar_t* path,
                                                         std::ios::openmode mode) = 0;

  protected:
    constexpr Env() = default;
    Env(const Env&) = default;
    Env& operator=(const Env&) = default;
    ~Env() = default;
};

// Forwards every call to a target; a test overrides what it fakes.
class EnvWrapper : public Env {
  public:
    explicit EnvWrapper(Env& target) : m_target(target) {}

    Handle PipeOpenForWrite(const wchar_t* fullPath, const Deadline& deadline) override {
        return m_target.PipeOpenForWrite(fullPath, deadline);
    }
    bool PipeWaitForInstance(const wchar_t* fullPath, const Deadline& deadline) override {
        return m_target.PipeWaitForInstance(fullPath, deadline);
    }
    bool PipeSetMessageReadMode(Handle pipe) override {
        return m_target.PipeSetMessageReadMode(pipe);
    }
    bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written,
                   const Deadline& deadline) override {
        return m_target.PipeWrite(pipe, data, size, written, deadline);
    }
    void CloseHandle(Handle h) override { m_target.CloseHandle(h); }
    void SleepMs(std::uint32_t ms) override { m_target.SleepMs(ms); }
    std::uint32_t PipeWriteStallLimitMs() override { return m_target.PipeWriteStallLimitMs(); }
    std::uint32_t CallBoundMs() override { return m_target.CallBoundMs(); }
    std::uint64_t SteadyMs() override { return m_target.SteadyMs(); }
    std::uint32_t TickCount() override { return m_target.TickCount(); }
    std::uint32_t ProcessId() override { return m_target.ProcessId(); }
    std::uint32_t ThreadId() override { return m_target.ThreadId(); }
    std::int64_t TimeSeconds() override { return m_target.TimeSeconds(); }
    std::unique_ptr<std::fstream> OpenFileStream(const wchar_t* path,
                                                 std::ios::openmode mode) override {
        return m_target.OpenFileStream(path, mode);
    }

  private:
    Env& m_target;
};

// Installs an Env for the life of a scope (tests).
class ScopedEnv {
  public:
    explicit ScopedEnv(Env& env) { Env::SetCurrentForTesting(&env); }
    ~ScopedEnv() { Env::SetCurrentForTesting(nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Opens a binary file stream on a wide path (the system's way; POSIX through
// the UTF-8 name). Defined per platform.
std::unique_ptr<std::fstream> OpenFileStreamAt(const wchar_t* path, std::ios::openmode mode);

}  // namespace platform
