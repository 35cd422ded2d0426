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
// did not, the message is untouched. A message whose spill file lost bytes is
// not written (writeFailed with the platform's write-fault code).
bool SendCommandOnPipe(CMsgSerializer& message, const wchar_t* pipeName, const CommandSendLog& log);
