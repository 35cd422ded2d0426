// The one log call of the library.
#pragma once

#include <cstddef>

#include "logcl_CLogLevelMap.h"
#include "platform/deadline.h"

// Level classes by letter; callers also pass the small numbers of a class
// (LevelNumber).
inline constexpr LevelLetter kLogFatal = LevelLetter::kFatal;
inline constexpr LevelLetter kLogError = LevelLetter::kError;
inline constexpr LevelLetter kLogWarning = LevelLetter::kWarning;
inline constexpr LevelLetter kLogInfo = LevelLetter::kInfo;
inline constexpr LevelLetter kLogNotice = LevelLetter::kNotice;
inline constexpr LevelLetter kLogDebug = LevelLetter::kDebug;

// Size of the text buffer in UTF-16 units, terminator included.
inline constexpr std::size_t kLogTextUnits = 4096;

namespace logcl {
// The out-of-line part of LogPrint, for a call the inline check let through:
// checks the level map (setting it up on the process's first call), then
// builds the text and sends it. Call LogPrint instead.
bool LogPrintChecked(const platform::Deadline& call, int level, const wchar_t* sourceFile,
                     int sourceLine, const wchar_t* format, ...);
}  // namespace logcl

// Filters by the shared level word, then builds "[][<exe>]<message>" and sends
// it as a "LOG_WRITE" message. In format, "%s" takes a wide string and "%S" a
// narrow one, on both builds. True when the message was delivered. The filter
// is checked here, at the call site, so that a call held back costs a load of
// the published word and a compare; the arguments are passed on as to any
// variadic function.
template <typename... Args>
inline bool LogPrint(LogLevel level, const wchar_t* sourceFile, int sourceLine,
                     const wchar_t* format, Args... args) {
    if (!CLogLevelMap::MayPass(level.Value())) return false;
    return logcl::LogPrintChecked(platform::Deadline::Unbounded(), level.Value(), sourceFile,
                                  sourceLine, format, args...);
}

// LogPrint for a line written inside a call with a deadline: its delivery
// takes no more than what is left of call (and never more than its own
// bound, kLogDeliveryBoundMs).
template <typename... Args>
inline bool LogPrintWithin(const platform::Deadline& call, LogLevel level,
                           const wchar_t* sourceFile, int sourceLine, const wchar_t* format,
                           Args... args) {
    if (!CLogLevelMap::MayPass(level.Value())) return false;
    return logcl::LogPrintChecked(call, level.Value(), sourceFile, sourceLine, format, args...);
}

#define CMPEXA_WIDEN2(x) L##x
#define CMPEXA_WIDEN(x) CMPEXA_WIDEN2(x)
// The compiled file's path as a wide string, for LogPrint's sourceFile.
#define CMPEXA_WFILE CMPEXA_WIDEN(__FILE__)

namespace logcl {
// The process-wide module name, filled by the first call that passes the
// filter. Exposed for tests: null until filled.
const wchar_t* ModuleNameIfFilled();
}  // namespace logcl
