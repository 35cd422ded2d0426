// Sender to the console's command handler.
#pragma once

class CMsgSerializer;

inline constexpr const wchar_t* kConsoleCommandPipeName = L"Corvane Quarle Command Handler Manager";

// As cmpexa_OutputCommand, on the console's pipe, logging at level 5.
bool cmdao2_OutputCommand(CMsgSerializer& message);
