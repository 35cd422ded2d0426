// The command manager and the command-line client, run as programs: what the
// client sends is what the manager prints, a block list from a file large
// enough to spill included, and the manager's reading side removes the body
// file it followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipe/CPipeClient.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/cmdmsg_bytes.h"
#include "support/cmdtest_logs.h"
#include "support/json_reader.h"
#include "support/pipe_recorder.h"
#include "support/spill_setting.h"
#include "support/trickle_client.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::ChildProcess;

std::unique_ptr<ChildProcess> StartOrFail(const std::string& program,
                                          const std::vector<std::string>& args) {
    std::string error;
    auto child = ChildProcess::Start(program, args, &error);
    EXPECT_NE(child, nullptr) << program << ": " << error;
    return child;
}

// Runs a program to its end; its exit status, or -1 when it did not end.
// *err gets what it wrote to standard error, *out to standard output.
int RunTool(const std::string& program, const std::vector<std::string>& args,
            std::string* err = nullptr, std::string* out = nullptr) {
    auto child = StartOrFail(program, args);
    if (!child) return -1;
    int code = -1;
    if (!child->Wait(60s, &code)) return -1;
    if (err != nullptr) *err = child->Stderr();
    if (out != nullptr) *out = child->Stdout();
    return code;
}

int RunClient(const std::vector<std::string>& args, std::string* err = nullptr) {
    return RunTool("cmpexa-cmd", args, err);
}

bool WaitForStderr(ChildProcess& child, const std::string& part,
                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child.Stderr().find(part) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || child.Wait(0ms)) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A line without the fields every line ends with ("received", "seq",
// "senderPid", "senderUser" and, with --save, "savedFile"/"savedBody"),
// which must be there in that form; *seq gets the number.
std::string WithoutTrailer(const std::string& line, long long* seq = nullptr) {
    static const std::regex kTrailer(
        ", \"received\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:"
        "\\d\\d\", \"seq\": (\\d+), \"senderPid\": [1-9]\\d*, \"senderUser\": \"[^\"]+\""
        "(, \"savedFile\": \"[^\"]+\")?(, \"savedBody\": \"[^\"]+\")?\\}$");
    const std::size_t at = line.rfind(", \"received\": ");
    std::smatch match;
    if (at == std::string::npos) {
        ADD_FAILURE() << "no trailer: " << line.substr(0, 200);
        return line;
    }
    const std::string trailer = line.substr(at);
    if (!std::regex_match(trailer, match, kTrailer)) {
        ADD_FAILURE() << "trailer not of its form: " << trailer;
    } else if (seq != nullptr) {
        *seq = std::stoll(match[1].str());
    }
    return line.substr(0, at) + "}";
}

// The start of a line, up to the identity's variable part.
std::string LineHead(const std::string& pipeJson, const std::string& command) {
    return "{\"pipe\": \"" + pipeJson + "\", \"command\": \"" + command +
           "\", \"identity\": \"0105" + command;
}

std::string LineTail(const std::string& argumentsJson) {
    return "\", \"version\": 1, \"flags\": 0, \"result\": 0, \"arguments\": [" + argumentsJson +
           "]}";
}

TEST(ToolsEndToEnd, ManagerPrintsWhatTheClientSent) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "cmpexa_tools_e2e";
    testing_support::RemoveFolderTree(folder);
    std::filesystem::create_directories(folder / "temp");
    testing_support::ScopedLocalPathSetting local(folder.wstring());  // the children inherit it

    // A block list of 3 MiB of text: past the threshold, so it travels
    // through a spill file; and one of bytes that are not text.
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) {
        big += "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256) + ",";
    }
    const std::filesystem::path bigFile = folder / "big-list.txt";
    WriteFile(bigFile, big);
    const std::filesystem::path binFile = folder / "binary-list.bin";
    WriteFile(binFile, std::string("\x80\x81\xFE\xFF\x01", 5));

    // The client alone, against a recorder: the block list goes first, so the
    // message spills at the insertion after it, and only the header and the
    // spill file's path travel on the pipe.
    {
        testing_support::PipeRecorder recorder(L"Global\\PexaModuleCommandManager");
        ASSERT_TRUE(recorder.Ok());
        ASSERT_EQ(RunClient({"put-black-list", "@" + bigFile.string(), "10.0.0.1"}), 0);
        ASSERT_TRUE(recorder.WaitForConnections(1, 30s));
        std::vector<std::string> elements;
        ASSERT_TRUE(testing_support::SplitElements(recorder.Connections()[0].Bytes(), &elements));
        ASSERT_EQ(elements.size(), 5u);
        const std::filesystem::path spill(testing_support::FromUtf16LeZ(elements[4]));
        EXPECT_EQ(spill.parent_path(), folder / "temp");
        EXPECT_TRUE(std::filesystem::exists(spill));
    }
    testing_support::RemoveFolderTree(folder / "temp");
    std::filesystem::create_directories(folder / "temp");

    auto manager = StartOrFail("cmpexa-cmd-manager", {"--pipe", "both", "--max-messages", "4"});
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(WaitForStderr(*manager, "listening", 30s)) << manager->Stderr();

    EXPECT_EQ(RunClient({"put-black-list", "@" + bigFile.string(), "10.0.0.1"}), 0);
    EXPECT_EQ(RunClient({"put-ti-black-list", "@" + binFile.string(), ""}), 0);
    EXPECT_EQ(RunClient({"purge-black-list"}), 0);
    EXPECT_EQ(RunClient({"request-cert-renew"}), 0);

    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    EXPECT_EQ(code, 0);
    const std::vector<std::string> lines = LinesOf(manager->Stdout());
    ASSERT_EQ(lines.size(), 4u) << manager->Stderr();

    const std::string pexa = "Global\\\\PexaModuleCommandManager";
    struct Expected {
        std::string head;
        std::string tail;
    };
    const Expected expected[] = {
        {LineHead(pexa, "CMPEXAV2_PUT_BLACK_LIST"),
         LineTail("{\"text\": \"" + big + "\"}, {\"text\": \"10.0.0.1\"}")},
        {LineHead(pexa, "CMPEXAV2_PUT_TI_BLACK_LIST"),
         LineTail("{\"hex\": \"8081feff0100\"}, {\"text\": \"\"}")},
        {LineHead(pexa, "CMPEXAV2_PURGE_BLACK_LIST"), LineTail("")},
        {LineHead("Corvane Quarle Command Handler Manager", "CMDHOV2_XDR_RENEW_CERT"),
         LineTail("")},
    };
    // The manager serves several connections at once: a line is printed when
    // its message is decoded, so the big one may come after later ones.
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.head);
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind(e.head, 0) == 0;
        });
        ASSERT_NE(found, lines.end());
        long long seq = 0;
        const std::string line = WithoutTrailer(*found, &seq);
        EXPECT_TRUE(seq >= 1 && seq <= 4) << seq;
        ASSERT_GE(line.size(), e.tail.size());
        EXPECT_TRUE(line.compare(line.size() - e.tail.size(), std::string::npos, e.tail) == 0)
            << line.substr(0, 200) << " ... " << line.substr(line.size() - 100);
    }

    // The manager read the body file and let its reading side delete it. A
    // file that this account cannot delete either (the spill file's access
    // list leaves out ordinary accounts, which Wine enforces on deletion) is
    // no fault of the manager's.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "temp")) {
        std::error_code ec;
        const bool removable = std::filesystem::remove(entry.path(), ec);
        EXPECT_FALSE(removable) << "the manager left " << entry.path().string() << " behind";
    }

    // With the manager gone, the client reports the failure in its status,
    // and why.
    std::string why;
    EXPECT_EQ(RunClient({"purge-black-list"}, &why), 1);
    EXPECT_THAT(why, HasSubstr("cmpexa-cmd: purge-black-list not sent: no command manager is "
                               "listening on \\\\.\\pipe\\Global\\PexaModuleCommandManager "
                               "(error 2)"));
    testing_support::RemoveFolderTree(folder);
}

TEST(ToolsEndToEnd, ClientHelpExplainsEachCommand) {
    auto client = StartOrFail("cmpexa-cmd", {"--help"});
    ASSERT_NE(client, nullptr);
    int code = -1;
    ASSERT_TRUE(client->Wait(30s, &code));
    EXPECT_EQ(code, 0);
    for (const char* command : {"put-black-list", "put-ti-black-list", "purge-black-list",
                                "request-cert-renew", "@FILE"}) {
        EXPECT_THAT(client->Stdout(), HasSubstr(command));
    }
    EXPECT_EQ(RunClient({"no-such-command"}), 2);
    EXPECT_EQ(RunClient({"put-black-list", "only-one"}), 2);
}

// Writes bytes to the command pipe as one client connection.
bool SendRaw(const std::string& bytes) {
    CPipeClient client;
    if (!client.Init(L"Global\\PexaModuleCommandManager")) return false;
    auto size = static_cast<std::uint32_t>(bytes.size());
    return client.Write(bytes.data(), &size);
}

TEST(ToolsEndToEnd, ManagerSkipsMalformedMessagesAndNamesBodyFilesItCannotRead) {
    auto manager = StartOrFail("cmpexa-cmd-manager", {"--pipe", "pexa", "--max-messages", "2"});
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(WaitForStderr(*manager, "listening", 30s)) << manager->Stderr();

    // An element that runs past the end, then a header cut short.
    ASSERT_TRUE(SendRaw(testing_support::FromHex("04 00 00 00 01 00 00 00 ff 00 00 00 20")));
    ASSERT_TRUE(WaitForStderr(*manager, "malformed", 30s));
    ASSERT_TRUE(SendRaw(testing_support::FromHex("04 00 00 00")));
    // A file-form message whose body file does not exist: printed with its path.
    const std::wstring path = L"no-such-folder-cmpexa/mst0000.tmp";
    ASSERT_TRUE(SendRaw(testing_support::BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"id", 2, {}) +
                        testing_support::Element(testing_support::Utf16LeZ(path))));
    // And a good one still gets through.
    ASSERT_TRUE(
        SendRaw(testing_support::BuildMessage(L"CMPEXAV2_PURGE_BLACK_LIST", L"id2", 0, {})));

    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    EXPECT_EQ(code, 0);
    std::vector<std::string> lines = LinesOf(manager->Stdout());
    ASSERT_EQ(lines.size(), 2u) << manager->Stdout();
    for (std::string& line : lines) line = WithoutTrailer(line);
    // Printed as each is decoded, which need not be the order of arrival.
    EXPECT_THAT(
        lines,
        testing::UnorderedElementsAre(
            "{\"pipe\": \"Global\\\\PexaModuleCommandManager\", \"command\": "
            "\"CMPEXAV2_PUT_BLACK_LIST\", \"identity\": \"id\", \"version\": 1, \"flags\": 2, "
            "\"result\": 0, \"arguments\": [{\"bodyFile\": "
            "\"no-such-folder-cmpexa/mst0000.tmp\"}]}",
            "{\"pipe\": \"Global\\\\PexaModuleCommandManager\", \"command\": "
            "\"CMPEXAV2_PURGE_BLACK_LIST\", \"identity\": \"id2\", \"version\": 1, \"flags\": 0, "
            "\"result\": 0, \"arguments\": []}"));
    const std::vector<std::string> errors = LinesOf(manager->Stderr());
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& e) {
                                return e.find("malformed message skipped") != std::string::npos;
                            }),
              2);
    // Each said in words: which element, at which byte.
    EXPECT_THAT(manager->Stderr(),
                HasSubstr("malformed message skipped: not a V2 command message: the "
                          "control-block element at byte 8 claims 255 bytes, but only 1 follows"));
    EXPECT_THAT(manager->Stderr(),
                HasSubstr("malformed message skipped: not a V2 command message: the version "
                          "element at byte 0 claims 4 bytes, but only 0 follow"));
}

TEST(ToolsEndToEnd, ManagerStopsCleanlyWhenAskedTo) {
    auto manager = StartOrFail("cmpexa-cmd-manager", {});
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(WaitForStderr(*manager, "listening", 30s)) << manager->Stderr();
    if (!manager->RequestStop()) GTEST_SKIP() << "no stop request for a console-less child here";
    int code = -1;
    ASSERT_TRUE(manager->Wait(30s, &code));
    EXPECT_EQ(code, 0);
}

// ---- conventions shared by the three tools --------------------------------

TEST(ToolConventions, EachToolPrintsItsVersionAndExitCodesInHelp) {
    for (const char* tool : {"cmpexa-cmd", "cmpexa-cmd-manager", "cmpexa-log-server"}) {
        SCOPED_TRACE(tool);
        std::string out;
        std::string err;
        EXPECT_EQ(RunTool(tool, {"--version"}, &err, &out), 0);
        EXPECT_EQ(LinesOf(out), std::vector<std::string>{std::string(tool) + " 1.0.0"});
        EXPECT_EQ(RunTool(tool, {"-h"}, &err, &out), 0);
        EXPECT_THAT(out, HasSubstr("Exit status: 0 done, 1 not done"));
        EXPECT_THAT(out, HasSubstr("2 usage or input error"));
        EXPECT_EQ(RunTool(tool, {"--no-such-option"}, &err), 2);
        EXPECT_THAT(err, HasSubstr(std::string(tool) + ": unknown option '--no-such-option'"));
        EXPECT_EQ(RunTool(tool, {"--version=1"}, &err), 2);
    }
}

TEST(ToolConventions, ClientRefusesBadUsageAndUnreadableFilesWithStatus2) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "cmpexa_tools_files";
    testing_support::RemoveFolderTree(folder);
    std::filesystem::create_directories(folder / "a-directory");
    const std::string dir = (folder / "a-directory").string();
    const std::string missing = (folder / "missing.txt").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "cmpexa-cmd: no command given"},
        {{"frobnicate"}, "cmpexa-cmd: unknown command 'frobnicate'"},
        {{"purge-black-list", "extra"}, "purge-black-list takes 0 arguments, not 1"},
        {{"put-black-list", "@" + dir, "x"},
         "cmpexa-cmd: cannot read @" + dir + ": it is a directory"},
        {{"put-ti-black-list", "x", "@" + missing}, "cmpexa-cmd: cannot read @" + missing + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string err;
        EXPECT_EQ(RunClient(c.args, &err), 2);
        EXPECT_THAT(err, HasSubstr(c.message));
        EXPECT_THAT(err, Not(HasSubstr("terminate")));
    }
    testing_support::RemoveFolderTree(folder);
}

std::unique_ptr<ChildProcess> StartManager(const std::vector<std::string>& args) {
    auto manager = StartOrFail("cmpexa-cmd-manager", args);
    if (manager && !WaitForStderr(*manager, "listening", 30s)) {
        ADD_FAILURE() << "the manager did not start: " << manager->Stderr();
        return nullptr;
    }
    return manager;
}

TEST(ToolConventions, OptionValuesInBothFormsAndOperandsAfterDoubleDash) {
    auto manager = StartManager({"--pipe=pexa", "--max-messages=1", "--instances", "2"});
    ASSERT_NE(manager, nullptr);
    // After "--" an argument that starts with '-' is a block list, not an option.
    EXPECT_EQ(RunClient({"--", "put-black-list", "-1", "--x"}), 0);
    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    EXPECT_EQ(code, 0);
    const std::vector<std::string> lines = LinesOf(manager->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"arguments\": [{\"text\": \"-1\"}, {\"text\": \"--x\"}]"));
}

TEST(ToolConventions, ManagerOnATakenPipeSaysSoAndExits1) {
    auto first = StartManager({"--pipe", "console"});
    ASSERT_NE(first, nullptr);
    std::string err;
    EXPECT_EQ(RunTool("cmpexa-cmd-manager", {"--pipe", "console"}, &err), 1);
    EXPECT_THAT(err, HasSubstr("cmpexa-cmd-manager: \\\\.\\pipe\\Corvane Quarle Command Handler "
                               "Manager is already served by another process"));
    first->Terminate();
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--pipe", "nowhere"}, {"--instances=0"}, {"--max-message-size", "x"}, {"stray"}}) {
        EXPECT_EQ(RunTool("cmpexa-cmd-manager", bad, &err), 2) << bad[0];
    }
}

// ---- what a client can hold -------------------------------------------------

// Sixteen clients that each send one byte of a valid message prefix every
// 4 s: a legitimate call still returns 1 at once, and each of them is
// dropped when its message is not complete 10 s after its first byte.
TEST(ManagerBounds, TricklingClientsCannotKeepOthersOutAndAreDroppedAtTheMinimumRate) {
    auto manager = StartManager({"--pipe", "pexa"});
    ASSERT_NE(manager, nullptr);
    const std::string prefix =
        testing_support::BuildMessage(L"CMPEXAV2_PURGE_BLACK_LIST", L"0105x", 0, {}).substr(0, 8);
    std::vector<std::unique_ptr<testing_support::TrickleClient>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<testing_support::TrickleClient>(
            L"Global\\PexaModuleCommandManager", prefix, 4000ms));
    }
    for (auto& client : slow) ASSERT_TRUE(client->WaitConnected(30s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunClient({"purge-black-list"}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "waited for a slow client's drop";
    for (auto& client : slow) EXPECT_TRUE(client->WaitDropped(30s));
    manager->Terminate();
    EXPECT_THAT(manager->Stdout(), HasSubstr("CMPEXAV2_PURGE_BLACK_LIST"));
    const std::string err = manager->Stderr();
    EXPECT_THAT(err, HasSubstr("connection dropped: too slow: 3 bytes in 10."));
    EXPECT_THAT(err, HasSubstr("not complete within 10 s of its first byte and 1 s more per MiB"));
    EXPECT_THAT(err, Not(HasSubstr("every instance was taken")));
}

// Idle clients on every instance and queued behind them are dropped soon
// enough that a legitimate call waiting for an instance is still served.
TEST(ManagerBounds, IdleClientsCannotKeepOthersOut) {
    auto manager = StartManager({"--pipe", "pexa", "--instances", "4", "--max-messages", "1"});
    ASSERT_NE(manager, nullptr);
    std::vector<std::unique_ptr<CPipeClient>> idle(8);
    std::vector<std::thread> connecting;
    for (auto& client : idle) {
        client = std::make_unique<CPipeClient>();
        connecting.emplace_back([&client] { client->Init(L"Global\\PexaModuleCommandManager"); });
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(RunClient({"purge-black-list"}), 0);
    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    for (std::thread& t : connecting) t.join();
    EXPECT_THAT(manager->Stdout(), HasSubstr("CMPEXAV2_PURGE_BLACK_LIST"));
    EXPECT_THAT(manager->Stderr(), HasSubstr("connection dropped: nothing sent for 2 s"));
}

TEST(ManagerBounds, MessagesPastTheSizeBoundAreRefused) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "cmpexa_tools_bound";
    testing_support::RemoveFolderTree(folder);
    std::filesystem::create_directories(folder / "temp");
    testing_support::ScopedLocalPathSetting local(folder.wstring());
    const std::filesystem::path bigFile = folder / "big-list.txt";
    WriteFile(bigFile, std::string(3 * 1024 * 1024, 'x'));

    auto manager =
        StartManager({"--pipe", "pexa", "--max-message-size=1048576", "--max-messages", "1"});
    ASSERT_NE(manager, nullptr);
    // Inline, past the bound: the connection is dropped.
    SendRaw(testing_support::BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"inline", 0,
                                          {std::string(1100000, 'y'), "z"}));
    ASSERT_TRUE(WaitForStderr(*manager, "message refused", 30s)) << manager->Stderr();
    // In file form: the pipe message is short, but its body is not.
    EXPECT_EQ(RunClient({"put-black-list", "@" + bigFile.string(), "z"}), 0);
    ASSERT_TRUE(WaitForStderr(*manager, "past the bound of 1048576 bytes", 30s))
        << manager->Stderr();
    // Under the bound, still served.
    EXPECT_EQ(RunClient({"put-black-list", "small", "z"}), 0);
    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    const std::vector<std::string> lines = LinesOf(manager->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("{\"text\": \"small\"}"));
    testing_support::RemoveFolderTree(folder);
}

// Large arguments are escaped piece by piece: whatever falls on the edges
// of those pieces, the line parses back to the very bytes sent.
TEST(ManagerOutput, LargeArgumentsParseBackExactly) {
    const std::string pieces[] = {
        "\"",          "\\", "\n",  "\t", "\r", "caf\xC3\xA9", "\xF0\x9F\x98\x80",
        "plain text ", "/",  "\x7F"};
    std::string text;
    for (std::size_t i = 0; text.size() < 300000; ++i) {
        text += pieces[(i * 7 + i / 3) % std::size(pieces)];
        if (i % 97 == 0) text += std::string(i % 4099, 'x');
    }
    text.erase(std::remove(text.begin(), text.end(), '\x7F'), text.end());  // stays text
    std::string binary = text.substr(0, 70000);
    binary[12345] = '\x01';  // a control character makes it bytes

    auto manager = StartManager({"--pipe", "pexa", "--max-messages", "1"});
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(SendRaw(
        testing_support::BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"big", 0, {text, binary})));
    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    const std::vector<std::string> lines = LinesOf(manager->Stdout());
    ASSERT_EQ(lines.size(), 1u);
    testing_support::JsonValue v;
    std::string error;
    ASSERT_TRUE(testing_support::ParseJson(lines[0], &v, &error)) << error;
    ASSERT_EQ(v["arguments"].items.size(), 2u);
    EXPECT_TRUE(v["arguments"].items[0]["text"].text == text);
    EXPECT_EQ(v["arguments"].items[1]["hex"].text,
              testing_support::ToHex(binary + std::string(1, '\0')));
}

// Each line tells when and from whom its message came and its number; with
// --save, the files it was saved to, numbered as the lines are, whatever
// order the connections end in.
TEST(ManagerOutput, LinesCarryTheirNumberSenderAndSavedFiles) {
    testing_support::ScratchDir scratch;
    const std::filesystem::path saved = scratch.Path() / "saved";
    constexpr int kMessages = 8;
    auto manager = StartManager({"--pipe", "pexa", "--max-messages", std::to_string(kMessages),
                                 "--instances", "4", "--save", saved.string()});
    ASSERT_NE(manager, nullptr);
    std::vector<std::string> sent(kMessages);
    std::vector<std::thread> senders;
    for (int i = 0; i < kMessages; ++i) {
        // Different sizes, so that they end in no fixed order.
        sent[i] =
            testing_support::BuildMessage(L"CMPEXAV2_PUT_BLACK_LIST", L"id" + std::to_wstring(i), 0,
                                          {std::string((i % 3) * 40000 + 1, 'a')});
        senders.emplace_back([&sent, i] { EXPECT_TRUE(SendRaw(sent[i])); });
    }
    for (std::thread& t : senders) t.join();
    int code = -1;
    ASSERT_TRUE(manager->Wait(60s, &code)) << manager->Stderr();
    const std::vector<std::string> lines = LinesOf(manager->Stdout());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMessages)) << manager->Stderr();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k].substr(0, 160));
        long long seq = 0;
        WithoutTrailer(lines[k], &seq);
        testing_support::JsonValue v;
        std::string error;
        ASSERT_TRUE(testing_support::ParseJson(lines[k], &v, &error)) << error;
        EXPECT_EQ(seq, static_cast<long long>(k + 1));  // numbered in line order
        EXPECT_EQ(v["senderPid"].number, static_cast<double>(platform::CurrentProcessId()));
        EXPECT_FALSE(v["senderUser"].text.empty());
        char name[64];
        std::snprintf(name, sizeof name, "%06lld-CMPEXAV2_PUT_BLACK_LIST.msg", seq);
        EXPECT_EQ(v["savedFile"].text, name);
        const int i = std::stoi(v["identity"].text.substr(2));
        EXPECT_EQ(testing_support::ReadWholeFile((saved / name).string()), sent[i]);
    }
}

}  // namespace
