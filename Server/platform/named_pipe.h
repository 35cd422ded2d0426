// Named pipes: the write-only client end the library uses. The server end,
// which only the peer programs and the tests link, is in platform/pipe_listener.h.
//
// Windows: \\.\pipe\NAME, message type. POSIX: an AF_UNIX SOCK_SEQPACKET socket
// in the abstract namespace whose name is the UTF-8 of the full path
// "\\.\pipe\NAME" (no trailing NUL); one write is one seqpacket message.
#pragma once

#include <cstdint>

#include "platform/deadline.h"
#include "platform/handle.h"

namespace platform {

// The default time-out our servers give CreateNamedPipeW, and the longest a
// client waits at a time for a free instance. Clients never wait by a
// server's own default (it can be minutes), nor past their deadline.
inline constexpr std::uint32_t kPipeDefaultWaitMs = 5000;

// How long one write may wait for the server to take any byte of it before
// it fails with kErrorTimeout (platform/error_codes.h): a server that stops
// reading must not hold a writer for ever.
inline constexpr std::uint32_t kPipeWriteStallLimitMs = 30000;

// Every wait below ends by the deadline given (platform/deadline.h); one cut
// short by a signal or an alert goes on with what is left of it. A call made
// with a deadline already passed still tries once, without waiting. Failures
// once the deadline has passed leave kErrorTimeout.

// Opens the pipe at fullPath for writing (Windows: CreateFileW with
// GENERIC_WRITE, no sharing, OPEN_EXISTING, flags 0x00110000 plus
// FILE_FLAG_OVERLAPPED, which no server can see). Returns the handle, or
// kNoHandle with the cause in LastError(): kErrorFileNotFound when no server
// owns the pipe, kErrorPipeBusy when every instance is busy (Windows only).
// On POSIX a full backlog makes the open itself wait for room until the
// deadline (then kErrorTimeout). Only a full backlog costs system calls
// beyond socket and connect. Safe on any thread.
Handle PipeOpenForWrite(const wchar_t* fullPath, const Deadline& deadline);

// Waits until an instance of the pipe is free, until the deadline
// (WaitNamedPipeW with what is left, never the server's default). False with
// LastError() set on failure (kErrorTimeout when the deadline came first).
// Nothing to wait for on POSIX.
bool PipeWaitForInstance(const wchar_t* fullPath, const Deadline& deadline);

// Puts the client end into message read mode. Nothing to do on POSIX.
bool PipeSetMessageReadMode(Handle pipe);

// One write of size bytes (one pipe message / one seqpacket), on a handle
// from PipeOpenForWrite. Waits for the pipe to take it until the deadline;
// then the write is cancelled and fails with kErrorTimeout, nothing of it
// taken. On success *written holds the bytes the system took. False with
// LastError() set. One handle: one thread at a time.
bool PipeWrite(Handle pipe, const void* data, std::uint32_t size, std::uint32_t* written,
               const Deadline& deadline);

}  // namespace platform
