// Starts one of the project's programs (the peers in $CMPEXA_BIN_DIR, which
// ctest sets) as a child process for end-to-end tests, with its standard
// output and error captured in temporary files.
//
//   std::string error;
//   auto server = ChildProcess::Start("cmpexa-log-server", {"--max-messages", "1"}, &error);
//   ASSERT_NE(server, nullptr) << error;
//   ... send it something ...
//   int code = 0;
//   ASSERT_TRUE(server->Wait(std::chrono::seconds(10), &code));
//   EXPECT_THAT(server->Stdout(), HasSubstr("..."));
//
// Windows: the program is "<dir>\<name>.exe"; a Unix-style directory such as
// /x/y (Wine passes the Unix environment through) becomes Z:\x\y. Arguments
// are UTF-8 and quoted for the command line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// $CMPEXA_BIN_DIR in the form the platform's paths take; empty when unset.
std::string BinDir();

// The full path of program (no extension) in BinDir().
std::string ProgramPath(const std::string& program);

// A fresh, empty temporary file's path (for --out and the like); the file is
// created so that the name is taken. The caller removes it when done.
std::string MakeTempFilePath();

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Removes a file by its (UTF-8) path; true when it is gone.
bool RemoveFile(const std::string& path);

class ChildProcess {
  public:
    // Starts ProgramPath(program) with args. Null with *error set on failure.
    static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::string* error);
    // Terminates the child if it still runs, and removes the capture files.
    virtual ~ChildProcess() = default;

    // Waits up to timeout for the child to exit. True when it has; *exitCode
    // (if given) gets its exit status (POSIX: 128 + signal when killed).
    virtual bool Wait(std::chrono::milliseconds timeout, int* exitCode = nullptr) = 0;

    // Asks the child to stop cleanly (POSIX: SIGTERM). False where the
    // platform has no such request for a console-less child (Windows); then
    // use Terminate.
    virtual bool RequestStop() = 0;

    // Sends the child SIGHUP (POSIX). False where there is no such signal
    // (Windows).
    virtual bool Hangup() = 0;

    // Ends the child at once and reaps it.
    virtual void Terminate() = 0;

    // What the child wrote to its standard output / error so far.
    std::string Stdout() const { return ReadWholeFile(m_stdoutPath); }
    std::string Stderr() const { return ReadWholeFile(m_stderrPath); }

    // Waits until the child's standard output contains part. False on time-out
    // or when the child has exited without writing it.
    bool WaitForStdout(const std::string& part, std::chrono::milliseconds timeout);

  protected:
    ChildProcess() = default;
    std::string m_stdoutPath;
    std::string m_stderrPath;
};

}  // namespace testing_support
