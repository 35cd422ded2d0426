#include "common/log_line.h"

#include <climits>
#include <cstdio>
#include <vector>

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
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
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

char LevelClassLetter(int level) {
    if (level < 0 || level > 255) return 0;
    switch (level) {
        case 0:
        case 1:
        case 2:
        case 'F':
            return 'F';
        case 3:
        case 4:
        case 'E':
            return 'E';
        case 5:
        case 'W':
            return 'W';
        case 6:
        case 7:
        case 'I':
            return 'I';
        case 'N':
            return 'N';
        default:
            return 'D';
    }
}

bool LevelWordFor(const std::string& name, std::uint32_t* word) {
    constexpr std::uint32_t kFilterOn = 0x10000;
    if (name == "off") {
        *word = 0;
        return true;
    }
    if (name.size() != 1) return false;
    int rank = 0;
    switch (name[0]) {
        case 'N':
            rank = -1;
            break;
        case 'F':
            rank = 2;
            break;
        case 'E':
            rank = 4;
            break;
        case 'W':
            rank = 5;
            break;
        case 'I':
            rank = 7;
            break;
        case 'D':
            rank = 9;
            break;
        default:
            return false;
    }
    *word = kFilterOn | (static_cast<std::uint32_t>(rank) & 0xFFFFu);
    return true;
}

std::int64_t UnwrapTime(std::int32_t sent, std::int64_t now) {
    const auto low = static_cast<std::uint32_t>(now);
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(sent) - low);
    return now + diff;
}

std::string FormatLogLine(const LogMessage& m, const std::tm& t) {
    char head[160];
    const char letter = LevelClassLetter(m.level);
    char level[32];
    if (letter != 0) {
        std::snprintf(level, sizeof(level), "%c(%d)", letter, m.level);
    } else {
        std::snprintf(level, sizeof(level), "%d", m.level);
    }
    std::snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d pid=%u tid=%u %s ",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<unsigned>(m.pid), static_cast<unsigned>(m.tid), level);
    std::string line = head;
    line += m.sourceFile.empty() ? std::string("-") : Printable(m.sourceFile, false);
    line += ':';
    line += std::to_string(m.sourceLine);
    line += ' ';
    line += Printable(m.text, true);
    return line;
}

}  // namespace tools
