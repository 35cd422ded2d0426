// The server end of named pipes, for the peer programs and the tests: the
// module never links it (a check on its symbol table holds it to that).
// Names and transport as in platform/named_pipe.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/named_pipe.h"
#include "platform/sender_identity.h"

namespace platform {

// How a read with a time-out ended.
enum class PipeReadResult {
    kMessage,   // out holds the next message
    kEnd,       // the client closed its end, an error, or the listener was shut down
    kTimedOut,  // no message began within the time-out; the connection stays usable
};

// A time-out that never expires.
inline constexpr std::uint32_t kPipeWaitForever = 0xFFFFFFFFu;

// One accepted client connection; reads whole pipe messages. Not copyable.
// Will only be accessed by one thread at a time, except Cancel, which any
// thread may call while the connection exists. May outlive its listener.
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
    // A message already there costs one system call (POSIX: one recvmmsg,
    // which also makes sure of an end right after it); only a wait for one
    // costs more.
    virtual PipeReadResult ReadMessageWithin(std::string& out, std::uint32_t timeoutMs) = 0;
    // Ends the connection from any thread: a read under way returns kEnd at
    // once, and so does every later one. The client sees its end closed.
    virtual void Cancel() = 0;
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
// accepted; the next one's connect blocks until an Accept makes room. Each
// client wakes exactly one blocked Accept (POSIX: a blocking accept, which
// the kernel hands to one waiter), so no thread polls the listener.
class PipeListener {
  public:
    virtual ~PipeListener() = default;
    // Creates the pipe (a first instance on Windows). Returns null with
    // LastError() set when the name is taken or the system refuses.
    static std::unique_ptr<PipeListener> Create(const wchar_t* shortName, int maxInstances);
    // Blocks until a client connects. Returns null once Shutdown was called
    // (or with LastError() set when the system fails).
    virtual std::unique_ptr<PipeConnection> Accept() = 0;
    // Wakes every blocked Accept and makes later ones return null.
    virtual void Shutdown() = 0;
};

}  // namespace platform
