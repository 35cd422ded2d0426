// Named pipes: the write-only client end the library uses, and the server end
// that the peer programs and the tests own.
//
// Windows: \\.\pipe\NAME, message type. POSIX: an AF_UNIX SOCK_SEQPACKET socket
// in the abstract namespace whose name is the UTF-8 of the full path
// "\\.\pipe\NAME" (no trailing NUL); one write is one seqpacket message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/handle.h"
#include "platform/sender_identity.h"

namespace platform {

// How long a client waits for a free instance, in milliseconds: the default
// time-out our servers give CreateNamedPipeW (which WaitNamedPipeW with 0
// uses), and on POSIX the time-out of the connect that waits on a full
// backlog (it then fails with EAGAIN).
inline constexpr std::uint32_t kPipeDefaultWaitMs = 5000;

// A busy wait given as this value lasts the server's default time
// (NMPWAIT_USE_DEFAULT_WAIT; POSIX kPipeDefaultWaitMs).
inline constexpr std::uint32_t kPipeServerDefaultWait = 0;

// How long one write may wait for the server to take any byte of it before
// it fails with kErrorTimeout (platform/error_codes.h): a server that stops
// reading must not hold a writer for ever.
inline constexpr std::uint32_t kPipeWriteStallLimitMs = 30000;

// ---- client end ----------------------------------------------------------

// Opens the pipe at fullPath for writing (Windows: CreateFileW with
// GENERIC_WRITE, no sharing, OPEN_EXISTING, flags 0x00110000 plus
// FILE_FLAG_OVERLAPPED, which no server can see). Returns the handle, or
// kNoHandle with the cause in LastError(): kErrorFileNotFound when no server
// owns the pipe, kErrorPipeBusy when every instance is busy (Windows only).
// On POSIX a full backlog makes the open itself wait, at most busyWaitMs
// (kPipeServerDefaultWait: kPipeDefaultWaitMs), and then fail with EAGAIN;
// Windows ignores busyWaitMs (PipeWaitForInstance waits). Only a full backlog
// costs system calls beyond socket and connect. Safe on any thread.
Handle PipeOpenForWrite(const wchar_t* fullPath, std::uint32_t busyWaitMs = kPipeServerDefaultWait);

// Waits until an instance of the pipe is free, at most timeoutMs
// (kPipeServerDefaultWait: the server's default, WaitNamedPipeW with 0).
// False with LastError() set on failure. Nothing to wait for on POSIX.
bool PipeWaitForInstance(const wchar_t* fullPath, std::uint32_t timeoutMs = kPipeServerDefaultWait);

// Puts the client end into message read mode. Nothing to do on POSIX.
bool PipeSetMessageReadMode(Handle pipe);

// One write of size bytes (one pipe message / one seqpacket), on a handle
// from PipeOpenForWrite. Waits at most timeoutMs for the pipe to take it;
// then the write is cancelled and fails with kErrorTimeout, nothing of it
// taken. On success *written holds the bytes the system took. False with
// LastError() set. One handle: one thread at a time.
bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written,
               std::uint32_t timeoutMs = kPipeWriteStallLimitMs);

// ---- server end ----------------------------------------------------------

// How a read with a time-out ended.
enum class PipeReadResult {
    kMessage,   // out holds the next message
    kEnd,       // the client closed its end, an error, or the listener was shut down
    kTimedOut,  // no message began within the time-out; the connection stays usable
};

// A time-out that never expires.
inline constexpr std::uint32_t kPipeWaitForever = 0xFFFFFFFFu;

// One accepted client connection; reads whole pipe messages. Not copyable.
// Will only be accessed by one thread at a time. May outlive its listener.
class PipeConnection {
  public:
    virtual ~PipeConnection() = default;
    // Reads the next message into out (replacing its contents), whatever its
    // size. Returns false when the client has closed its end, on error, or
    // once the listener was shut down; out is then empty. (POSIX cannot tell
    // an empty message from the end, so an empty message ends it there.)
    bool ReadMessage(std::string& out) {
        return ReadMessageWithin(out, kPipeWaitForever) == PipeReadResult::kMessage;
    }
    // As ReadMessage, but waits at most timeoutMs milliseconds for the next
    // message to arrive (kPipeWaitForever: no limit); out is empty unless the
    // result is kMessage. A message that has begun to arrive is read whole.
    virtual PipeReadResult ReadMessageWithin(std::string& out, std::uint32_t timeoutMs) = 0;
    // The user at the client end, for the trust in what its messages name.
    // POSIX: SO_PEERCRED's user id (fixed at connect). Windows: the client's
    // token user, by impersonation (which needs a message read first) or
    // else through GetNamedPipeClientProcessId and that process's token.
    // None when it cannot be told.
    virtual SenderIdentity Sender() const = 0;
    // The process id at the client end, for display (POSIX: SO_PEERCRED's
    // pid, fixed at connect; Windows: GetNamedPipeClientProcessId). 0 when
    // it cannot be told.
    virtual std::uint32_t SenderProcessId() const { return 0; }
};

// The server side of one named pipe with up to maxInstances connections
// served at once. Accept may be called from several threads concurrently;
// Shutdown from any thread.
//
// Windows: message-type inbound instances, at most maxInstances of them,
// one kept listening whenever fewer are in use, so that a client finds the
// pipe busy (and waits) rather than missing; an instance is freed when its
// connection is destroyed. POSIX: up to maxInstances clients wait to be
// accepted; the next one's connect blocks until an Accept makes room.
class PipeListener {
  public:
    virtual ~PipeListener() = default;
    // Creates the pipe (a first instance on Windows). Returns null with
    // LastError() set when the name is taken or the system refuses.
    static std::unique_ptr<PipeListener> Create(const wchar_t* shortName, int maxInstances);
    // Blocks until a client connects. Returns null once Shutdown was called.
    virtual std::unique_ptr<PipeConnection> Accept() = 0;
    // Wakes every blocked Accept and makes later ones return null.
    virtual void Shutdown() = 0;
};

}  // namespace platform
