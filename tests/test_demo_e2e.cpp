// The demo's run (scripts/demo.sh) on this build, as programs: the command
// manager keeps the raw bytes of what it receives (--save) while the
// command-line client sends the four commands through the module, the block
// list from a file large enough to spill. Every command arrives, the body file
// is gone, and the saved bytes are the ones the Linux build saved for the same
// inputs (tests/data/demo_saved_messages.txt), the identity's numbers and the
// body file's path aside: run on the Windows build, this shows that both
// builds put the same bytes on the pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/msg_compare.h"
#include "support/child_process.h"
#include "support/spill_setting.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

std::string Utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// The demo's block list: 400,000 addresses, about 4.6 MiB.
std::string DemoBlockList() {
    std::string list;
    for (int i = 0; i < 400000; ++i) {
        list += "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                "." + std::to_string(i % 256) + ",";
    }
    return list;
}

int RunClient(const std::vector<std::string>& args) {
    std::string error;
    auto client = ChildProcess::Start("cmpexa-cmd", args, &error);
    EXPECT_NE(client, nullptr) << error;
    int code = -1;
    if (!client || !client->Wait(60s, &code)) return -1;
    return code;
}

bool WaitForStderr(ChildProcess& child, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (child.Stderr().find(part) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || child.Wait(0ms)) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(DemoEndToEnd, FourCommandsArriveAndTheSavedBytesAreTheLinuxBuilds) {
    std::vector<tools::SavedDigest> reference;
    std::string why;
    ASSERT_TRUE(tools::ReadDigestFile(testing_support::BinDir() + "/demo_saved_messages.txt",
                                      &reference, &why))
        << why;
    ASSERT_EQ(reference.size(), 5u);  // four pipe messages and one body file

    testing_support::ScratchDir scratch;
    const std::filesystem::path spillFolder = scratch.Path() / "temp";
    std::filesystem::create_directories(spillFolder);
    testing_support::ScopedLocalPathSetting local(scratch.WPath());  // the children inherit it
    const std::filesystem::path bigFile = scratch.Path() / "big-list.txt";
    {
        const std::string list = DemoBlockList();
        std::ofstream(bigFile, std::ios::binary)
            .write(list.data(), static_cast<std::streamsize>(list.size()));
    }
    const std::filesystem::path saved = scratch.Path() / "saved";

    std::string error;
    auto manager = ChildProcess::Start(
        "cmpexa-cmd-manager", {"--pipe", "both", "--max-messages", "4", "--save", Utf8(saved)},
        &error);
    ASSERT_NE(manager, nullptr) << error;
    ASSERT_TRUE(WaitForStderr(*manager, "listening")) << manager->Stderr();

    EXPECT_EQ(RunClient({"put-black-list", "@" + Utf8(bigFile), "10.0.0.1"}), 0);
    EXPECT_EQ(RunClient({"put-ti-black-list", "203.0.113.7", "198.51.100.0/24"}), 0);
    EXPECT_EQ(RunClient({"purge-black-list"}), 0);
    EXPECT_EQ(RunClient({"request-cert-renew"}), 0);

    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    EXPECT_EQ(code, 0) << manager->Stderr();
    for (const char* command : {"CMPEXAV2_PUT_BLACK_LIST", "CMPEXAV2_PUT_TI_BLACK_LIST",
                                "CMPEXAV2_PURGE_BLACK_LIST", "CMDHOV2_XDR_RENEW_CERT"}) {
        EXPECT_THAT(manager->Stdout(),
                    testing::HasSubstr("\"command\": \"" + std::string(command) + "\""));
    }
    EXPECT_THAT(manager->Stderr(), testing::Not(testing::HasSubstr("not saved")));
    EXPECT_TRUE(std::filesystem::is_empty(spillFolder)) << "the body file was left behind";

    std::vector<tools::SavedDigest> digests;
    ASSERT_TRUE(tools::DigestSavedFolder(Utf8(saved), &digests, &why)) << why;
    // Line by line, so that a difference shows the bytes (hex) of both.
    EXPECT_EQ(digests.size(), reference.size());
    for (const tools::SavedDigest& expected : reference) {
        SCOPED_TRACE(expected.command + " " + expected.kind);
        const auto found = std::find_if(digests.begin(), digests.end(), [&](const auto& d) {
            return d.command == expected.command && d.kind == expected.kind;
        });
        ASSERT_NE(found, digests.end()) << "not saved";
        EXPECT_EQ(tools::FormatDigest(*found), tools::FormatDigest(expected));
    }
}

TEST(DemoEndToEnd, ManagerRefusesASaveFolderItCannotMake) {
    testing_support::ScratchDir scratch;
    const std::filesystem::path file = scratch.Path() / "a-file";
    std::ofstream(file) << "x";
    std::string error;
    auto manager = ChildProcess::Start("cmpexa-cmd-manager",
                                       {"--pipe", "pexa", "--save", Utf8(file / "below")}, &error);
    ASSERT_NE(manager, nullptr) << error;
    int code = -1;
    ASSERT_TRUE(manager->Wait(30s, &code));
    EXPECT_EQ(code, 1);
    EXPECT_THAT(manager->Stderr(), testing::HasSubstr("cannot make"));
}

}  // namespace
