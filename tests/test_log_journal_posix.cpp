// The log server's --journal, against a datagram socket bound at the
// journal's path in a private mount namespace: each message becomes one
// entry in the journal's native protocol, with the fields checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "liblogclient/logcl_command.h"
#include "support/child_process.h"

namespace {

using ::testing::IsEmpty;
using Fields = std::map<std::string, std::string>;

// Bounds the retries of one send and the wait for the server to exit.
constexpr auto kWait = std::chrono::seconds(20);
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Owns one descriptor and closes it when destroyed. It can be moved but not copied, so two objects
// never close the same number; -1 stands for none.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        // The descriptor held so far goes to the other object and is closed by its destructor, so
        // nothing leaks when the target already had one.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }

  private:
    int m_fd = -1;
};

// Moves this thread (and the children it starts) into a mount namespace of
// its own with an empty /run, and binds a datagram socket where the journal
// listens. Empty on success, else why not.
std::string BindPrivateJournal(Fd* socketOut) {
    // Needs a privilege that many build machines withhold, so the callers skip their test on
    // failure. Children started before this call would keep the old view of /run.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Where the root mount is shared, a new mount would spread to the namespace this one was
    // copied from. Making the whole tree private first keeps the tmpfs below from covering the
    // machine's own /run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mounts: ") + std::strerror(errno);
    }
    // Hides the real /run, so the path is free to bind and no test message reaches the machine's
    // journal. A second test in the same process gets a fresh, empty /run in the same way.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("tmpfs on /run: ") + std::strerror(errno);
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    // Closed by its destructor on an early return. If socket() fails, the descriptor is -1 and the
    // bind below fails, which reports it.
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is 27 characters long and fits sun_path with its terminator. The structure was
    // zeroed, so the rest of the array stays null.
    std::strcpy(address.sun_path, kJournalSocket);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::string("bind: ") + std::strerror(errno);
    }
    // With this limit a recv for an entry that never comes fails after 20 seconds instead of
    // hanging the test.
    const timeval timeout{20, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    *socketOut = std::move(fd);
    return {};
}

// The fields of one native-protocol datagram: NAME=VALUE\n, or for a value
// that holds a newline NAME\n, its length as 64-bit little-endian, the
// value, \n. False when the datagram does not follow that form.
bool ParseEntry(const std::string& d, Fields* out) {
    // Start of the next field; it moves past a field's closing newline once that field has been
    // read whole. An empty datagram gives true and no fields.
    std::size_t at = 0;
    while (at < d.size()) {
        const std::size_t end = d.find_first_of("=\n", at);
        // Neither separator is left, or the name before it is empty.
        if (end == std::string::npos || end == at) return false;
        const std::string name = d.substr(at, end - at);
        // Whichever separator comes first decides the form. For "A=1\n" end is 1 and the newline
        // is at 3, so the value is "1" and the next field starts at 4.
        if (d[end] == '=') {
            const std::size_t newline = d.find('\n', end);
            if (newline == std::string::npos) return false;
            (*out)[name] = d.substr(end + 1, newline - end - 1);
            at = newline + 1;
            continue;
        }
        // All eight length bytes must be there before the loop below reads them. It also keeps
        // value, set further down, within the datagram.
        if (d.size() - end - 1 < 8) return false;
        std::uint64_t size = 0;
        // Goes from the last byte to the first because the lowest byte is sent first: 05 followed
        // by seven zero bytes gives 5. The cast to unsigned char stops bytes of 0x80 and up from
        // being sign-extended.
        for (int i = 7; i >= 0; --i) {
            size = size << 8 | static_cast<unsigned char>(d[end + 1 + static_cast<std::size_t>(i)]);
        }
        const std::size_t value = end + 9;
        // The size comes from the datagram and can be huge, so it is compared with what is left
        // rather than added to an offset, which could wrap. For a name "M", size 3 and value
        // "a\nb" the datagram is 14 bytes: value is 10, 3 fits in the remaining 4, and the newline
        // at 13 closes the field.
        if (size > d.size() - value || d.size() - value - size < 1 || d[value + size] != '\n') {
            return false;
        }
        (*out)[name + " (binary)"] = d.substr(value, size);
        at = value + size + 1;
    }
    return true;
}

// One message to send and the entry it must become. The fields are compared as a whole map, so an
// extra field fails the test just as a missing one does.
struct EntryCase {
    int level;
    const wchar_t* file;
    int line;  // tells the entries apart
    std::wstring text;
    Fields fields;  // expected, exactly these names
};

// Fields left out matter as much as those listed: an empty file name gives no CODE_FILE, level 300
// gives no level letter, and text without a module prefix gives no module field and falls back to
// the server's own name as identifier. Names marked "(binary)" are ParseEntry's mark for the
// length-prefixed form.
std::vector<EntryCase> Cases() {
    return {
        {'E',
         L"C:\\src\\svc_main",
         74,
         L"[][svc.exe]X failed",
         {{"MESSAGE", "X failed"},
          {"PRIORITY", "3"},
          {"CMPEXA_LEVEL", "E"},
          {"CMPEXA_LEVEL_NUMBER", "69"},
          {"OBJECT_PID", "4660"},
          {"CMPEXA_TID", "291"},
          {"CODE_FILE", "C:\\src\\svc_main"},
          {"CODE_LINE", "74"},
          {"CMPEXA_MODULE", "svc.exe"},
          {"SYSLOG_IDENTIFIER", "svc.exe"}}},
        // A text with a newline goes in the binary form, the newline kept;
        // what must never be shown raw is escaped, in every field.
        {'D',
         L"",
         2,
         L"[][a\u202E.exe]two\nlines\u202E\tend",
         {{"MESSAGE (binary)", "two\nlines\\u202E\tend"},
          {"PRIORITY", "7"},
          {"CMPEXA_LEVEL", "D"},
          {"CMPEXA_LEVEL_NUMBER", "68"},
          {"OBJECT_PID", "4660"},
          {"CMPEXA_TID", "291"},
          {"CODE_LINE", "2"},
          {"CMPEXA_MODULE", "a\\u202E.exe"},
          {"SYSLOG_IDENTIFIER", "a\\u202E.exe"}}},
        {300,
         L"f\x85.cpp",
         3,
         L"no module",
         {{"MESSAGE", "no module"},
          {"PRIORITY", "5"},
          {"CMPEXA_LEVEL_NUMBER", "300"},
          {"OBJECT_PID", "4660"},
          {"CMPEXA_TID", "291"},
          {"CODE_FILE", "f\\u0085.cpp"},
          {"CODE_LINE", "3"},
          {"SYSLOG_IDENTIFIER", "cmpexa-log-server"}}},
    };
}

// The rest of the classes: only the priority differs.
struct PriorityCase {
    int level;
    const char* priority;
};
// Priorities are the syslog ones, from 2 for critical to 7 for debug. Letters and numbers of the
// same class must agree, as 'F' and 0 do, or 'W' and 5.
constexpr PriorityCase kPriorities[] = {{'F', "2"}, {0, "2"},   {'W', "4"}, {5, "4"},
                                        {'N', "5"}, {'I', "6"}, {7, "6"},   {20, "7"}};

TEST(LogServerJournal, EachMessageIsOneEntryWithItsFields) {
    Fd journal;
    // Must come before the server starts: the child inherits this thread's mount namespace and so
    // finds the test's socket at the journal's path.
    const std::string why = BindPrivateJournal(&journal);
    if (!why.empty()) GTEST_SKIP() << "no private mount namespace here (" << why << ")";

    const std::vector<EntryCase> cases = Cases();
    // Three cases and eight priorities make 11 messages. The server is told to stop after that
    // many, which lets the test wait for its exit instead of killing it.
    const std::size_t total = cases.size() + std::size(kPriorities);
    std::string error;
    auto server = testing_support::ChildProcess::Start(
        "cmpexa-log-server", {"--journal", "--max-messages", std::to_string(total)}, &error);
    ASSERT_NE(server, nullptr) << error;
    const auto send = [](int level, const wchar_t* file, int line, const wchar_t* text) {
        // Retried while the server is still starting.
        for (const auto deadline = std::chrono::steady_clock::now() + kWait;
             std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            if (SendLogWrite(1700000000, 4660, 291, level, file, line, text)) return true;
        }
        return false;
    };
    for (const EntryCase& c : cases) ASSERT_TRUE(send(c.level, c.file, c.line, c.text.c_str()));
    int line = 100;
    for (const PriorityCase& p : kPriorities) ASSERT_TRUE(send(p.level, L"p", line++, L"p"));

    // Entries are looked up by their line number, so the checks don't depend on the order of
    // arrival.
    std::map<std::string, Fields> byLine;
    for (std::size_t i = 0; i < total; ++i) {
        // A datagram socket hands over one whole entry per recv, so no reassembly is needed. The
        // buffer must be larger than any entry here, since recv drops what does not fit.
        std::string datagram(64 * 1024, '\0');
        const ssize_t n = ::recv(journal.Get(), datagram.data(), datagram.size(), 0);
        ASSERT_GT(n, 0) << "entry " << i << " never came: " << std::strerror(errno) << "; "
                        << server->Stderr();
        datagram.resize(static_cast<std::size_t>(n));
        Fields fields;
        ASSERT_TRUE(ParseEntry(datagram, &fields)) << datagram;
        byLine[fields["CODE_LINE"]] = fields;
    }
    int code = -1;
    ASSERT_TRUE(server->Wait(kWait, &code)) << server->Stderr();
    EXPECT_EQ(code, 0) << server->Stderr();
    EXPECT_THAT(server->Stdout(), IsEmpty());

    for (const EntryCase& c : cases) {
        // A line that never arrived yields an empty map here, which differs from the expected
        // fields and fails.
        EXPECT_EQ(byLine[std::to_string(c.line)], c.fields) << "line " << c.line;
    }
    // Starts again at 100 and walks the table in the same order as the sending loop, so each level
    // meets its own entry.
    line = 100;
    for (const PriorityCase& p : kPriorities) {
        EXPECT_EQ(byLine[std::to_string(line++)]["PRIORITY"], p.priority) << "level " << p.level;
    }
}

// With --out as well, each message goes both ways.
TEST(LogServerJournal, OutFileBesideTheJournal) {
    Fd journal;
    const std::string why = BindPrivateJournal(&journal);
    if (!why.empty()) GTEST_SKIP() << "no private mount namespace here (" << why << ")";
    const std::string path = testing_support::MakeTempFilePath();
    ASSERT_FALSE(path.empty());
    std::string error;
    auto server = testing_support::ChildProcess::Start(
        "cmpexa-log-server", {"--journal", "--out", path, "--max-messages", "1"}, &error);
    ASSERT_NE(server, nullptr) << error;
    bool sent = false;
    // Sending fails until the server listens; 1000 tries 20 ms apart allow it at least 20 seconds.
    for (int i = 0; i < 1000 && !sent; ++i) {
        sent = SendLogWrite(1700000000, 1, 2, 'W', L"both.cpp", 9, L"[][b.exe]both ways");
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sent);
    std::string datagram(64 * 1024, '\0');
    const ssize_t n = ::recv(journal.Get(), datagram.data(), datagram.size(), 0);
    ASSERT_GT(n, 0) << server->Stderr();
    datagram.resize(static_cast<std::size_t>(n));
    Fields fields;
    ASSERT_TRUE(ParseEntry(datagram, &fields)) << datagram;
    EXPECT_EQ(fields["MESSAGE"], "both ways");
    int code = -1;
    ASSERT_TRUE(server->Wait(kWait, &code));
    EXPECT_EQ(code, 0) << server->Stderr();
    // Read after the server has exited, so its output is complete. The match begins after the
    // start of the line, and 87 is the code of 'W'.
    EXPECT_THAT(testing_support::ReadWholeFile(path),
                ::testing::HasSubstr(" W(87) both.cpp:9 [][b.exe]both ways\n"));
    testing_support::RemoveFile(path);
}

}  // namespace
