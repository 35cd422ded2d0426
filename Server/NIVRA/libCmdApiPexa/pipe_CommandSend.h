// The steps both command senders share: open the pipe, ready the message,
// take its data block, write it. Each sender logs its failures in its own
// words, level and source position.
#pragma once

#include <cstdint>

#include "platform/deadline.h"

class CMsgSerializer;

// Which step of a send failed.
enum class SendStep : std::uint8_t {
    kNone,       // nothing failed: every byte was written
    kOpen,       // the pipe did not open (or its mode could not be set)
    kSpillFile,  // the message's spill file lost bytes; nothing was written
    kWrite,      // a write to the pipe failed
};

// How a send ended, as a value: the step that failed and the system's code
// for why (the code the failure line names). Only the boundary of the module
// turns it into the thread's last error.
class SendResult {
  public:
    static SendResult Sent() { return SendResult(SendStep::kNone, 0); }
    static SendResult Failed(SendStep step, std::uint32_t code) { return SendResult(step, code); }

    bool WasSent() const { return m_step == SendStep::kNone; }
    explicit operator bool() const { return WasSent(); }
    SendStep Step() const { return m_step; }
    std::uint32_t Code() const { return m_code; }

  private:
    SendResult(SendStep step, std::uint32_t code) : m_step(step), m_code(code) {}
    SendStep m_step;
    std::uint32_t m_code;
};

struct CommandSendLog {
    // Called with the call's deadline (for the line's own delivery) and the
    // system error code, read right after the failed call.
    void (*openFailed)(const platform::Deadline& call, std::uint32_t error);
    void (*writeFailed)(const platform::Deadline& call, std::uint32_t error);
};

// Sent when the pipe opened and every byte of the message was written, each
// wait ending by deadline. When the pipe opened, the message's data block has
// been taken and freed; when it did not, the message keeps its bytes. A
// message whose spill file lost bytes is not written (writeFailed with the
// platform's write-fault code). On failure the message's spill file, if it
// had one, is deleted (at once, or, when the pipe did not open, as the
// message lets go of it); a message written whole leaves its spill file to
// the receiver.
SendResult SendCommandOnPipe(CMsgSerializer& message, const wchar_t* pipeName,
                             const CommandSendLog& log, const platform::Deadline& deadline);

// The senders' one-argument form: sends within one call's bound from now and
// leaves the cause of a failure as the thread's last error.
bool SendAsOneCall(SendResult (*send)(CMsgSerializer&, const platform::Deadline&),
                   CMsgSerializer& message);
