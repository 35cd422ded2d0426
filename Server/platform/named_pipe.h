// Named pipes: the write-only client end the library uses. The server end,
// which only the peer programs and the tests link, is in platform/pipe_listener.h.
//
// Windows: \\.\pipe\NAME, message type. POSIX: an AF_UNIX SOCK_SEQPACKET socket
// in the abstract namespace whose name is the UTF-8 of the full path
// "\\.\pipe\NAME" (no trailing NUL); one write is one seqpacket message.
#pragma once

#include <cstdint>

#include "platform/handle.h"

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

}  // namespace platform
