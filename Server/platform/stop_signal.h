// Ctrl-C and SIGTERM for the peer programs, and SIGHUP for those that reopen
// their output files.
#pragma once

namespace platform {

// Call first thing in main, before any thread starts (POSIX blocks SIGINT and
// SIGTERM, and SIGHUP too when takeHangup is set, so that only the waits
// below see them). Windows has no hang-up signal: takeHangup changes nothing.
void PrepareStopSignals(bool takeHangup = false);

// Blocks until Ctrl-C, SIGTERM (console close on Windows) or RequestStop.
// A SIGHUP taken by PrepareStopSignals is swallowed.
void WaitForStopSignal();

enum class StopWait { kStop, kHangup };

// Blocks until a stop (as WaitForStopSignal) or, when PrepareStopSignals
// took it, a SIGHUP. Once a stop has been seen, every later wait returns
// kStop at once.
StopWait WaitForStopOrHangup();

// Makes WaitForStopSignal return; callable from any thread.
void RequestStop();

}  // namespace platform
