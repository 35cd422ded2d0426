#include "logcl_LogPrint.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "logcl_CLogLevelMap.h"
#include "logcl_command.h"
#include "logcl_wformat.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/utf16.h"

namespace {

// MAX_PATH, terminator included.
constexpr std::size_t kModuleNameUnits = 260;

std::atomic<const wchar_t*> g_filledModuleName{nullptr};

// The host executable's file name, looked up once per process.
struct ModuleName {
    ModuleName() {
        length = platform::ExecutableFileName(text, kModuleNameUnits);
        units = platform::Utf16Length(text, length);
        g_filledModuleName.store(text, std::memory_order_release);
    }
    wchar_t text[kModuleNameUnits] = {};
    std::size_t length = 0;  // wide characters
    std::size_t units = 0;   // UTF-16 units
};

const ModuleName& GetModuleName() {
    // Racing first calls wait for the one fill.
    static const ModuleName s_name;
    return s_name;
}

}  // namespace

namespace logcl {

const wchar_t* ModuleNameIfFilled() {
    return g_filledModuleName.load(std::memory_order_acquire);
}

}  // namespace logcl

bool logcl::LogPrintChecked(const platform::Deadline& call, int level, const wchar_t* sourceFile,
                            int sourceLine, const wchar_t* format, ...) {
    if (!CLogLevelMap::MayPassOutOfLine(level)) return false;

    const ModuleName& module = GetModuleName();
    // "[][" name "]" then the message; the units count as on the wire.
    wchar_t text[kLogTextUnits];
    std::size_t pos = 0;
    text[pos++] = L'[';
    text[pos++] = L']';
    text[pos++] = L'[';
    for (std::size_t i = 0; i < module.length; ++i) text[pos++] = module.text[i];
    text[pos++] = L']';
    const std::size_t prefixUnits = module.units + 4;
    const std::size_t room = kLogTextUnits - 1 - prefixUnits;

    va_list args;
    va_start(args, format);
    logcl::FormatBounded(text + pos, room + 1, format, args);
    va_end(args);
    text[kLogTextUnits - 1] = L'\0';

    platform::Env& env = platform::Env::Current();
    const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(env.TimeSeconds()));
    return SendLogWrite(static_cast<std::int32_t>(seconds), env.ProcessId(), env.ThreadId(), level,
                        sourceFile, sourceLine, text, call);
}
