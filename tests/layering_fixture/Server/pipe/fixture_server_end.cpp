/*
 * Waits for the stop first, then returns the platform's value.
 */
#include "platform/fixture_platform.h"
#include "platform/stop_signal.h"

int FixturePipe() {
    FixtureWaitForStop();
    return FixturePlatform();
}
