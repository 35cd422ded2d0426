#include "liblogclient/logcl_command.h"

#include <atomic>
#include <cwchar>
#include <string>

#include "pipe/CPipeClient.h"
#include "platform/env.h"
#include "platform/utf16.h"

namespace {

constexpr std::size_t kInitialRoom = 1024;
// Room for the sign and ten digits.
constexpr std::size_t kDecimalUnits = 11;

// Steady-clock time until which messages are dropped without trying the pipe;
// 0 while the log server is not known to be stuck.
std::atomic<std::uint64_t> g_skipUntilMs{0};

// True while a recent message ran out of time.
bool SkippingLogServer(platform::Env& env) {
    std::uint64_t until = g_skipUntilMs.load(std::memory_order_relaxed);
    if (until == 0) return false;
    if (env.SteadyMs() < until) return true;
    // The interval is over: the next message tries the pipe again.
    g_skipUntilMs.compare_exchange_strong(until, 0, std::memory_order_relaxed);
    return false;
}

// The decimal digits of magnitude, with a '-' when negative, at the end of
// out (kDecimalUnits); returns where they start. Written here rather than by
// swprintf: glibc's wide printf takes a process-wide conversion lock on every
// call, which a child forked meanwhile would find held for ever.
wchar_t* FormatDecimal(std::uint64_t magnitude, bool negative, wchar_t* out) {
    wchar_t* at = out + kDecimalUnits;
    do {
        *--at = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--at = L'-';
    return at;
}

}  // namespace

CCmdProtocol::CCmdProtocol(const wchar_t* command) : m_strSeparator(L"\t") {
    m_strText.reserve(kInitialRoom);
    Append(command);
}

CCmdProtocol& CCmdProtocol::Append(std::int32_t value) {
    wchar_t scratch[kDecimalUnits];
    const auto wide = static_cast<std::int64_t>(value);
    const wchar_t* digits =
        FormatDecimal(static_cast<std::uint64_t>(wide < 0 ? -wide : wide), value < 0, scratch);
    AppendField(digits, static_cast<std::size_t>(scratch + kDecimalUnits - digits));
    return *this;
}

CCmdProtocol& CCmdProtocol::Append(std::uint32_t value) {
    wchar_t scratch[kDecimalUnits];
    const wchar_t* digits = FormatDecimal(value, false, scratch);
    AppendField(digits, static_cast<std::size_t>(scratch + kDecimalUnits - digits));
    return *this;
}

CCmdProtocol& CCmdProtocol::Append(const wchar_t* value) {
    if (value == nullptr) value = L"";
    AppendField(value, std::wcslen(value));
    return *this;
}

void CCmdProtocol::AppendField(const wchar_t* value, std::size_t length) {
    // Grow by doubling, so that a long text costs few reallocations.
    const std::size_t spare = m_strText.capacity() - m_strText.size();
    if (spare < m_strSeparator.size() + length) {
        std::size_t room = m_strText.capacity() * 2;
        const std::size_t need = m_strText.size() + m_strSeparator.size() + length;
        if (room < need) room = need;
        m_strText.reserve(room);
    }
    if (m_bFirstField) {
        m_bFirstField = false;
    } else {
        m_strText += m_strSeparator;
    }
    m_strText.append(value, length);
}

bool SendLogWrite(std::int32_t logTime, std::uint32_t processId, std::uint32_t threadId, int level,
                  const wchar_t* sourceFile, int sourceLine, const wchar_t* logText,
                  const platform::Deadline& call) {
    CCmdProtocol message(L"LOG_WRITE");
    message.Append(logTime)
        .Append(processId)
        .Append(threadId)
        .Append(static_cast<std::int32_t>(level))
        .Append(sourceFile)
        .Append(static_cast<std::int32_t>(sourceLine))
        .Append(logText);
    return SendToLogServer(message.GetText(), call);
}

bool SendToLogServer(const wchar_t* logMessage, const platform::Deadline& call) {
    if (logMessage == nullptr) return false;
    platform::Env& env = platform::Env::Current();
    if (SkippingLogServer(env)) return false;
    // UTF-16LE on the wire on every build, with the terminating zero unit.
    std::u16string units = platform::ToUtf16(logMessage, std::wcslen(logMessage));
    units.push_back(u'\0');
    const std::size_t bytes = units.size() * sizeof(char16_t);
    if (bytes > UINT32_MAX) return false;
    std::uint32_t size = static_cast<std::uint32_t>(bytes);
    const platform::Deadline own = platform::Deadline::After(kLogDeliveryBoundMs);
    CPipeClient pipe(own.Earlier(call));
    if (pipe.Init(kLogServerPipeName) && pipe.Write(units.data(), &size)) return true;
    // Only the log server's own slowness starts the interval, not a call that
    // had little time left.
    if (own.Expired()) {
        g_skipUntilMs.store(env.SteadyMs() + kLogSkipIntervalMs, std::memory_order_relaxed);
    }
    return false;
}
