// The server end of named pipes on Windows: message-type inbound instances,
// made on demand, for the peers and tests.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipe_listener.h"
#include "platform/win32/sender_identity_win32.h"

namespace platform {
namespace {

constexpr DWORD kInBufferSize = 64 * 1024;
constexpr DWORD kReadChunk = 4096;

// One pipe instance. While idle it has an overlapped ConnectNamedPipe
// pending, so that a client can connect (and a waiting client is woken) even
// when no Accept is running; Accept then only waits for that operation.
struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;   // manual reset, for the pending connect and reads
    HANDLE cancel = nullptr;  // manual reset: set by Cancel, cleared for the next client
    std::atomic<bool> cancelled{false};
    OVERLAPPED ov{};
    bool pending = false;  // the connect is still outstanding

    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        if (pipe != INVALID_HANDLE_VALUE) {
            if (pending) {
                // Nothing may still write into ov once it is gone.
                ::CancelIoEx(pipe, &ov);
                DWORD unused = 0;
                ::GetOverlappedResult(pipe, &ov, &unused, TRUE);
            }
            ::CloseHandle(pipe);
        }
        if (event != nullptr) ::CloseHandle(event);
        if (cancel != nullptr) ::CloseHandle(cancel);
    }

    // Puts the instance into the listening state (pending set), or finds a
    // client already there (pending clear). False when the system refuses
    // (the instance is then of no further use).
    // The event is set once a client is there, so that a waiting Accept
    // wakes.
    bool Listen() {
        ov = OVERLAPPED{};
        ov.hEvent = event;
        pending = false;
        ::ResetEvent(event);
        if (::ConnectNamedPipe(pipe, &ov)) return ::SetEvent(event) != FALSE;
        switch (::GetLastError()) {
            case ERROR_IO_PENDING:
                pending = true;
                return true;
            case ERROR_PIPE_CONNECTED:  // a client came before we asked
            case ERROR_NO_DATA:         // ... and has closed already; its data is still there
                return ::SetEvent(event) != FALSE;
            default:
                return false;
        }
    }
};

// Everything the listener and its connections share: the instance count, the
// idle instances, and the event that Shutdown sets. An instance is never
// closed while the listener runs: Windows forgets a pipe's name with its last
// instance, which would fail every client waiting for it.
//
// A thread in Accept is bound to no instance: it waits for a client on every
// idle one at once, so that a client is taken by whichever thread is free,
// whatever instance it came to. A change of the idle set (an instance added)
// wakes the waiters to wait on the new set.
class ListenerState {
  public:
    ListenerState(std::wstring path, int maxInstances)
        : m_path(std::move(path)),
          m_max(maxInstances > 0 ? maxInstances : 1),
          m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_changed(::CreateSemaphoreW(nullptr, 0, kMostWaiters, nullptr)) {}
    ListenerState(const ListenerState&) = delete;
    ListenerState& operator=(const ListenerState&) = delete;
    ~ListenerState() {
        m_idle.clear();
        if (m_stop != nullptr) ::CloseHandle(m_stop);
        if (m_changed != nullptr) ::CloseHandle(m_changed);
    }

    HANDLE StopEvent() const { return m_stop; }

    // Makes the first instance; FILE_FLAG_FIRST_PIPE_INSTANCE fails when the
    // name belongs to someone else.
    bool CreateFirst(std::uint32_t* error) {
        // Wine ignores that flag; a pipe that answers a wait at all is taken.
        const bool unused =
            !::WaitNamedPipeW(m_path.c_str(), 1) && ::GetLastError() == ERROR_FILE_NOT_FOUND;
        if (!unused) {
            *error = ERROR_ACCESS_DENIED;
            return false;
        }
        std::unique_ptr<Instance> first = m_stop != nullptr && m_changed != nullptr
                                              ? NewInstance(FILE_FLAG_FIRST_PIPE_INSTANCE)
                                              : nullptr;
        if (first == nullptr) {
            *error = ::GetLastError();
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idle.push_back(std::move(first));
        m_total = 1;
        return true;
    }

    // An idle instance that a client has connected to (its connect done, well
    // or not), waiting until there is one; an instance is made while none is
    // idle and fewer than the maximum exist. Null once stopped.
    std::unique_ptr<Instance> TakeConnected() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_stopped) return nullptr;
            for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
                Instance& inst = **it;
                // The event, not the OVERLAPPED's status: the system sets it
                // only once the connect is done.
                if (inst.pending && ::WaitForSingleObject(inst.event, 0) != WAIT_OBJECT_0) {
                    continue;
                }
                std::unique_ptr<Instance> taken = std::move(*it);
                m_idle.erase(it);
                return taken;
            }
            DWORD waitMs = INFINITE;
            if (m_idle.empty() && m_total < m_max) {
                if (std::unique_ptr<Instance> inst = NewInstance(0)) {
                    ++m_total;
                    m_idle.push_back(std::move(inst));
                    continue;
                }
                waitMs = 100;  // the system refused for now; try again shortly
            }
            WaitForChange(lock, waitMs);
        }
    }

    // After a connect: keep one instance listening while there is room, so
    // that the next client does not find the pipe busy for nothing.
    void Connected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped || !m_idle.empty() || m_total >= m_max) return;
        if (std::unique_ptr<Instance> inst = NewInstance(0)) {
            m_idle.push_back(std::move(inst));
            ++m_total;
            Changed();
        }
    }

    // An instance taken by TakeInstance is free again: it listens for the
    // next client, or is closed when the listener has stopped.
    void Recycle(std::unique_ptr<Instance> inst) {
        ::DisconnectNamedPipe(inst->pipe);
        inst->cancelled.store(false);
        ::ResetEvent(inst->cancel);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped && inst->Listen()) {
            m_idle.push_back(std::move(inst));
        } else {
            inst.reset();
            --m_total;
        }
        Changed();
    }

    void Stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return;
        m_stopped = true;
        if (m_stop != nullptr) ::SetEvent(m_stop);
        m_total -= static_cast<int>(m_idle.size());
        m_idle.clear();
    }

  private:
    // More threads than this never wait in Accept at once (the peers serve
    // at most 255 connections); each waits on the stop event, the change
    // semaphore and up to kMostWatched idle instances.
    static constexpr LONG kMostWaiters = 1024;
    static constexpr std::size_t kMostWatched = MAXIMUM_WAIT_OBJECTS - 2;

    // Waits, unlocked, for a client on any idle instance, a change of the
    // idle set, the stop, or waitMs. The lock is held again on return.
    void WaitForChange(std::unique_lock<std::mutex>& lock, DWORD waitMs) {
        HANDLE events[MAXIMUM_WAIT_OBJECTS] = {m_stop, m_changed};
        DWORD count = 2;
        for (const auto& inst : m_idle) {
            if (count - 2 == kMostWatched) break;
            events[count++] = inst->event;
        }
        ++m_waiters;
        lock.unlock();
        ::WaitForMultipleObjects(count, events, FALSE, waitMs);
        lock.lock();
        --m_waiters;
    }

    // The idle set grew: every waiter waits again on the new set. One count
    // per waiter, taken by its wait (or, when it woke for another reason, by
    // its next wait, which then only looks again).
    void Changed() {
        if (m_waiters > 0) ::ReleaseSemaphore(m_changed, m_waiters, nullptr);
    }

    std::unique_ptr<Instance> NewInstance(DWORD extraFlags) {
        auto inst = std::make_unique<Instance>();
        inst->pipe = ::CreateNamedPipeW(
            m_path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | extraFlags,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, static_cast<DWORD>(m_max), 0,
            kInBufferSize, kPipeDefaultWaitMs, nullptr);
        if (inst->pipe == INVALID_HANDLE_VALUE) return nullptr;
        inst->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        inst->cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (inst->event == nullptr || inst->cancel == nullptr || !inst->Listen()) {
            const DWORD error = ::GetLastError();
            inst.reset();
            ::SetLastError(error);
            return nullptr;
        }
        return inst;
    }

    const std::wstring m_path;
    const int m_max;
    HANDLE m_stop;
    HANDLE m_changed;  // semaphore
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Instance>> m_idle;
    int m_total = 0;
    LONG m_waiters = 0;
    bool m_stopped = false;
};

// How a wait for an overlapped operation ended.
enum class IoWait { kDone, kStopped, kTimedOut };

// Waits for an overlapped operation that was started (and did not fail at
// once), at most timeoutMs (kPipeWaitForever: no limit); it has completed when
// this returns. On a stop (the listener's event, or the connection's cancel
// event) or a time-out the operation is cancelled; when it
// completed all the same meanwhile, that counts as done. kDone leaves the
// operation's own result in *ok and GetLastError (ERROR_MORE_DATA and the like).
IoWait FinishIo(HANDLE h, OVERLAPPED* ov, HANDLE stop, HANDLE cancel, DWORD timeoutMs, DWORD* bytes,
                bool* ok) {
    HANDLE events[3] = {ov->hEvent, stop, cancel};
    const DWORD wait = timeoutMs == kPipeWaitForever ? INFINITE : timeoutMs;
    const DWORD r = ::WaitForMultipleObjects(3, events, FALSE, wait);
    if (r == WAIT_OBJECT_0) {
        *ok = ::GetOverlappedResult(h, ov, bytes, FALSE) != FALSE;
        return IoWait::kDone;
    }
    ::CancelIoEx(h, ov);
    *ok = ::GetOverlappedResult(h, ov, bytes, TRUE) != FALSE;
    const DWORD error = ::GetLastError();
    if (r == WAIT_TIMEOUT && (*ok || error == ERROR_MORE_DATA)) {
        ::SetLastError(error);
        return IoWait::kDone;  // it finished just before the cancel
    }
    ::SetLastError(ERROR_OPERATION_ABORTED);
    *ok = false;
    return r == WAIT_TIMEOUT ? IoWait::kTimedOut : IoWait::kStopped;
}

class Win32PipeConnection final : public PipeConnection {
  public:
    Win32PipeConnection(std::unique_ptr<Instance> inst, std::shared_ptr<ListenerState> state)
        : m_inst(std::move(inst)), m_state(std::move(state)) {}
    Win32PipeConnection(const Win32PipeConnection&) = delete;
    Win32PipeConnection& operator=(const Win32PipeConnection&) = delete;
    ~Win32PipeConnection() override { m_state->Recycle(std::move(m_inst)); }

    PipeReadResult ReadMessageWithin(std::string& out, std::uint32_t timeoutMs) override {
        out.clear();
        if (m_inst->cancelled.load()) return PipeReadResult::kEnd;
        HANDLE pipe = m_inst->pipe;
        char chunk[kReadChunk];
        // Only the wait for a message to begin is bounded: the rest of one
        // that has begun is in the pipe already.
        DWORD wait = timeoutMs;
        for (;;) {
            OVERLAPPED& ov = m_inst->ov;
            ov = OVERLAPPED{};
            ov.hEvent = m_inst->event;
            DWORD got = 0;
            bool ok = ::ReadFile(pipe, chunk, kReadChunk, nullptr, &ov) != FALSE;
            if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
                const IoWait how =
                    FinishIo(pipe, &ov, m_state->StopEvent(), m_inst->cancel, wait, &got, &ok);
                if (how == IoWait::kTimedOut && out.empty()) return PipeReadResult::kTimedOut;
                if (how != IoWait::kDone) break;
            } else if (ok || ::GetLastError() == ERROR_MORE_DATA) {
                // Done at once: only the byte count is still to be fetched.
                ok = ::GetOverlappedResult(pipe, &ov, &got, FALSE) != FALSE;
            }
            if (ok) {
                out.append(chunk, got);
                return PipeReadResult::kMessage;
            }
            if (::GetLastError() != ERROR_MORE_DATA) break;
            // The message is longer than the chunk: the rest follows.
            out.append(chunk, got);
            wait = kPipeWaitForever;
        }
        out.clear();
        return PipeReadResult::kEnd;
    }

    void Cancel() override {
        m_inst->cancelled.store(true);
        ::SetEvent(m_inst->cancel);
    }

    SenderIdentity Sender() const override {
        HANDLE pipe = m_inst->pipe;
        if (::ImpersonateNamedPipeClient(pipe)) {
            HANDLE token = nullptr;
            const bool opened =
                ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != FALSE;
            ::RevertToSelf();
            if (opened) {
                SenderIdentity user = win32::IdentityOfToken(token);
                ::CloseHandle(token);
                if (user.Known()) return user;
            }
        }
        ULONG pid = 0;
        if (!::GetNamedPipeClientProcessId(pipe, &pid)) return {};
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr) return {};
        HANDLE token = nullptr;
        SenderIdentity user;
        if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
            user = win32::IdentityOfToken(token);
            ::CloseHandle(token);
        }
        ::CloseHandle(process);
        return user;
    }

    std::uint32_t SenderProcessId() const override {
        ULONG pid = 0;
        return ::GetNamedPipeClientProcessId(m_inst->pipe, &pid) ? pid : 0;
    }

  private:
    std::unique_ptr<Instance> m_inst;
    std::shared_ptr<ListenerState> m_state;
};

class Win32PipeListener final : public PipeListener {
  public:
    explicit Win32PipeListener(std::shared_ptr<ListenerState> state) : m_state(std::move(state)) {}
    Win32PipeListener(const Win32PipeListener&) = delete;
    Win32PipeListener& operator=(const Win32PipeListener&) = delete;
    ~Win32PipeListener() override { Shutdown(); }

    std::unique_ptr<PipeConnection> Accept() override {
        for (;;) {
            std::unique_ptr<Instance> inst = m_state->TakeConnected();
            if (inst == nullptr) return nullptr;
            bool connected = true;
            if (inst->pending) {
                DWORD unused = 0;
                connected = ::GetOverlappedResult(inst->pipe, &inst->ov, &unused, FALSE) != FALSE;
                inst->pending = false;
            }
            if (connected) {
                m_state->Connected();
                return std::make_unique<Win32PipeConnection>(std::move(inst), m_state);
            }
            // Stopped, or a client that came and went: the instance goes back.
            m_state->Recycle(std::move(inst));
        }
    }

    void Shutdown() override { m_state->Stop(); }

  private:
    std::shared_ptr<ListenerState> m_state;
};

}  // namespace

std::unique_ptr<PipeListener> PipeListener::Create(const wchar_t* shortName, int maxInstances) {
    std::wstring path = L"\\\\.\\pipe\\";
    path += shortName;
    auto state = std::make_shared<ListenerState>(std::move(path), maxInstances);
    if (std::uint32_t error = 0; !state->CreateFirst(&error)) {
        state.reset();  // its clean-up must not change the cause
        ::SetLastError(error);
        return nullptr;
    }
    return std::make_unique<Win32PipeListener>(std::move(state));
}

}  // namespace platform
