/*
 * Turns the connections a PipeRecorder holds into log lines. The bytes of a connection go to
 * DecodeLogWrite, which checks the framing, splits the text at TABs and checks the numbers before
 * it sets any decoded field. LogCapture stores no lines of its own: Lines, LinesContaining and
 * WaitForText decode the recorded connections anew on each call. EncodeUtf16Message goes the other
 * way, from a text to framed bytes.
 */
#include "support/log_capture.h"

#include <climits>

#include "liblogclient/logcl_command.h"
#include "platform/utf16.h"

namespace testing_support {
namespace {

// A strict decimal: optional '-' (when allowed), then 1+ digits, in
// [minValue, maxValue].
bool ParseDecimal(const std::wstring& s, long long minValue, long long maxValue, long long* out) {
    std::size_t i = 0;
    bool negative = false;
    // The sign is taken only where the range reaches below zero. Elsewhere it is left for the
    // digit check, which refuses it.
    if (i < s.size() && s[i] == L'-' && minValue < 0) {
        negative = true;
        ++i;
    }
    // Refuses both an empty field and a lone minus.
    if (i == s.size()) return false;
    long long value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < L'0' || s[i] > L'9') return false;
        value = value * 10 + (s[i] - L'0');
        // One more than maxValue is let through here because a minimum has that magnitude:
        // -2147483648 is first read as 2147483648, against a maximum of 2147483647. The exact
        // check follows once the sign is applied.
        if (value > maxValue + 1) return false;  // stays far below overflow
    }
    if (negative) value = -value;
    if (value < minValue || value > maxValue) return false;
    *out = value;
    return true;
}

LogLine Decode(const RecordedConnection& connection) {
    LogLine line;
    DecodeLogWrite(connection.Bytes(), &line);
    // Set after decoding, because DecodeLogWrite resets the whole line. Its result can be ignored,
    // as line.decoded says the same.
    line.pieceSizes = connection.Sizes();
    return line;
}

bool Contains(const LogLine& line, const std::wstring& part) {
    // A malformed message has an empty text, which an empty part would match if decoded were not
    // checked.
    return line.decoded && line.text.find(part) != std::wstring::npos;
}

}  // namespace

bool DecodeLogWrite(const std::string& bytes, LogLine* out) {
    *out = LogLine{};
    // Stored before any check, so the bytes of a malformed message can still be looked at.
    out->bytes = bytes;
    if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The low byte comes first. Without the casts to unsigned char, a byte from 0x80 up could
        // be sign-extended over the other half.
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    // Exactly one zero unit, at the end.
    if (units.back() != u'\0' || units.find(u'\0') != units.size() - 1) return false;
    units.pop_back();
    const std::wstring text = platform::FromUtf16(units.data(), units.size());

    std::vector<std::wstring> fields;
    std::size_t start = 0;
    // Seven fields end at a TAB; whatever remains is the eighth, so it is not split further.
    while (fields.size() < 7) {
        const std::size_t tab = text.find(L'\t', start);
        if (tab == std::wstring::npos) return false;
        fields.push_back(text.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(text.substr(start));

    long long time = 0, pid = 0, tid = 0, level = 0, sourceLine = 0;
    if (fields[0] != L"LOG_WRITE" || !ParseDecimal(fields[1], INT32_MIN, INT32_MAX, &time) ||
        !ParseDecimal(fields[2], 0, UINT32_MAX, &pid) ||
        !ParseDecimal(fields[3], 0, UINT32_MAX, &tid) ||
        !ParseDecimal(fields[4], INT_MIN, INT_MAX, &level) ||
        !ParseDecimal(fields[6], INT_MIN, INT_MAX, &sourceLine)) {
        return false;
    }
    out->command = fields[0];
    out->time = static_cast<std::int32_t>(time);
    out->pid = static_cast<std::uint32_t>(pid);
    out->tid = static_cast<std::uint32_t>(tid);
    out->level = static_cast<int>(level);
    out->sourceFile = fields[5];
    out->sourceLine = static_cast<int>(sourceLine);
    out->text = fields[7];
    out->decoded = true;
    return true;
}

std::string EncodeUtf16Message(const std::wstring& text) {
    const std::u16string units = platform::ToUtf16(text);
    std::string bytes;
    bytes.reserve(2 * (units.size() + 1));
    // Writes the low byte first whatever the byte order of the host.
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    bytes.append(2, '\0');
    return bytes;
}

LogCapture::LogCapture(int instances) : m_recorder(kLogServerPipeName, instances) {}

bool LogCapture::WaitForLines(std::size_t n, std::chrono::milliseconds timeout) const {
    return m_recorder.WaitForConnections(n, timeout);
}

bool LogCapture::WaitForText(const std::wstring& part, std::chrono::milliseconds timeout,
                             LogLine* line) const {
    // The match is held in a local, so *line stays untouched when the wait times out.
    LogLine found;
    const bool ok = m_recorder.WaitUntil(
        [&](const std::vector<RecordedConnection>& connections) {
            for (const RecordedConnection& c : connections) {
                LogLine candidate = Decode(c);
                if (Contains(candidate, part)) {
                    found = std::move(candidate);
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (ok && line != nullptr) *line = std::move(found);
    return ok;
}

std::vector<LogLine> LogCapture::Lines() const {
    std::vector<LogLine> lines;
    for (const RecordedConnection& c : m_recorder.Connections()) lines.push_back(Decode(c));
    return lines;
}

std::vector<LogLine> LogCapture::LinesContaining(const std::wstring& part) const {
    std::vector<LogLine> lines;
    // The loop keeps the vector returned by Lines() alive, and nobody else sees it, so its
    // elements can be moved out.
    for (LogLine& line : Lines()) {
        if (Contains(line, part)) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace testing_support
