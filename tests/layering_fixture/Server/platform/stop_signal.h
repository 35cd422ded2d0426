/*
 * Declares the wait that FixturePipe makes before returning its value.
 */
#pragma once

void FixtureWaitForStop();
