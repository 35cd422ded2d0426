// The process's view of the machine-wide level word.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "logcl_levels.h"
#include "platform/handle.h"
#include "platform/slim_lock.h"

namespace logcl::detail {

inline constexpr std::uint32_t kFilterOnBit = 0x00010000u;
inline constexpr std::uint32_t kThresholdBits = 0x0000FFFFu;

// Rank of the level class of each level from 0 to 255.
inline constexpr LevelRank kRankNotice = LevelRank::kNotice;
inline constexpr LevelRank kRankFatal = LevelRank::kFatal;
inline constexpr LevelRank kRankError = LevelRank::kError;
inline constexpr LevelRank kRankWarning = LevelRank::kWarning;
inline constexpr LevelRank kRankInfo = LevelRank::kInfo;
inline constexpr LevelRank kRankDebug = LevelRank::kDebug;

inline constexpr std::array<LevelRank, 256> kRanks = [] {
    std::array<LevelRank, 256> ranks{};
    ranks.fill(kRankDebug);
    for (int level : {0, 1, 2, LevelValue(LevelLetter::kFatal)}) ranks[level] = kRankFatal;
    for (int level : {3, 4, LevelValue(LevelLetter::kError)}) ranks[level] = kRankError;
    for (int level : {5, LevelValue(LevelLetter::kWarning)}) ranks[level] = kRankWarning;
    for (int level : {6, 7, LevelValue(LevelLetter::kInfo)}) ranks[level] = kRankInfo;
    ranks[LevelValue(LevelLetter::kNotice)] = kRankNotice;
    return ranks;
}();

// Levels below 0 or above 255 belong to no class and are never held back.
constexpr bool OutsideClasses(int level) {
    return (static_cast<unsigned>(level) & ~0xFFu) != 0;
}

// The word every log call checks first, published once: the mapped level word
// while the map is set up with a view; otherwise (before the first log call,
// without a section, after teardown) a process-local word of zero, which lets
// every level through to the out-of-line check. Never null. Published with
// release and loaded with acquire, so that a reader sees the mapping that the
// publisher made (on x86-64 the acquire load is the same plain load as a
// relaxed one); the word itself is read relaxed.
extern std::atomic<const std::uint32_t*> g_filterWord;

}  // namespace logcl::detail

class CLogLevelMap {
  public:
    // The one object of the process, set up by the first call. Racing first
    // calls each set one up without a lock and the first to be published is
    // the one every call gets; the others are taken down again at once. Never
    // destroyed while the process runs or exits (log calls may come from
    // other threads or atexit handlers until the very end); only a Windows
    // FreeLibrary tears it down (TearDownLevelMapAtUnload).
    static CLogLevelMap& Instance();

    // True when level passes the filter. No lock and no system call: one
    // aligned 32-bit load of the shared word and a table lookup.
    bool IsEnabled(int level) const;
    bool IsEnabled(LevelLetter level) const { return IsEnabled(LevelValue(level)); }

    // Pure filter decision for a given word (what IsEnabled applies).
    static constexpr bool Passes(int level, std::uint32_t word) {
        using namespace logcl::detail;
        if (OutsideClasses(level)) return true;
        if ((word & kFilterOnBit) == 0) return true;
        const auto threshold = static_cast<std::int16_t>(word & kThresholdBits);
        return RankValue(kRanks[static_cast<std::size_t>(level)]) <= threshold;
    }

    // The check in front of every log call, inline at the call site: false
    // only when the published word holds level back. No setup, no lock, no
    // system call; a call it lets through is checked again by IsEnabled
    // (through MayPassOutOfLine) before anything is formatted.
    static bool MayPass(int level) {
        if (logcl::detail::OutsideClasses(level)) return true;
        const std::uint32_t* word = logcl::detail::g_filterWord.load(std::memory_order_acquire);
        // The log server stores the word whole; a relaxed load sees it before or after.
        return Passes(level, std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(*word))
                                 .load(std::memory_order_relaxed));
    }

    // The full check: sets the map up on the first call of the process, then
    // IsEnabled; after teardown every level passes, as without a view.
    static bool MayPassOutOfLine(int level);

    CLogLevelMap(const CLogLevelMap&) = delete;
    CLogLevelMap& operator=(const CLogLevelMap&) = delete;
    // Takes the view and the section down (the teardown); only through
    // TearDownLevelMapAtUnload or for a set-up that lost the race.
    ~CLogLevelMap();

    platform::SlimLock m_lock;
    platform::Handle m_mapping = platform::kNoHandle;
    const std::uint32_t* m_view = nullptr;

  private:
    CLogLevelMap();
};

namespace logcl {
// The teardown at the module's unload (Windows FreeLibrary, from the entry
// point): the one object lets go of its view and section, and every later
// check passes as without a view. Never at process exit. No log call may run
// meanwhile.
void TearDownLevelMapAtUnload();
}  // namespace logcl
