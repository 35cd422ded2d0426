/*
 * Builds one log line on the stack and hands it to SendLogWrite with the time, process and thread
 * ids, level and source position. The level check comes first, so a line held back costs no name
 * lookup or formatting. The executable name in the prefix is looked up once, then shared by all
 * threads through g_moduleName.
 */
#include "logcl_LogPrint.h"

#include <cstdarg>
#include <cstdint>

#include "logcl_CLogLevelMap.h"
#include "logcl_command.h"
#include "logcl_wformat.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/publish_once.h"
#include "platform/utf16.h"

namespace {

// MAX_PATH, terminator included.
constexpr std::size_t kModuleNameUnits = 260;

// The host executable's file name, looked up once per process.
struct ModuleName {
    void Fill() {
        length = platform::ExecutableFileName(text, kModuleNameUnits);
        units = platform::Utf16Length(text, length);
    }
    wchar_t text[kModuleNameUnits];
    std::size_t length;  // wide characters
    std::size_t units;   // UTF-16 units
};

constinit platform::CopiedOnce<ModuleName> g_moduleName;

// The published name; until there is one, scratch filled by this call.
const ModuleName& GetModuleName(ModuleName& scratch) {
    if (const ModuleName* name = g_moduleName.Get()) [[likely]]
        return *name;
    scratch.Fill();
    return *g_moduleName.Publish(scratch);
}

}  // namespace

namespace logcl {

const wchar_t* ModuleNameIfFilled() {
    const ModuleName* name = g_moduleName.Get();
    return name != nullptr ? name->text : nullptr;
}

}  // namespace logcl

bool logcl::LogPrintChecked(const platform::Deadline& call, int level, const wchar_t* sourceFile,
                            int sourceLine, const wchar_t* format, ...) {
    if (!CLogLevelMap::MayPassOutOfLine(level)) return false;

    // Declared here because the returned reference may point into it while another thread is still
    // publishing the name.
    ModuleName scratch;
    const ModuleName& module = GetModuleName(scratch);
    // "[][" name "]" then the message; the units count as on the wire.
    wchar_t text[kLogTextUnits];
    std::size_t pos = 0;
    text[pos++] = L'[';
    text[pos++] = L']';
    text[pos++] = L'[';
    for (std::size_t i = 0; i < module.length; ++i) text[pos++] = module.text[i];
    text[pos++] = L']';
    // Counts UTF-16 units, not wide characters: where wchar_t has 32 bits, a character above
    // U+FFFF is one element but two units. A name of 8 units gives a prefix of 12 and leaves 4083
    // for the message. As length never exceeds units, text + pos plus room + 1 stays inside the
    // array.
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
