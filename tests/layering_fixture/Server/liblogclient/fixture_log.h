/*
 * Declares the log function that fixture_posix.cpp calls from the platform side.
 */
#pragma once

int FixtureLog();
