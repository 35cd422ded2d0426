/*
 * Declares the platform value that the log and pipe code use.
 */
#pragma once

int FixturePlatform();
