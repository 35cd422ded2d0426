// Sender to the console's command handler.
#pragma once

#include "NIVRA/libCmdApiPexa/pipe_CommandSend.h"
#include "platform/deadline.h"

class CMsgSerializer;

inline constexpr const wchar_t* kConsoleCommandPipeName = L"Corvane Quarle Command Handler Manager";

// As cmpexa_OutputCommand, on the console's pipe, logging at level 5.
SendResult cmdao2_OutputCommand(CMsgSerializer& message, const platform::Deadline& deadline);
bool cmdao2_OutputCommand(CMsgSerializer& message);
