/*
 * Adds one to the platform's value to get the log value.
 */
#include "fixture_log.h"
#include "platform/fixture_platform.h"

int FixtureLog() {
    return FixturePlatform() + 1;
}
