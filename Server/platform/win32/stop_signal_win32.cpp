// Ctrl-C, Ctrl-Break, console close and RequestStop all set one event.
#include <windows.h>

#include "platform/stop_signal.h"

namespace platform {
namespace {

HANDLE StopEvent() {
    // Manual reset: once set, every later wait returns too.
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            ::SetEvent(StopEvent());
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void PrepareStopSignals(bool /*takeHangup: no such signal here*/) {
    StopEvent();
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopSignal() {
    ::WaitForSingleObject(StopEvent(), INFINITE);
}

StopWait WaitForStopOrHangup() {
    WaitForStopSignal();
    return StopWait::kStop;
}

void RequestStop() {
    ::SetEvent(StopEvent());
}

}  // namespace platform
