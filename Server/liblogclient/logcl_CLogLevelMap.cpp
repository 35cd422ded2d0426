#include "logcl_CLogLevelMap.h"

#include <array>
#include <atomic>

#include "platform/level_word.h"

namespace {

constexpr std::uint32_t kFilterOnBit = 0x00010000u;
constexpr std::uint32_t kThresholdBits = 0x0000FFFFu;

// Rank of the level class of each level from 0 to 255: a level passes when its
// rank is at most the threshold.
constexpr std::int16_t kRankNotice = -1;
constexpr std::int16_t kRankFatal = 2;
constexpr std::int16_t kRankError = 4;
constexpr std::int16_t kRankWarning = 5;
constexpr std::int16_t kRankInfo = 7;
constexpr std::int16_t kRankDebug = 9;

constexpr std::array<std::int16_t, 256> kRanks = [] {
    std::array<std::int16_t, 256> ranks{};
    ranks.fill(kRankDebug);
    for (int level : {0, 1, 2, static_cast<int>('F')}) ranks[level] = kRankFatal;
    for (int level : {3, 4, static_cast<int>('E')}) ranks[level] = kRankError;
    for (int level : {5, static_cast<int>('W')}) ranks[level] = kRankWarning;
    for (int level : {6, 7, static_cast<int>('I')}) ranks[level] = kRankInfo;
    ranks['N'] = kRankNotice;
    return ranks;
}();

static_assert(kRanks['D'] == kRankDebug && kRanks[8] == kRankDebug && kRanks[255] == kRankDebug);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::required_alignment == sizeof(std::uint32_t));

// Levels below 0 or above 255 belong to no class and are never held back.
constexpr bool OutsideClasses(int level) {
    return (static_cast<unsigned>(level) & ~0xFFu) != 0;
}

}  // namespace

CLogLevelMap& CLogLevelMap::Instance() {
    // Built once even when first calls race; destroyed when the module unloads.
    static CLogLevelMap s_map;
    return s_map;
}

CLogLevelMap::CLogLevelMap() {
    m_hMapping = platform::OpenOrCreateLevelSection();
    if (m_hMapping != platform::kNoHandle) m_pView = platform::MapLevelWordView(m_hMapping);
}

CLogLevelMap::~CLogLevelMap() {
    m_lock.LockExclusive();
    if (m_pView != nullptr) {
        const std::uint32_t* view = m_pView;
        std::atomic_ref<const std::uint32_t*>(m_pView).store(nullptr, std::memory_order_relaxed);
        platform::UnmapLevelWordView(view);
    }
    if (m_hMapping != platform::kNoHandle) {
        platform::CloseHandle(m_hMapping);
        m_hMapping = platform::kNoHandle;
    }
    m_lock.UnlockExclusive();
}

bool CLogLevelMap::Passes(int level, std::uint32_t word) {
    if (OutsideClasses(level)) return true;
    if ((word & kFilterOnBit) == 0) return true;
    const auto threshold = static_cast<std::int16_t>(word & kThresholdBits);
    return kRanks[static_cast<std::size_t>(level)] <= threshold;
}

bool CLogLevelMap::IsEnabled(int level) const {
    if (OutsideClasses(level)) return true;
    const std::uint32_t* view =
        std::atomic_ref<const std::uint32_t*>(const_cast<const std::uint32_t*&>(m_pView))
            .load(std::memory_order_relaxed);
    if (view == nullptr) return true;
    // The log server stores the word whole; a relaxed load sees it before or after.
    const std::uint32_t word = std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(*view))
                                   .load(std::memory_order_relaxed);
    return Passes(level, word);
}
