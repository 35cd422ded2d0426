/*
 * Takes the platform's value from the log function in liblogclient.
 */
#include "liblogclient/fixture_log.h"
#include "platform/fixture_platform.h"

int FixturePlatform() {
    return FixtureLog();
}
