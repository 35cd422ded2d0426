#include "logcl_CLogLevelMap.h"

#include <memory>
#include <type_traits>

#include "platform/level_word.h"
#include "platform/publish_once.h"

namespace logcl::detail {
namespace {

// What the inline check reads when there is no view: filter off.
alignas(std::uint32_t) constinit std::uint32_t g_passAllWord = 0;

}  // namespace

constinit std::atomic<const std::uint32_t*> g_filterWord{&g_passAllWord};

static_assert(kRanks['D'] == kRankDebug && kRanks[8] == kRankDebug && kRanks[255] == kRankDebug);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::required_alignment == sizeof(std::uint32_t));
static_assert(std::atomic<const std::uint32_t*>::is_always_lock_free);

}  // namespace logcl::detail

namespace {

// Set once the one object is gone; a log call then passes without it.
constinit std::atomic<bool> g_tornDown{false};

// The one object; never destroyed at exit.
constinit platform::PublishedOnce<CLogLevelMap> g_map;
static_assert(std::is_trivially_destructible_v<platform::PublishedOnce<CLogLevelMap>>);

}  // namespace

CLogLevelMap& CLogLevelMap::Instance() {
    if (CLogLevelMap* map = g_map.Get()) [[likely]]
        return *map;
    // The object is handed over to g_map, which keeps it for the process.
    CLogLevelMap* map = g_map.Publish(std::unique_ptr<CLogLevelMap>(new CLogLevelMap()));
    // Every racer stores the winner's view, so the word is the same whoever is last.
    if (map->m_view != nullptr) {
        logcl::detail::g_filterWord.store(map->m_view, std::memory_order_release);
    }
    return *map;
}

CLogLevelMap::CLogLevelMap() {
    m_mapping = platform::OpenOrCreateLevelSection();
    if (m_mapping != platform::kNoHandle) m_view = platform::MapLevelWordView(m_mapping);
}

CLogLevelMap::~CLogLevelMap() {
    m_lock.LockExclusive();
    if (m_view != nullptr) {
        const std::uint32_t* view = m_view;
        std::atomic_ref<const std::uint32_t*>(m_view).store(nullptr, std::memory_order_relaxed);
        platform::UnmapLevelWordView(view);
    }
    if (m_mapping != platform::kNoHandle) {
        platform::CloseHandle(m_mapping);
        m_mapping = platform::kNoHandle;
    }
    m_lock.UnlockExclusive();
}

void logcl::TearDownLevelMapAtUnload() {
    g_tornDown.store(true, std::memory_order_release);
    // Inline checks stop reading the view before it goes.
    logcl::detail::g_filterWord.store(&logcl::detail::g_passAllWord, std::memory_order_release);
    g_map.Take();
}
bool CLogLevelMap::IsEnabled(int level) const {
    if (logcl::detail::OutsideClasses(level)) return true;
    const std::uint32_t* view =
        std::atomic_ref<const std::uint32_t*>(const_cast<const std::uint32_t*&>(m_view))
            .load(std::memory_order_relaxed);
    if (view == nullptr) return true;
    // The log server stores the word whole; a relaxed load sees it before or after.
    const std::uint32_t word = std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(*view))
                                   .load(std::memory_order_relaxed);
    return Passes(level, word);
}

bool CLogLevelMap::MayPassOutOfLine(int level) {
    if (g_tornDown.load(std::memory_order_acquire)) return true;
    return Instance().IsEnabled(level);
}
