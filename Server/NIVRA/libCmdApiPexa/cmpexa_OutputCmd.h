// Sender to the module's command manager.
#pragma once

class CMsgSerializer;

inline constexpr const wchar_t* kPexaCommandPipeName = L"Global\\PexaModuleCommandManager";

// Opens the pipe, readies the message, writes all of its bytes and closes the
// pipe. True when every byte was written. When the pipe opened, the message's
// data block has been taken and freed.
bool cmpexa_OutputCommand(CMsgSerializer& message);
