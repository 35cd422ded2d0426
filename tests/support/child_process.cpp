/*
 * Reads and removes files by UTF-8 path and polls a child's captured output, using no process
 * calls of its own. WaitForStdout rereads the whole capture file on each round and learns of an
 * exit through the subclass's Wait.
 */
#include "support/child_process.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace testing_support {
namespace {

std::filesystem::path FromUtf8Path(const std::string& path) {
    // The char8_t string makes the path decode as UTF-8 on every platform.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(FromUtf8Path(path), std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RemoveFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(FromUtf8Path(path), ec);
    // Looks again instead of using remove's result, so a file that was already absent counts as
    // gone.
    return !std::filesystem::exists(FromUtf8Path(path), ec);
}

bool ChildProcess::WaitForStdout(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Stdout().find(part) != std::string::npos) return true;
        const bool exited = Wait(std::chrono::milliseconds(0));
        // Whatever it wrote before exiting is in the file by now.
        if (exited) return Stdout().find(part) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testing_support
