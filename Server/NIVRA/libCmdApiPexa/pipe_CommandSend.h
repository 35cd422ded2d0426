// The steps both command senders share: open the pipe, ready the message,
// take its data block, write it. Each sender logs its failures in its own
// words, level and source position.
#pragma once

#include <cstdint>

class CMsgSerializer;

struct CommandSendLog {
    // Called with the system error code, read right after the failed call.
    void (*openFailed)(std::uint32_t error);
    void (*writeFailed)(std::uint32_t error);
};

// True when the pipe opened and every byte of the message was written. When
// the pipe opened, the message's data block has been taken and freed; when it
// did not, the message keeps its bytes. A message whose spill file lost bytes
// is not written (writeFailed with the platform's write-fault code). On false
// the cause is the thread's last error (the code the failure line names), and
// the message's spill file, if it had one, is deleted (at once, or, when the
// pipe did not open, as the message lets go of it); a message written whole
// leaves its spill file to the receiver.
bool SendCommandOnPipe(CMsgSerializer& message, const wchar_t* pipeName, const CommandSendLog& log);
