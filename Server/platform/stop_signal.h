// Ctrl-C and SIGTERM for the peer programs.
#pragma once

namespace platform {

// Call first thing in main, before any thread starts (POSIX blocks SIGINT and
// SIGTERM so that only WaitForStopSignal sees them).
void PrepareStopSignals();

// Blocks until Ctrl-C, SIGTERM (console close on Windows) or RequestStop.
void WaitForStopSignal();

// Makes WaitForStopSignal return; callable from any thread.
void RequestStop();

}  // namespace platform
