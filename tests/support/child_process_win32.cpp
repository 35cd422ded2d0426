/*
 * Starts a test program as a Windows child process with its output captured in files. Start()
 * builds the program path and a quoted command line, points the child's stdout and stderr at two
 * new temporary files, and hands the process handle and both paths to a Win32Child. That object
 * then owns all three: its destructor ends the process if it still runs, closes the handle and
 * removes the files.
 */
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/utf16.h"
#include "support/child_process.h"

namespace testing_support {
namespace {

std::wstring Wide(const std::string& s) {
    return platform::FromUtf8(s);
}
std::string Narrow(const std::wstring& s) {
    return platform::ToUtf8(s);
}

// Quotes one argument the way the C runtime splits a command line.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    // An argument without blanks or quotes goes in unchanged, since backslashes are special only
    // in front of a quote. An empty one must still be quoted, or it would vanish from the child's
    // argv.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
        // "a\\\"b". Before any other character they stay as they are.
        if (c == L'"')
            line.append(2 * backslashes + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
    // The TRUE marks the handle inheritable, without which the child could not use it as a
    // standard stream.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

class Win32Child final : public ChildProcess {
  public:
    Win32Child(HANDLE process, std::string out, std::string err) : m_process(process) {
        m_stdoutPath = std::move(out);
        m_stderrPath = std::move(err);
    }
    ~Win32Child() override {
        // The process has to be gone first, so that it no longer holds the two files open when
        // they are removed.
        Terminate();
        ::CloseHandle(m_process);
        RemoveFile(m_stdoutPath);
        RemoveFile(m_stderrPath);
    }

    // Returns false when the time runs out, leaving *exitCode untouched. The handle stays open, so
    // it can be called again.
    bool Wait(std::chrono::milliseconds timeout, int* exitCode) override {
        const auto ms = static_cast<DWORD>(timeout.count());
        if (::WaitForSingleObject(m_process, ms) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        ::GetExitCodeProcess(m_process, &code);
        if (exitCode != nullptr) *exitCode = static_cast<int>(code);
        return true;
    }

    bool RequestStop() override { return false; }

    bool Hangup() override { return false; }

    void Terminate() override {
        // A wait of zero only polls. A child that has already ended keeps its own exit code, and a
        // second call does nothing.
        if (::WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0) return;
        ::TerminateProcess(m_process, 1);
        ::WaitForSingleObject(m_process, INFINITE);
    }

  private:
    HANDLE m_process;
};

}  // namespace

std::string BinDir() {
    const char* dir = std::getenv("CMPEXA_BIN_DIR");
    if (dir == nullptr) return {};
    // For example, /build/bin becomes Z:\build\bin.
    std::string d = dir;
    // A Unix path from ctest under Wine: the Z: drive maps the Unix root.
    if (!d.empty() && d[0] == '/') {
        for (char& c : d) {
            if (c == '/') c = '\\';
        }
        d = "Z:" + d;
    }
    return d;
}

std::string ProgramPath(const std::string& program) {
    return BinDir() + "\\" + program + ".exe";
}

// Passing 0 as the unique number makes Windows create the file, which reserves the name. The
// caller has to remove it; an empty result means failure.
std::string MakeTempFilePath() {
    wchar_t dir[MAX_PATH + 1] = {};
    wchar_t file[MAX_PATH + 1] = {};
    if (::GetTempPathW(MAX_PATH, dir) == 0) return {};
    if (::GetTempFileNameW(dir, L"cpx", 0, file) == 0) return {};
    return Narrow(file);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::string* error) {
    const std::string path = ProgramPath(program);
    const std::string out = MakeTempFilePath();
    const std::string err = MakeTempFilePath();
    if (BinDir().empty() || out.empty() || err.empty()) {
        *error = "CMPEXA_BIN_DIR unset or no temporary file";
        return nullptr;
    }
    // CREATE_ALWAYS because MakeTempFilePath() has already created the file.
    HANDLE hOut = OpenInheritable(Wide(out), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE hErr = OpenInheritable(Wide(err), GENERIC_WRITE, CREATE_ALWAYS);
    // Reading from NUL gives end of file at once, so a child that reads stdin does not block.
    HANDLE hIn = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);

    std::wstring line;
    AppendQuoted(line, Wide(path));
    for (const std::string& a : args) {
        line += L' ';
        AppendQuoted(line, Wide(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hIn;
    si.hStdOutput = hOut;
    si.hStdError = hErr;
    PROCESS_INFORMATION pi{};
    const std::wstring exe = Wide(path);
    // CreateProcessW may write into the command line, hence the modifiable buffer. TRUE lets the
    // child inherit the three handles.
    const BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Read before the CloseHandle calls below, which may overwrite it.
    const DWORD lastError = ::GetLastError();
    // The child has its own inherited copies by now, so the parent's are closed whether or not the
    // start succeeded.
    for (HANDLE h : {hOut, hErr, hIn}) {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    if (!ok) {
        *error = "cannot start " + path + ": error " + std::to_string(lastError);
        RemoveFile(out);
        RemoveFile(err);
        return nullptr;
    }
    ::CloseHandle(pi.hThread);
    return std::make_unique<Win32Child>(pi.hProcess, out, err);
}

}  // namespace testing_support
