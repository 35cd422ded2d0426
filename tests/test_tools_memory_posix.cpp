// What the command manager holds while it decodes one large message: about
// the message itself, never copies of it (its peak resident size, taken from
// the kernel's high-water mark of the child's own memory once the body file
// it consumed is gone).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pipe/CPipeClient.h"
#include "support/child_process.h"
#include "support/cmdmsg_bytes.h"
#include "support/spill_setting.h"

extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const wchar_t* kPipe = L"Global\\PexaModuleCommandManager";

// Runs the manager for one message, sends a message in file form naming
// body, and returns the manager's peak resident size in bytes once it has
// consumed the body file (0 on failure).
std::uint64_t PeakWhileDecoding(const std::filesystem::path& body) {
    const std::string program = testing_support::ProgramPath("cmpexa-cmd-manager");
    std::vector<std::string> args = {program, "--pipe", "pexa", "--out", "/dev/null"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return 0;
    }
    const std::string message =
        testing_support::BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"big", 2, {}) +
        testing_support::Element(testing_support::Utf16LeZ(body.wstring()));
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sent && std::chrono::steady_clock::now() < deadline) {
        CPipeClient client;
        if (client.Init(kPipe)) {
            auto size = static_cast<std::uint32_t>(message.size());
            sent = client.Write(message.data(), &size);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(sent);
    // The reading side deletes the body file when the message is done with.
    while (sent && std::filesystem::exists(body) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::uint64_t peak = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stoull(line.substr(6)) * 1024;  // in kB
    }
    ::kill(pid, SIGTERM);
    int code = 0;
    ::waitpid(pid, &code, 0);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
    return peak;
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ManagerMemory, OneMessageCostsAboutItsOwnSize) {
    testing_support::ScratchDir dir;

    // 64 MiB of zero bytes, sparse: sixteen million empty elements once the
    // header is read, each printed as {"hex": ""}.
    const std::filesystem::path zeros = dir.Path() / "mst0zero.tmp";
    WriteBytes(zeros, "");
    std::filesystem::resize_file(zeros, 64 * kMiB);
    const std::uint64_t zerosPeak = PeakWhileDecoding(zeros);
    EXPECT_GT(zerosPeak, 0u);
    EXPECT_LE(zerosPeak, 64 * kMiB + 64 * kMiB / 2 + 16 * kMiB) << zerosPeak / kMiB << " MiB";
    EXPECT_FALSE(std::filesystem::exists(zeros)) << "the body file was not consumed";

    // One 100 MiB text element in a body file: printed escaped, in chunks.
    std::string text(100 * kMiB, 'a');
    for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = '"';
    const std::filesystem::path big = dir.Path() / "mst0text.tmp";
    WriteBytes(big,
               testing_support::BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"id", 0, {text, "x"}));
    const std::uint64_t elementPeak = PeakWhileDecoding(big);
    EXPECT_GT(elementPeak, 0u);
    EXPECT_LE(elementPeak, text.size() + text.size() / 2 + 16 * kMiB)
        << elementPeak / kMiB << " MiB";
}

// A body of one large element, of a size the library would copy whole, is
// read from its file a window at a time: the manager never holds a copy
// (which would cost at least the body's size, sanitizers or not).
TEST(ManagerMemory, ABodyIsNeverHeldWhole) {
    testing_support::ScratchDir dir;
    std::string text;
    for (std::uint32_t i = 0; text.size() < 40 * kMiB; ++i) {
        text += "10." + std::to_string(i >> 16 & 0xFF) + "." + std::to_string(i >> 8 & 0xFF) + "." +
                std::to_string(i & 0xFF) + "\n";
    }
    const std::filesystem::path body = dir.Path() / "mst0list.tmp";
    WriteBytes(body, testing_support::BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"id", 0, {text}));
    const std::uint64_t peak = PeakWhileDecoding(body);
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, text.size()) << peak / kMiB << " MiB";
    EXPECT_FALSE(std::filesystem::exists(body)) << "the body file was not consumed";
}

}  // namespace
