// Log messages as entries of the system journal, sent through libsystemd's
// own client (Linux only). Each entry carries:
//   MESSAGE              the text (the part after [][MODULE] when it has one)
//   PRIORITY             from the level class: F 2, E 3, W 4, N 5, I 6, D 7;
//                        5 for a level outside every class
//   CMPEXA_LEVEL         the class letter (absent outside every class)
//   CMPEXA_LEVEL_NUMBER  the level as sent
//   OBJECT_PID           the sender's process id
//   CMPEXA_TID           the sender's thread id
//   CODE_FILE            the source file (absent when empty)
//   CODE_LINE            the source line
//   CMPEXA_MODULE        the module of a [][MODULE]TEXT text (absent otherwise)
//   SYSLOG_IDENTIFIER    that module, else "cmpexa-log-server"
// Texts go through AppendShown: MESSAGE as kJournal (newlines and TABs stay,
// the other characters never shown raw are escaped as in a text line), the
// one-line fields as kLine.
#pragma once

#include <string>

#include "common/log_line.h"

namespace tools {

// Whether this build can send to the journal.
bool JournalAvailable();

// The PRIORITY of a level (syslog's numbers).
int JournalPriority(int level);

// Sends one entry; false when the journal did not take it, *error then
// saying why.
bool SendToJournal(const LogMessage& message, std::string* error);

}  // namespace tools
