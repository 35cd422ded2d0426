// Sender to the module's command manager.
#pragma once

#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"
#include "platform/deadline.h"

class CMsgSerializer;

inline constexpr const wchar_t* kPexaCommandPipeName = L"Global\\PexaModuleCommandManager";

// Opens the pipe, readies the message, writes all of its bytes and closes the
// pipe, every wait ending by deadline. Sent when every byte was written. When
// the pipe opened, the message's data block has been taken and freed.
SendResult cmpexa_OutputCommand(CMsgSerializer& message, const platform::Deadline& deadline);

// The same as one call of its own (Env::CallBoundMs() from now); on false the
// cause is the thread's last error.
bool cmpexa_OutputCommand(CMsgSerializer& message);
