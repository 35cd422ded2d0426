// Reading a "LOG_WRITE" message and printing it as one readable line, for the
// log server.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tools {

struct LogMessage {
    std::int32_t time = 0;  // seconds since 1970, low 32 bits
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    int level = 0;
    // The sender's UTF-16 units as they came, lone surrogates included.
    std::u16string sourceFile;
    int sourceLine = 0;
    std::u16string text;
};

// Decodes all bytes of one connection: UTF-16LE units ending in the one zero
// unit, "LOG_WRITE" and seven more TAB-separated fields (the text, last, may
// hold TABs), decimals in range. On false *why says what is wrong. Reusing
// one LogMessage keeps its strings' room from message to message.
bool ParseLogWrite(std::string_view bytes, LogMessage* out, std::string* why);

// The module and the rest of a text of the form [][MODULE]REST; false for
// any other text.
bool SplitModule(std::u16string_view text, std::u16string_view* module, std::u16string_view* rest);

// The level's class letter: F 0-2 and 70, E 3-4 and 69, W 5 and 87, I 6-7 and
// 73, N 78, D every other value of 0-255; 0 outside 0-255.
char LevelClassLetter(int level);

// The level word for a level name (ParseLevelName: the filter on, that
// class's rank as the threshold: N -1, F 2, E 4, W 5, I 7, D 9) or "off" (0).
// False otherwise.
bool LevelWordFor(const std::string& name, std::uint32_t* word);

// The full seconds count that the low 32 bits `sent` stand for: the one
// nearest to `now`.
std::int64_t UnwrapTime(std::int32_t sent, std::int64_t now);

// Whether a level passes a display threshold the way the level word's filter
// passes it: a rank at or below the threshold, or no class at all.
bool PassesThreshold(int level, int threshold);

// ISO 8601 local time with milliseconds and the UTC offset, for example
// 2026-12-22T15:04:05.123+01:00. local and utc are the same instant broken
// down both ways (std::localtime / std::gmtime).
std::string FormatIsoTime(const std::tm& local, const std::tm& utc, int milliseconds);

// The milliseconds to show with a message's whole second: those of the
// receiving clock (receivedMs since 1970) while it is within that second,
// 0 before it and 999 after it, so that lines stay in order.
int MillisecondsWithin(std::int64_t sentSeconds, std::int64_t receivedMs);

// Appends FormatIsoTime of the given second, in the local zone, with those
// milliseconds. The broken-down second is kept per thread, so that the zone
// is looked up once per second and thread, not once per line.
void AppendIsoTime(std::string& out, std::int64_t seconds, int milliseconds);

// Appends one line, no newline, UTF-8:
//   2026-12-22T15:04:05.123+01:00 pid=4660 tid=291 E(69) C:\src\svc_main:74 [][svc.exe]X failed
// the time as FormatIsoTime gives it; level as class letter and number (just
// the number outside 0-255); source file ("-" when empty) and line; the
// text. Every field goes through AppendShown, so that a message never spans
// lines nor hides or reorders text (\n, \r, \t in the file, \xHH, \uHHHH).
void AppendLogLine(std::string& out, const LogMessage& message, std::string_view isoTime);

// Appends one JSON object, no newline, valid JSON and UTF-8 whatever the
// texts hold (the characters AppendShown escapes as \u00hh, lone surrogates
// as U+FFFD):
//   {"time": "2026-12-22T15:04:05.123+01:00", "pid": 4660, "tid": 291,
//    "level": "E", "levelNumber": 69, "file": "C:\\src\\svc_main", "line": 74,
//    "module": "svc.exe", "text": "X failed"}
// "level" is null outside 0-255. A text of the form [][MODULE]REST gives
// MODULE and REST; any other text gives "module": null and the whole text.
void AppendJsonLine(std::string& out, const LogMessage& message, std::string_view isoTime);

}  // namespace tools
