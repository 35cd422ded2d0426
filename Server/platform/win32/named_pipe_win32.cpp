// Named pipes on Windows: the client end exactly as the library has always
// opened it, and a message-type inbound server end for the peers and tests.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/named_pipe.h"

namespace platform {
namespace {

constexpr DWORD kClientFlags = 0x00110000;  // SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION
constexpr DWORD kInBufferSize = 64 * 1024;
constexpr DWORD kReadChunk = 4096;

HANDLE AsHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

// Everything the listener and its connections share: the instance count, the
// instances waiting for a client, and the event that Shutdown sets.
class ListenerState {
  public:
    ListenerState(std::wstring path, int maxInstances)
        : m_path(std::move(path)),
          m_max(maxInstances > 0 ? maxInstances : 1),
          m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ListenerState(const ListenerState&) = delete;
    ListenerState& operator=(const ListenerState&) = delete;
    ~ListenerState() {
        for (HANDLE h : m_idle) ::CloseHandle(h);
        if (m_stop != nullptr) ::CloseHandle(m_stop);
    }

    HANDLE StopEvent() const { return m_stop; }

    // Makes the first instance; FILE_FLAG_FIRST_PIPE_INSTANCE fails when the
    // name belongs to someone else.
    bool CreateFirst(std::uint32_t* error) {
        if (m_stop == nullptr) {
            *error = ::GetLastError();
            return false;
        }
        HANDLE h = NewInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
        if (h == INVALID_HANDLE_VALUE) {
            *error = ::GetLastError();
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idle.push_back(h);
        m_total = 1;
        return true;
    }

    // An instance for Accept to connect: a listening one, or a new one while
    // fewer than the maximum exist. INVALID_HANDLE_VALUE once stopped.
    HANDLE TakeInstance() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_stopped) return INVALID_HANDLE_VALUE;
            if (!m_idle.empty()) {
                HANDLE h = m_idle.back();
                m_idle.pop_back();
                return h;
            }
            if (m_total < m_max) {
                HANDLE h = NewInstance(0);
                if (h != INVALID_HANDLE_VALUE) {
                    ++m_total;
                    return h;
                }
                // The system refused for now; try again shortly.
                m_cv.wait_for(lock, std::chrono::milliseconds(100));
                continue;
            }
            m_cv.wait(lock);
        }
    }

    // After a connect: keep one instance listening while there is room, so
    // that the next client finds the pipe rather than "not found".
    void Connected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        KeepOneListening();
    }

    // An instance taken by TakeInstance is gone (closed by the caller).
    void Released() {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_total;
        KeepOneListening();
        m_cv.notify_all();
    }

    void Stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return;
        m_stopped = true;
        ::SetEvent(m_stop);
        for (HANDLE h : m_idle) ::CloseHandle(h);
        m_total -= static_cast<int>(m_idle.size());
        m_idle.clear();
        m_cv.notify_all();
    }

  private:
    HANDLE NewInstance(DWORD extraFlags) {
        return ::CreateNamedPipeW(
            m_path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | extraFlags,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, static_cast<DWORD>(m_max), 0,
            kInBufferSize, kPipeDefaultWaitMs, nullptr);
    }

    // Caller holds m_mutex.
    void KeepOneListening() {
        if (m_stopped || !m_idle.empty() || m_total >= m_max) return;
        HANDLE h = NewInstance(0);
        if (h == INVALID_HANDLE_VALUE) return;
        m_idle.push_back(h);
        ++m_total;
    }

    const std::wstring m_path;
    const int m_max;
    HANDLE m_stop;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<HANDLE> m_idle;
    int m_total = 0;
    bool m_stopped = false;
};

// Waits for an overlapped operation that returned ERROR_IO_PENDING. On a stop
// the operation is cancelled and false returned with ERROR_OPERATION_ABORTED;
// otherwise the operation's own result (with ERROR_MORE_DATA and the like).
bool FinishIo(HANDLE h, OVERLAPPED* ov, HANDLE stop, DWORD* bytes) {
    HANDLE events[2] = {ov->hEvent, stop};
    const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) {
        ::CancelIoEx(h, ov);
        ::GetOverlappedResult(h, ov, bytes, TRUE);
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return ::GetOverlappedResult(h, ov, bytes, FALSE) != FALSE;
}

class Win32PipeConnection final : public PipeConnection {
  public:
    Win32PipeConnection(HANDLE pipe, HANDLE event, std::shared_ptr<ListenerState> state)
        : m_pipe(pipe), m_event(event), m_state(std::move(state)) {}
    Win32PipeConnection(const Win32PipeConnection&) = delete;
    Win32PipeConnection& operator=(const Win32PipeConnection&) = delete;
    ~Win32PipeConnection() override {
        ::DisconnectNamedPipe(m_pipe);
        ::CloseHandle(m_pipe);
        ::CloseHandle(m_event);
        m_state->Released();
    }

    bool ReadMessage(std::string& out) override {
        out.clear();
        char chunk[kReadChunk];
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = m_event;
            DWORD got = 0;
            bool ok = ::ReadFile(m_pipe, chunk, kReadChunk, nullptr, &ov) != FALSE;
            if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
                ok = FinishIo(m_pipe, &ov, m_state->StopEvent(), &got);
            } else if (ok || ::GetLastError() == ERROR_MORE_DATA) {
                ok = ::GetOverlappedResult(m_pipe, &ov, &got, TRUE) != FALSE;
            }
            if (ok) {
                out.append(chunk, got);
                return true;
            }
            if (::GetLastError() != ERROR_MORE_DATA) break;
            // The message is longer than the chunk: the rest follows.
            out.append(chunk, got);
        }
        out.clear();
        return false;
    }

  private:
    HANDLE m_pipe;
    HANDLE m_event;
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
            HANDLE pipe = m_state->TakeInstance();
            if (pipe == INVALID_HANDLE_VALUE) return nullptr;
            HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (event != nullptr && Connect(pipe, event)) {
                m_state->Connected();
                return std::make_unique<Win32PipeConnection>(pipe, event, m_state);
            }
            if (event != nullptr) ::CloseHandle(event);
            ::DisconnectNamedPipe(pipe);
            ::CloseHandle(pipe);
            m_state->Released();
        }
    }

    void Shutdown() override { m_state->Stop(); }

  private:
    bool Connect(HANDLE pipe, HANDLE event) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        if (::ConnectNamedPipe(pipe, &ov)) return true;
        switch (::GetLastError()) {
            case ERROR_PIPE_CONNECTED:  // the client came before we asked
            case ERROR_NO_DATA:         // ... and has already closed; its data is still there
                return true;
            case ERROR_IO_PENDING: {
                DWORD unused = 0;
                return FinishIo(pipe, &ov, m_state->StopEvent(), &unused);
            }
            default:
                return false;
        }
    }

    std::shared_ptr<ListenerState> m_state;
};

}  // namespace

Handle PipeOpenForWrite(const wchar_t* fullPath) {
    HANDLE h =
        ::CreateFileW(fullPath, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kClientFlags, nullptr);
    return reinterpret_cast<Handle>(h);
}

bool PipeWaitForInstance(const wchar_t* fullPath) {
    return ::WaitNamedPipeW(fullPath, NMPWAIT_USE_DEFAULT_WAIT) != FALSE;
}

bool PipeSetMessageReadMode(Handle pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    return ::SetNamedPipeHandleState(AsHandle(pipe), &mode, nullptr, nullptr) != FALSE;
}

bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written) {
    DWORD n = 0;
    if (!::WriteFile(AsHandle(pipe), data, size, &n, nullptr)) return false;
    *written = n;
    return true;
}

std::unique_ptr<PipeListener> PipeListener::Create(const wchar_t* shortName, int maxInstances,
                                                   std::uint32_t* error) {
    std::wstring path = L"\\\\.\\pipe\\";
    path += shortName;
    auto state = std::make_shared<ListenerState>(std::move(path), maxInstances);
    std::uint32_t unused = 0;
    if (!state->CreateFirst(error != nullptr ? error : &unused)) return nullptr;
    return std::make_unique<Win32PipeListener>(std::move(state));
}

}  // namespace platform
