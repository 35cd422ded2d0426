// The module over a host's life on Windows: load and unload cycles leave no
// handle or thread behind, and a level section of the wrong kind (reserved,
// never committed) counts as no section instead of faulting the host.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "NIVRA/libCmdApiPexaDll/cmpexa_api.h"
#include "liblogclient/logcl_CLogLevelMap.h"
#include "platform/utf16.h"
#include "platform/win32/level_word_win32.h"
#include "support/module_loader.h"

namespace {

// The process's open handles: GetProcessHandleCount where the system keeps
// the count (Wine reports 0), otherwise every handle value probed in turn.
DWORD HandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
    constexpr std::uintptr_t kHighestProbed = 4 * 65536;
    for (std::uintptr_t value = 4; value <= kHighestProbed; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

DWORD ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    DWORD count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// Loads the module, makes one call (no command manager: it fails, after its
// log lines went through the level map), unloads it.
bool OneCycle() {
    const std::wstring path = platform::FromUtf8(testing_support::ModulePath());
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) return false;
    auto purge = reinterpret_cast<cmpexaApi_noArgs_fn>(
        reinterpret_cast<void*>(GetProcAddress(module, "cmpexaApi_purgeBlackList")));
    const bool called = purge != nullptr && !purge();
    return FreeLibrary(module) != FALSE && called;
}

TEST(ModuleLifecycle, LoadCallUnloadCyclesLeaveNoHandleOrThread) {
    constexpr int kWarmUp = 5;
    constexpr int kCycles = 500;
    // A few handles may come and go with the system's own caches; growth
    // with the cycles is what must not be.
    constexpr DWORD kSlack = 8;
    for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(OneCycle());
    const DWORD handlesBefore = HandleCount();
    const DWORD threadsBefore = ThreadCount();
    ASSERT_NE(handlesBefore, 0u);
    ASSERT_NE(threadsBefore, 0u);
    for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(OneCycle()) << "cycle " << i;
    EXPECT_LE(HandleCount(), handlesBefore + kSlack) << "handles before: " << handlesBefore;
    EXPECT_LE(ThreadCount(), threadsBefore + kSlack) << "threads before: " << threadsBefore;
}

// What VirtualQuery may report for the level word's view, and whether the
// word may then be read (or written).
TEST(LevelSectionView, UsableOnlyWhenCommittedWithTheRightProtection) {
    alignas(4096) static unsigned char page[4096];
    struct Row {
        const char* why;
        DWORD state;
        DWORD protect;
        SIZE_T regionSize;
        SIZE_T offset;
        bool read;
        bool write;
    };
    const Row rows[] = {
        {"committed read-only", MEM_COMMIT, PAGE_READONLY, 4096, 0, true, false},
        {"committed read-write", MEM_COMMIT, PAGE_READWRITE, 4096, 0, true, true},
        {"committed copy-on-write", MEM_COMMIT, PAGE_WRITECOPY, 4096, 0, true, true},
        {"reserved, never committed", MEM_RESERVE, 0, 4096, 0, false, false},
        {"reserved with a protection", MEM_RESERVE, PAGE_READWRITE, 4096, 0, false, false},
        {"free", MEM_FREE, PAGE_NOACCESS, 4096, 0, false, false},
        {"no access", MEM_COMMIT, PAGE_NOACCESS, 4096, 0, false, false},
        {"guard page", MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD, 4096, 0, false, false},
        {"region ends inside the word", MEM_COMMIT, PAGE_READWRITE, 4096, 4094, false, false},
        {"word at the region's end", MEM_COMMIT, PAGE_READWRITE, 4096, 4092, true, true},
    };
    for (const Row& row : rows) {
        MEMORY_BASIC_INFORMATION region{};
        region.BaseAddress = page;
        region.State = row.state;
        region.Protect = row.protect;
        region.RegionSize = row.regionSize;
        const void* at = page + row.offset;
        EXPECT_EQ(platform::win32::IsUsableRegion(region, at, 4, false), row.read) << row.why;
        EXPECT_EQ(platform::win32::IsUsableRegion(region, at, 4, true), row.write) << row.why;
    }
}

// In a fresh process: another program made the section first with
// SEC_RESERVE and never committed it.
int ReservedSectionFiltersNothing() {
    HANDLE reserved =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, 4,
                           L"Global\\log_level_map_file");
    if (reserved == nullptr) return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return 2;
    const CLogLevelMap& map = CLogLevelMap::Instance();
    for (int level = -1; level <= 300; ++level) {
        if (!map.IsEnabled(level) || !CLogLevelMap::MayPass(level)) {
            std::fprintf(stderr, "level %d held back\n", level);
            return 3;
        }
    }
    // Where the system reports the pages as reserved, no view is kept at all.
    MEMORY_BASIC_INFORMATION region{};
    void* probe = MapViewOfFile(reserved, FILE_MAP_READ, 0, 0, 4);
    const bool committed = probe != nullptr && VirtualQuery(probe, &region, sizeof(region)) != 0 &&
                           region.State == MEM_COMMIT;
    if (probe != nullptr) UnmapViewOfFile(probe);
    if (!committed && map.m_view != nullptr) return 4;
    CloseHandle(reserved);
    return 0;
}

TEST(LevelSectionView, ReservedSectionActsAsNoSection) {
    EXPECT_EXIT(std::_Exit(ReservedSectionFiltersNothing()), testing::ExitedWithCode(0), "");
}

}  // namespace
