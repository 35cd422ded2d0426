/*
 * Turns the bytes of one log connection into a LogMessage and appends such a message to a string
 * as a text line or a JSON object. ParseLogWrite cuts the bytes at their tabs and fills the
 * message only after every check has passed. Both printers take the time as finished text, which
 * AppendIsoTime can build from the full second that UnwrapTime recovers. Level letters and
 * threshold tests rest on the logcl rank table and filter. The state kept between calls is a
 * per-thread cache of the last broken-down second and a mutex around localtime and gmtime.
 */
#include "common/log_line.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "common/display_text.h"
#include "common/tool_cli.h"
#include "liblogclient/logcl_CLogLevelMap.h"

namespace tools {
namespace {

// The UTF-16LE units of a connection's bytes, read in place.
class Units {
  public:
    explicit Units(std::string_view bytes) : m_bytes(bytes) {}
    std::size_t Size() const { return m_bytes.size() / 2; }
    char16_t operator[](std::size_t i) const {
        const auto* p = reinterpret_cast<const unsigned char*>(m_bytes.data()) + 2 * i;
        // Built from single bytes, so neither the alignment of the data nor the host's byte order
        // matters: 0x41 0x00 gives u'A'.
        return static_cast<char16_t>(p[0] | (p[1] << 8));
    }
    void CopyTo(std::size_t from, std::size_t to, std::u16string* out) const {
        out->resize(to - from);
        for (std::size_t i = from; i < to; ++i) (*out)[i - from] = (*this)[i];
    }

  private:
    std::string_view m_bytes;
};

struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
};

// Takes the whole span or nothing: no plus sign, no spaces, no empty field. Leading zeros are
// accepted. *out is written only on success.
bool ParseDecimal(const Units& u, Span s, long long low, long long high, long long* out) {
    std::size_t i = s.from;
    const bool negative = i < s.to && u[i] == u'-';
    if (negative) ++i;
    // Catches an empty span as well as a lone "-". When low is 0 or more, any minus sign is
    // refused, even in "-0".
    if (i == s.to || (negative && low >= 0)) return false;
    long long value = 0;
    for (; i < s.to; ++i) {
        const char16_t c = u[i];
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
        // The margin of 1 lets the magnitude of INT_MIN through: 2147483648 is INT_MAX + 1 and
        // becomes valid once negated. A positive 2147483648 is turned down by the range check
        // after the loop.
        if (value > high + 1) return false;  // far below overflow
    }
    if (negative) value = -value;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// Length and every unit must match, so lower case or a trailing space fails.
bool IsCommand(const Units& u, Span s) {
    constexpr std::u16string_view kCommand = u"LOG_WRITE";
    if (s.to - s.from != kCommand.size()) return false;
    for (std::size_t i = 0; i < kCommand.size(); ++i) {
        if (u[s.from + i] != kCommand[i]) return false;
    }
    return true;
}

}  // namespace

bool ParseLogWrite(std::string_view bytes, LogMessage* out, std::string* why) {
    if (bytes.empty()) {
        *why = "empty message";
        return false;
    }
    if (bytes.size() % 2 != 0) {
        *why = "odd byte count";
        return false;
    }
    const Units units(bytes);
    const std::size_t n = units.Size();
    // The bytes are neither empty nor odd here, so n is at least 1 and n - 1 is a valid index.
    if (units[n - 1] != u'\0') {
        *why = "no terminating zero unit";
        return false;
    }
    Span fields[8];
    std::size_t found = 0;
    std::size_t start = 0;
    // Stops before the terminating unit, so any zero met in the loop lies inside the text and is
    // an error.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const char16_t c = units[i];
        if (c == u'\0') {
            *why = "zero unit inside the text";
            return false;
        }
        // Only the first seven tabs separate fields. Later ones stay in the text, so a text of
        // "a<TAB>b" arrives whole.
        if (c == u'\t' && found < 7) {
            fields[found++] = {start, i};
            start = i + 1;
        }
    }
    if (found < 7) {
        *why = "fewer than 8 fields";
        return false;
    }
    // The text runs up to the terminator, which is left out. It may be empty, when the seventh tab
    // is the last unit before the zero.
    fields[7] = {start, n - 1};
    if (!IsCommand(units, fields[0])) {
        *why = "command is not LOG_WRITE";
        return false;
    }
    // long long holds both the unsigned 32-bit and the signed int ranges, so one parser serves all
    // five numbers and the casts below lose nothing.
    long long time = 0, pid = 0, tid = 0, level = 0, line = 0;
    if (!ParseDecimal(units, fields[1], INT32_MIN, INT32_MAX, &time) ||
        !ParseDecimal(units, fields[2], 0, UINT32_MAX, &pid) ||
        !ParseDecimal(units, fields[3], 0, UINT32_MAX, &tid) ||
        !ParseDecimal(units, fields[4], INT_MIN, INT_MAX, &level) ||
        !ParseDecimal(units, fields[6], INT_MIN, INT_MAX, &line)) {
        *why = "a numeric field is not a decimal in range";
        return false;
    }
    // From here nothing is refused, so a failed parse leaves the caller's message as it was.
    out->time = static_cast<std::int32_t>(time);
    out->pid = static_cast<std::uint32_t>(pid);
    out->tid = static_cast<std::uint32_t>(tid);
    out->level = static_cast<int>(level);
    units.CopyTo(fields[5].from, fields[5].to, &out->sourceFile);
    out->sourceLine = static_cast<int>(line);
    units.CopyTo(fields[7].from, fields[7].to, &out->text);
    return true;
}

// For "[][svc.exe]X failed" the closing bracket is found at 10, giving the 7 units from 3 as
// module and "X failed" as rest. The module may be empty. Both views point into text's storage, so
// they are valid only as long as it is; on false they are not touched.
bool SplitModule(std::u16string_view text, std::u16string_view* module, std::u16string_view* rest) {
    if (text.substr(0, 3) != u"[][") return false;
    const std::size_t close = text.find(u']', 3);
    if (close == std::u16string_view::npos) return false;
    *module = text.substr(3, close - 3);
    *rest = text.substr(close + 1);
    return true;
}

// The class of a level is its rank in the filter's own table, so that what
// the server shows and what the library sends follow one rule.
char LevelClassLetter(int level) {
    using namespace logcl::detail;
    // Must come before the lookup, as it keeps the index inside kRanks. The 0 returned is the zero
    // character, which callers test for, not the digit.
    if (OutsideClasses(level)) return 0;
    switch (kRanks[static_cast<std::size_t>(level)]) {
        case kRankNotice:
            return 'N';
        case kRankFatal:
            return 'F';
        case kRankError:
            return 'E';
        case kRankWarning:
            return 'W';
        case kRankInfo:
            return 'I';
        default:
            return 'D';
    }
}

bool LevelWordFor(const std::string& name, std::uint32_t* word) {
    using namespace logcl::detail;
    if (IsOffName(name)) {
        *word = 0;
        return true;
    }
    char letter = 0;
    if (!ParseLevelName(name, &letter)) return false;
    // ParseLevelName's letter is itself a level number, so its rank comes from the same table that
    // LevelClassLetter reads.
    const std::int16_t rank = RankValue(kRanks[static_cast<unsigned char>(letter)]);
    *word = kFilterOnBit | (static_cast<std::uint32_t>(rank) & kThresholdBits);
    return true;
}

// Subtracts modulo 2^32 and reads the result as signed, which gives the shortest way from now to
// sent. With now = 4294967301 (low bits 5) and sent = -1, diff is -6 and the result 4294967295.
std::int64_t UnwrapTime(std::int32_t sent, std::int64_t now) {
    const auto low = static_cast<std::uint32_t>(now);
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(sent) - low);
    return now + diff;
}

bool PassesThreshold(int level, int threshold) {
    using namespace logcl::detail;
    // Packs the threshold the way LevelWordFor packs a rank, so display and filter reach the same
    // answer.
    return CLogLevelMap::Passes(
        level, kFilterOnBit | (static_cast<std::uint32_t>(threshold) & kThresholdBits));
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last and
    // keeps the month formula free of leap years.
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years too, so that yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves day zero to 1970-01-01. That
    // date gives era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads the fields as plain calendar time without any zone, so the difference between two results
// is the difference between the clocks.
std::int64_t SecondsOf(const std::tm& t) {
    return DaysFromCivil(std::int64_t{t.tm_year} + 1900, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

}  // namespace

std::string FormatIsoTime(const std::tm& local, const std::tm& utc, int milliseconds) {
    // Whole dates are compared, so an offset that crosses midnight comes out right: local 23:30
    // against UTC 04:30 the next day gives -300, printed as -05:00.
    const std::int64_t offset = (SecondsOf(local) - SecondsOf(utc)) / 60;  // minutes
    // The sign is printed on its own, so hours and minutes must come from a positive number: -210
    // gives 3 and 30, hence -03:30.
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, milliseconds, offset < 0 ? '-' : '+',
                  static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return text;
}

int MillisecondsWithin(std::int64_t sentSeconds, std::int64_t receivedMs) {
    // For second 100, a receipt at 100250 ms gives 250, one at 99900 gives 0 and one at 102000
    // gives 999.
    const std::int64_t into = receivedMs - sentSeconds * 1000;
    if (into < 0) return 0;
    if (into > 999) return 999;
    return static_cast<int>(into);
}

namespace {

// The second last broken down on this thread, as text: the zone is looked
// up again only when the second changes.
struct LocalSecond {
    // A start value no real message time reaches, so the first use on a thread does the lookup.
    std::int64_t seconds = INT64_MIN;
    char date[24] = {};  // 2026-12-22T15:04:05
    char zone[8] = {};   // +01:00
};

std::mutex& ZoneLock() {
    static std::mutex lock;
    return lock;
}

void BreakDown(std::int64_t seconds, LocalSecond* out) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm local{};
    std::tm utc{};
    {
        // localtime and gmtime share static storage.
        std::lock_guard<std::mutex> lock(ZoneLock());
        if (const std::tm* t = std::localtime(&when)) local = *t;
        if (const std::tm* t = std::gmtime(&when)) utc = *t;
    }
    const std::string full = FormatIsoTime(local, utc, 0);  // ....T15:04:05.000+01:00
    const std::size_t dot = full.find('.');
    std::snprintf(out->date, sizeof(out->date), "%.*s", static_cast<int>(dot), full.c_str());
    // Skips the dot and the three millisecond digits, leaving the offset. The milliseconds are
    // added per line instead, so one cached second serves them all.
    std::snprintf(out->zone, sizeof(out->zone), "%s", full.c_str() + dot + 4);
    out->seconds = seconds;
}

void AppendNumber(std::string& out, long long value) {
    // The longest long long has 20 characters with its sign, so to_chars cannot run out of room.
    // It writes no terminator, hence the append up to result.ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

void AppendLevel(std::string& out, int level) {
    const char letter = LevelClassLetter(level);
    if (letter != 0) {
        out += letter;
        out += '(';
        AppendNumber(out, level);
        out += ')';
    } else {
        AppendNumber(out, level);
    }
}

void AppendJsonString(std::string& out, std::u16string_view text) {
    out += '"';
    AppendShown(out, text, ShownAs::kJson);
    out += '"';
}

}  // namespace

void AppendIsoTime(std::string& out, std::int64_t seconds, int milliseconds) {
    // Each thread has its own entry, so reading it needs no lock. It holds one second only: lines
    // that alternate between two seconds look the zone up each time.
    thread_local LocalSecond cached;
    if (cached.seconds != seconds) BreakDown(seconds, &cached);
    out += cached.date;
    // Always three digits, so 7 becomes ".007". The array has no terminator and is appended by
    // size.
    const char millis[] = {'.', static_cast<char>('0' + milliseconds / 100 % 10),
                           static_cast<char>('0' + milliseconds / 10 % 10),
                           static_cast<char>('0' + milliseconds % 10)};
    out.append(millis, sizeof(millis));
    out += cached.zone;
}

void AppendLogLine(std::string& out, const LogMessage& m, std::string_view isoTime) {
    out += isoTime;
    out += " pid=";
    AppendNumber(out, m.pid);
    out += " tid=";
    AppendNumber(out, m.tid);
    out += ' ';
    AppendLevel(out, m.level);
    out += ' ';
    // The dash keeps the field from vanishing, so the line still splits at the same places.
    if (m.sourceFile.empty()) {
        out += '-';
    } else {
        AppendShown(out, m.sourceFile, ShownAs::kLine);
    }
    out += ':';
    AppendNumber(out, m.sourceLine);
    out += ' ';
    AppendShown(out, m.text, ShownAs::kLineKeepingTabs);
}

// isoTime goes in unescaped, so it must hold nothing that JSON would need escaped, as is true of
// AppendIsoTime's output.
void AppendJsonLine(std::string& out, const LogMessage& m, std::string_view isoTime) {
    out += "{\"time\": \"";
    out += isoTime;
    out += "\", \"pid\": ";
    AppendNumber(out, m.pid);
    out += ", \"tid\": ";
    AppendNumber(out, m.tid);
    const char letter = LevelClassLetter(m.level);
    out += ", \"level\": ";
    if (letter != 0) {
        const char quoted[] = {'"', letter, '"'};
        out.append(quoted, sizeof(quoted));
    } else {
        // The number follows in levelNumber either way, so a level without a class is not lost.
        out += "null";
    }
    out += ", \"levelNumber\": ";
    AppendNumber(out, m.level);
    out += ", \"file\": ";
    AppendJsonString(out, m.sourceFile);
    out += ", \"line\": ";
    AppendNumber(out, m.sourceLine);
    out += ", \"module\": ";
    std::u16string_view module;
    std::u16string_view rest;
    // The views point into m.text, which outlives their use here.
    if (SplitModule(m.text, &module, &rest)) {
        AppendJsonString(out, module);
        out += ", \"text\": ";
        AppendJsonString(out, rest);
    } else {
        out += "null, \"text\": ";
        AppendJsonString(out, m.text);
    }
    out += '}';
}

}  // namespace tools
