#include "common/log_line.h"

#include <climits>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/json_out.h"
#include "liblogclient/logcl_CLogLevelMap.h"
#include "platform/byte_order.h"
#include "platform/utf16.h"

namespace tools {
namespace {

bool ParseDecimal(const std::wstring& s, long long low, long long high, long long* out) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == L'-';
    if (negative) ++i;
    if (i == s.size() || (negative && low >= 0)) return false;
    long long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < L'0' || s[i] > L'9') return false;
        value = value * 10 + (s[i] - L'0');
        if (value > high + 1) return false;  // far below overflow
    }
    if (negative) value = -value;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// UTF-8 of text with control characters escaped; keepTabs leaves TABs (the
// message text may carry them; they do not break the line).
std::string Printable(const std::wstring& text, bool keepTabs) {
    std::wstring shown;
    shown.reserve(text.size());
    for (wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if (u >= 0x20 && u != 0x7F) {
            shown += c;
        } else if (c == L'\t' && keepTabs) {
            shown += c;
        } else if (c == L'\n') {
            shown += L"\\n";
        } else if (c == L'\r') {
            shown += L"\\r";
        } else if (c == L'\t') {
            shown += L"\\t";
        } else {
            wchar_t hex[8];
            std::swprintf(hex, 8, L"\\x%02X", static_cast<unsigned>(u));
            shown += hex;
        }
    }
    return platform::ToUtf8(shown);
}

}  // namespace

bool ParseLogWrite(const std::string& bytes, LogMessage* out, std::string* why) {
    if (bytes.empty()) {
        *why = "empty message";
        return false;
    }
    if (bytes.size() % 2 != 0) {
        *why = "odd byte count";
        return false;
    }
    std::u16string units = platform::Utf16LeUnits(bytes.data(), bytes.size());
    if (units.back() != u'\0') {
        *why = "no terminating zero unit";
        return false;
    }
    if (units.find(u'\0') != units.size() - 1) {
        *why = "zero unit inside the text";
        return false;
    }
    units.pop_back();
    const std::wstring text = platform::FromUtf16(units.data(), units.size());

    std::vector<std::wstring> fields;
    std::size_t start = 0;
    while (fields.size() < 7) {
        const std::size_t tab = text.find(L'\t', start);
        if (tab == std::wstring::npos) {
            *why = "fewer than 8 fields";
            return false;
        }
        fields.push_back(text.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(text.substr(start));
    if (fields[0] != L"LOG_WRITE") {
        *why = "command is not LOG_WRITE";
        return false;
    }
    long long time = 0, pid = 0, tid = 0, level = 0, line = 0;
    if (!ParseDecimal(fields[1], INT32_MIN, INT32_MAX, &time) ||
        !ParseDecimal(fields[2], 0, UINT32_MAX, &pid) ||
        !ParseDecimal(fields[3], 0, UINT32_MAX, &tid) ||
        !ParseDecimal(fields[4], INT_MIN, INT_MAX, &level) ||
        !ParseDecimal(fields[6], INT_MIN, INT_MAX, &line)) {
        *why = "a numeric field is not a decimal in range";
        return false;
    }
    out->time = static_cast<std::int32_t>(time);
    out->pid = static_cast<std::uint32_t>(pid);
    out->tid = static_cast<std::uint32_t>(tid);
    out->level = static_cast<int>(level);
    out->sourceFile = fields[5];
    out->sourceLine = static_cast<int>(line);
    out->text = fields[7];
    return true;
}

// The class of a level is its rank in the filter's own table, so that what
// the server shows and what the library sends follow one rule.
char LevelClassLetter(int level) {
    using namespace logcl::detail;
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
    if (name == "off") {
        *word = 0;
        return true;
    }
    if (name.size() != 1 || std::string_view("NFEWID").find(name[0]) == std::string_view::npos) {
        return false;
    }
    const std::int16_t rank = RankValue(kRanks[static_cast<unsigned char>(name[0])]);
    *word = kFilterOnBit | (static_cast<std::uint32_t>(rank) & kThresholdBits);
    return true;
}

std::int64_t UnwrapTime(std::int32_t sent, std::int64_t now) {
    const auto low = static_cast<std::uint32_t>(now);
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(sent) - low);
    return now + diff;
}

bool PassesThreshold(int level, int threshold) {
    using namespace logcl::detail;
    return CLogLevelMap::Passes(
        level, kFilterOnBit | (static_cast<std::uint32_t>(threshold) & kThresholdBits));
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t SecondsOf(const std::tm& t) {
    return DaysFromCivil(std::int64_t{t.tm_year} + 1900, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

}  // namespace

std::string FormatIsoTime(const std::tm& local, const std::tm& utc, int milliseconds) {
    const std::int64_t offset = (SecondsOf(local) - SecondsOf(utc)) / 60;  // minutes
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, milliseconds, offset < 0 ? '-' : '+',
                  static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return text;
}

int MillisecondsWithin(std::int64_t sentSeconds, std::int64_t receivedMs) {
    const std::int64_t into = receivedMs - sentSeconds * 1000;
    if (into < 0) return 0;
    if (into > 999) return 999;
    return static_cast<int>(into);
}

std::string FormatLogLine(const LogMessage& m, const std::string& isoTime) {
    char head[96];
    const char letter = LevelClassLetter(m.level);
    char level[32];
    if (letter != 0) {
        std::snprintf(level, sizeof(level), "%c(%d)", letter, m.level);
    } else {
        std::snprintf(level, sizeof(level), "%d", m.level);
    }
    std::snprintf(head, sizeof(head), " pid=%u tid=%u %s ", static_cast<unsigned>(m.pid),
                  static_cast<unsigned>(m.tid), level);
    std::string line = isoTime + head;
    line += m.sourceFile.empty() ? std::string("-") : Printable(m.sourceFile, false);
    line += ':';
    line += std::to_string(m.sourceLine);
    line += ' ';
    line += Printable(m.text, true);
    return line;
}

namespace {

// A JSON string of any wide text: lone surrogates become U+FFFD on the way
// to UTF-8, and every control character is escaped.
void AppendJson(std::string& out, const std::wstring& text) {
    ChunkedOut chunks([&out](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
    });
    PutJsonString(chunks, platform::ToUtf8(text));
}

}  // namespace

std::string FormatJsonLine(const LogMessage& m, const std::string& isoTime) {
    std::string out = "{\"time\": \"" + isoTime + "\"";
    out += ", \"pid\": " + std::to_string(m.pid);
    out += ", \"tid\": " + std::to_string(m.tid);
    const char letter = LevelClassLetter(m.level);
    out += ", \"level\": ";
    out += letter != 0 ? std::string("\"") + letter + "\"" : std::string("null");
    out += ", \"levelNumber\": " + std::to_string(m.level);
    out += ", \"file\": ";
    AppendJson(out, m.sourceFile);
    out += ", \"line\": " + std::to_string(m.sourceLine);
    // The log client's texts read [][MODULE]REST.
    const std::size_t close =
        m.text.rfind(L"[][", 0) == 0 ? m.text.find(L']', 3) : std::wstring::npos;
    out += ", \"module\": ";
    if (close != std::wstring::npos) {
        AppendJson(out, m.text.substr(3, close - 3));
        out += ", \"text\": ";
        AppendJson(out, m.text.substr(close + 1));
    } else {
        out += "null, \"text\": ";
        AppendJson(out, m.text);
    }
    out += '}';
    return out;
}

}  // namespace tools
