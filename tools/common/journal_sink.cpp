/*
 * Turns a log message into one journal entry and hands it to libsystemd in a single call.
 * SendToJournal clears the calling thread's Entry, fills it field by field with NAME=value strings
 * and sends them as an array of iovecs. On systems other than Linux the same functions exist but
 * report that there is no journal, so callers need no conditional code for them.
 */
#include "common/journal_sink.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "common/display_text.h"

#if defined(__linux__)
#include <sys/uio.h>
// The entries carry the sender's source position, not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#endif

namespace tools {

int JournalPriority(int level) {
    switch (LevelClassLetter(level)) {
        case 'F':
            return 2;  // critical
        case 'E':
            return 3;  // error
        case 'W':
            return 4;  // warning
        case 'N':
            return 5;  // notice
        case 'I':
            return 6;  // informational
        case 'D':
            return 7;  // debug
        default:
            return 5;  // outside every class: passes every filter, like N
    }
}

#if defined(__linux__)

namespace {

// The fields of one entry, built in place; kept per thread so that their
// room is reused from entry to entry.
class Entry {
  public:
    // Only the count is reset: the strings keep their capacity, and Begin overwrites their old
    // content.
    void Clear() { m_count = 0; }
    std::string& Begin(std::string_view name) {
        // Takes the next slot, so at most kMaxFields fields may be begun between two Clear calls.
        // The value is appended to the returned string, after the equals sign.
        std::string& field = m_fields[m_count++];
        field.assign(name);
        field += '=';
        return field;
    }
    void Number(std::string_view name, long long value) {
        std::string& field = Begin(name);
        // A 64-bit value takes at most 20 characters with its sign, so to_chars has room and its
        // error code need not be looked at.
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof(digits), value);
        field.append(digits, result.ptr);
    }
    void Text(std::string_view name, std::u16string_view value, ShownAs how) {
        AppendShown(Begin(name), value, how);
    }
    void Plain(std::string_view name, std::string_view value) { Begin(name) += value; }
    int Send() {
        iovec vectors[kMaxFields];
        for (std::size_t i = 0; i < m_count; ++i) {
            // The vectors point into the field strings, which must stay unchanged until the send
            // returns.
            vectors[i].iov_base = m_fields[i].data();
            vectors[i].iov_len = m_fields[i].size();
        }
        return sd_journal_sendv(vectors, static_cast<int>(m_count));
    }

  private:
    // SendToJournal begins at most ten fields; raise this when adding more than two.
    static constexpr std::size_t kMaxFields = 12;
    std::string m_fields[kMaxFields];
    std::size_t m_count = 0;
};

}  // namespace

bool JournalAvailable() {
    return true;
}

bool SendToJournal(const LogMessage& m, std::string* error) {
    thread_local Entry entry;
    entry.Clear();
    std::u16string_view module;
    std::u16string_view rest;
    const bool hasModule = SplitModule(m.text, &module, &rest);
    entry.Text("MESSAGE", hasModule ? rest : std::u16string_view(m.text), ShownAs::kJournal);
    entry.Number("PRIORITY", JournalPriority(m.level));
    if (const char letter = LevelClassLetter(m.level); letter != 0) {
        // Plain copies the character into the field, so the view of this short-lived variable is
        // not kept.
        entry.Plain("CMPEXA_LEVEL", std::string_view(&letter, 1));
    }
    entry.Number("CMPEXA_LEVEL_NUMBER", m.level);
    entry.Number("OBJECT_PID", m.pid);
    entry.Number("CMPEXA_TID", m.tid);
    if (!m.sourceFile.empty()) entry.Text("CODE_FILE", m.sourceFile, ShownAs::kLine);
    entry.Number("CODE_LINE", m.sourceLine);
    if (hasModule) {
        entry.Text("CMPEXA_MODULE", module, ShownAs::kLine);
        entry.Text("SYSLOG_IDENTIFIER", module, ShownAs::kLine);
    } else {
        entry.Plain("SYSLOG_IDENTIFIER", "cmpexa-log-server");
    }
    const int result = entry.Send();
    // sd_journal_sendv returns a negative errno value on failure, hence the minus sign for
    // strerror.
    if (result >= 0) return true;
    *error = std::strerror(-result);
    return false;
}

#else

bool JournalAvailable() {
    return false;
}

bool SendToJournal(const LogMessage&, std::string* error) {
    *error = "this system has no journal";
    return false;
}

#endif

}  // namespace tools
