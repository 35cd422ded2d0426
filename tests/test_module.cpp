// The built module as a host sees it: loaded at run time, its four functions
// found by name (and by ordinal on Windows), nothing else exported, and
// unloading and loading again clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "NIVRA/libCmdApiPexaDll/cmpexa_api.h"
#include "support/cmdmsg_bytes.h"
#include "support/cmdtest_logs.h"
#include "support/cmdtest_ordered_logs.h"
#include "support/module_loader.h"
#include "support/pipe_recorder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ExportedSymbol;
using testing_support::LoadedModule;
using testing_support::PipeRecorder;

// One row drives both the lookup and the call. twoStrings picks the function pointer type in
// CallAt, so a wrong value would call the export through a signature it does not have; consolePipe
// picks which of the fixture's two recorders must see the message.
struct ExportName {
    const char* name;
    unsigned ordinal;
    const wchar_t* command;
    bool twoStrings;
    bool consolePipe;
};

// Ordinals follow the alphabetical order of the names.
const ExportName kExports[] = {
    {"cmpexaApi_purgeBlackList", 1, L"CMPEXAV2_PURGE_BLACK_LIST", false, false},
    {"cmpexaApi_putBlackList", 2, L"CMPEXAV2_PUT_BLACK_LIST", true, false},
    {"cmpexaApi_putTiBlackList", 3, L"CMPEXAV2_PUT_TI_BLACK_LIST", true, false},
    {"cmpexaApi_requestCertRenew", 4, L"CMDHOV2_XDR_RENEW_CERT", false, true},
};

// A failed load is reported with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The caller still gets null and has to assert on it before using the
// module.
std::unique_ptr<LoadedModule> LoadModule() {
    std::string error;
    auto module = LoadedModule::Load(testing_support::ModulePath(), &error);
    EXPECT_NE(module, nullptr) << testing_support::ModulePath() << ": " << error;
    return module;
}

// The two strings are fixed, since the tests compare the command name and not the arguments.
bool CallAt(void* function, const ExportName& e) {
    if (e.twoStrings) {
        return reinterpret_cast<cmpexaApi_twoStrings_fn>(function)("host", "list");
    }
    return reinterpret_cast<cmpexaApi_noArgs_fn>(function)();
}

// The command name in a received message.
std::wstring CommandOf(const std::string& bytes) {
    std::vector<std::string> elements;
    // Index 2 is the name because a message starts with version, control block and command name.
    // Bytes that do not split, or hold fewer than three elements, give an empty string, which
    // equals no command in kExports, so the comparison fails instead of reading past the vector.
    if (!testing_support::SplitElements(bytes, &elements) || elements.size() < 3) return L"";
    return testing_support::FromUtf16LeZ(elements[2]);
}

// Both recorders are members, so they are set up before a test body loads the module and calls
// into it. The tests check Ok() on each first, as a call with nothing listening would fail for the
// wrong reason.
class ModuleTest : public testing::Test {
  protected:
    PipeRecorder m_pexa{L"Global\\PexaModuleCommandManager"};
    PipeRecorder m_console{L"Corvane Quarle Command Handler Manager"};

    // Calls through function and checks the message that arrived.
    void ExpectCallSends(void* function, const ExportName& e) {
        ASSERT_NE(function, nullptr);
        PipeRecorder& server = e.consolePipe ? m_console : m_pexa;
        // Three of the four exports share m_pexa. Without this, the connection left by the
        // previous row would satisfy the wait at once, and Connections()[0] would hold the
        // previous command.
        server.Clear();
        ASSERT_TRUE(CallAt(function, e));
        ASSERT_TRUE(server.WaitForConnections(1, 10s));
        EXPECT_EQ(CommandOf(server.Connections()[0].Bytes()), e.command);
    }
};

TEST_F(ModuleTest, EachExportFoundByNameSendsItsCommand) {
    ASSERT_TRUE(m_pexa.Ok() && m_console.Ok());
    auto module = LoadModule();
    ASSERT_NE(module, nullptr);
    for (const ExportName& e : kExports) {
        SCOPED_TRACE(e.name);
        ExpectCallSends(module->FunctionByName(e.name), e);
    }
}

TEST_F(ModuleTest, EachExportFoundByOrdinalIsTheSameFunction) {
    ASSERT_TRUE(m_pexa.Ok() && m_console.Ok());
    auto module = LoadModule();
    ASSERT_NE(module, nullptr);
    // GTEST_SKIP returns from the test, so the ordinal lookups below are not reached where there
    // is nothing to look up.
    if (!module->HasOrdinals()) GTEST_SKIP() << "this platform's modules have no ordinals";
    for (const ExportName& e : kExports) {
        SCOPED_TRACE(e.name);
        void* byOrdinal = module->FunctionByOrdinal(e.ordinal);
        EXPECT_EQ(byOrdinal, module->FunctionByName(e.name));
        ExpectCallSends(byOrdinal, e);
    }
    // 5 is one past the highest ordinal in kExports, so a fifth export with the next number would
    // show up here.
    EXPECT_EQ(module->FunctionByOrdinal(5), nullptr);
}

TEST(ModuleFile, ExportsExactlyTheFourFunctions) {
    std::vector<ExportedSymbol> symbols;
    std::string error;
    ASSERT_TRUE(testing_support::ReadExportTable(testing_support::ModulePath(), &symbols, &error))
        << error;
    // kExports is already in name order, so sorting the table read from the file lets the two
    // vectors be compared whole: an extra, missing or renamed symbol all break equality.
    std::sort(symbols.begin(), symbols.end(),
              [](const ExportedSymbol& a, const ExportedSymbol& b) { return a.name < b.name; });
    auto module = LoadModule();
    ASSERT_NE(module, nullptr);
    std::vector<ExportedSymbol> expected;
    for (const ExportName& e : kExports) {
        // Where modules have no ordinals, the expected ordinal is 0 for all four.
        expected.push_back({e.name, module->HasOrdinals() ? e.ordinal : 0});
    }
    EXPECT_EQ(symbols, expected);
}

TEST(ModuleFile, UnloadingAfterUseAndLoadingAgainIsClean) {
    testing_support::ScopedLevelWordOpen levels;
    testing_support::OrderedLogCapture logs;
    ASSERT_TRUE(logs.Ok());
    // The module pointer lives inside the loop body, so each round ends by letting go of the
    // module before the next one loads it; state left behind by a round would show in the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The count of three below is per round; lines kept from an earlier round would add to it.
        logs.Clear();
        auto module = LoadModule();
        ASSERT_NE(module, nullptr);
        auto purge = reinterpret_cast<cmpexaApi_noArgs_fn>(
            module->FunctionByName("cmpexaApi_purgeBlackList"));
        ASSERT_NE(purge, nullptr);
        // No command manager: the call logs through the module's level map,
        // which the unload below then tears down.
        EXPECT_FALSE(purge());
        // The fence has to come before the count: the count is exact, so a line still on its way
        // would make it too low.
        ASSERT_TRUE(testing_support::FenceLogs(logs));
        EXPECT_EQ(testing_support::LinesFromSource(logs, L"cmpexa_CmdApiDll").size(), 3u);
    }
}

}  // namespace
