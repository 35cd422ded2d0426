// The level map: the filter decision by level class and threshold, the real
// shared word read afresh on every check, and one object per process.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblogclient/logcl_CLogLevelMap.h"
#include "platform/handle.h"
#include "platform/level_word.h"
#include "support/level_section_probe.h"

namespace {

// Bit 16 switches the filter on; the low 16 bits hold the threshold as a signed number.
constexpr std::uint32_t kFilterOn = 0x00010000u;
// Bits 17 to 31, which must not change any decision.
constexpr std::uint32_t kUnusedBits = 0xFFFE0000u;

// The cast to 16 unsigned bits keeps a negative threshold from spilling into the upper half: 4
// gives 0x00010004 and -2 gives 0x0001FFFE, with bits 17 and up still clear.
std::uint32_t FilterAt(int threshold) {
    return kFilterOn | static_cast<std::uint16_t>(static_cast<std::int16_t>(threshold));
}

// Levels that must be decided alike. The name is the letter looked up in ThresholdRow::passing.
struct LevelClass {
    char name;
    std::vector<int> levels;
};

// Every small number and letter of each class, and a spread of the values that
// fall to D.
const LevelClass kClasses[] = {
    {'F', {0, 1, 2, 'F'}}, {'E', {3, 4, 'E'}},
    {'W', {5, 'W'}},       {'I', {6, 7, 'I'}},
    {'N', {'N'}},          {'D', {'D', 8, 20, 67, 71, 72, 74, 77, 79, 86, 88, 127, 128, 255}},
};

struct ThresholdRow {
    int threshold;
    const char* passing;  // the classes that pass
};

const ThresholdRow kThresholds[] = {
    {-32768, ""}, {-3, ""},      {-2, ""},       {-1, "N"},         {0, "N"},    {1, "N"},
    {2, "NF"},    {3, "NF"},     {4, "NFE"},     {5, "NFEW"},       {6, "NFEW"}, {7, "NFEWI"},
    {8, "NFEWI"}, {9, "NFEWID"}, {10, "NFEWID"}, {32767, "NFEWID"},
};

// Levels outside 0-255 belong to no class.
const int kOutsideLevels[] = {-1, -2, 256, 300, 0x100 + 'D', INT_MIN, INT_MAX};

// strchr also finds the terminating null, so name must be a real letter; '\0' would count as
// passing in every row.
bool Passes(const char* passing, char name) {
    return std::strchr(passing, name) != nullptr;
}

TEST(LevelFilter, EachClassAgainstEachThreshold) {
    for (const ThresholdRow& row : kThresholds) {
        // The same threshold is tried with the bits above the filter bit clear, all set, and with
        // just the highest or the lowest of them set. The expected result comes from the row
        // alone.
        for (const std::uint32_t unused : {0u, kUnusedBits, 0x80000000u, 0x00020000u}) {
            const std::uint32_t word = FilterAt(row.threshold) | unused;
            for (const LevelClass& c : kClasses) {
                for (int level : c.levels) {
                    EXPECT_EQ(CLogLevelMap::Passes(level, word), Passes(row.passing, c.name))
                        << "threshold " << row.threshold << " word 0x" << std::hex << word
                        << std::dec << " level " << level << " (class " << c.name << ")";
                }
            }
            // These pass even at thresholds that hold back every class. 0x100 + 'D' is 324, whose
            // low byte is 'D', so a check that cut the level to a byte would fail here.
            for (int level : kOutsideLevels) {
                EXPECT_TRUE(CLogLevelMap::Passes(level, word))
                    << "threshold " << row.threshold << " level " << level;
            }
        }
    }
}

TEST(LevelFilter, FilterOffPassesEverything) {
    // All sixteen threshold bits set reads as -1, but the filter is off.
    for (const std::uint32_t word : {0u, 0x0000FFFFu, 0x0000FFFEu, kUnusedBits, 0xFFFEFFFFu}) {
        // Spans all the levels from 0 to 255 and some neighbours on both sides.
        for (int level = -1; level <= 300; ++level) {
            EXPECT_TRUE(CLogLevelMap::Passes(level, word))
                << "word 0x" << std::hex << word << std::dec << " level " << level;
        }
    }
}

// The threshold is compared with the class, not with the number passed in: 'W' is 87 and 5 is far
// below it, yet both are held back at 4 and pass at 5.
TEST(LevelFilter, WarningByNumberAndByLetterAreHeldBackAlike) {
    EXPECT_FALSE(CLogLevelMap::Passes(5, FilterAt(4)));
    EXPECT_FALSE(CLogLevelMap::Passes('W', FilterAt(4)));
    EXPECT_TRUE(CLogLevelMap::Passes(5, FilterAt(5)));
    EXPECT_TRUE(CLogLevelMap::Passes('W', FilterAt(5)));
}

// Keeps the section alive (on Windows a section lasts as long as a handle to
// it) and puts the machine's word back afterwards.
class SavedLevelWord : public testing::Test {
  protected:
    // The section is opened before the word is read, and the old word is saved before a test
    // writes its own. If no word can be read, 0 is put back later, which means the filter is off.
    void SetUp() override {
        m_holder.Reset(platform::OpenOrCreateLevelSection());
        ASSERT_TRUE(m_holder.Valid());
        if (!platform::ReadLevelWord(&m_saved)) m_saved = 0;
    }
    // The word is shared with other processes, so a threshold left behind would go on filtering
    // their logs after the test.
    void TearDown() override { platform::WriteLevelWord(m_saved); }

    platform::UniqueHandle m_holder;
    std::uint32_t m_saved = 0;
};

using LevelSection = SavedLevelWord;

TEST_F(LevelSection, WrittenWordAppliesToTheVeryNextCheck) {
    // One reference is kept through all the steps, so a decision or word remembered from an
    // earlier step would show up as a wrong result.
    const CLogLevelMap& map = CLogLevelMap::Instance();
    struct Step {
        std::uint32_t word;
        int level;
        bool passes;
    };
    const Step steps[] = {
        {FilterAt(4), 'W', false},
        {FilterAt(4), 'E', true},
        {FilterAt(9), 'D', true},
        {FilterAt(8), 'D', false},
        {0, 'D', true},
        {FilterAt(-2), 'N', false},
        {FilterAt(-2), 300, true},
        {FilterAt(-2), -1, true},
        {FilterAt(-1), 'N', true},
        {FilterAt(-1), 'F', false},
        {0x0000FFFFu, 'D', true},
        {kUnusedBits | FilterAt(4), 'W', false},
        {kUnusedBits | FilterAt(4), 'F', true},
        {kUnusedBits, 'D', true},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(platform::WriteLevelWord(step.word));
        EXPECT_EQ(map.IsEnabled(step.level), step.passes)
            << "word 0x" << std::hex << step.word << std::dec << " level " << step.level;
        // The check inline at each call site reads the same word.
        EXPECT_EQ(CLogLevelMap::MayPass(step.level), step.passes)
            << "word 0x" << std::hex << step.word << std::dec << " level " << step.level;
    }
}

TEST_F(LevelSection, ChecksAgreeWithTheDecisionForEveryLevel) {
    const CLogLevelMap& map = CLogLevelMap::Instance();
    // The word is read back first, so a failed write is not mistaken for a wrong decision. Then
    // both checks that read the shared word are compared with Passes, which gets the same word as
    // an argument.
    for (const std::uint32_t word : {FilterAt(-2), FilterAt(4), FilterAt(7), 0u}) {
        ASSERT_TRUE(platform::WriteLevelWord(word));
        std::uint32_t read = 0;
        ASSERT_TRUE(platform::ReadLevelWord(&read));
        EXPECT_EQ(read, word);
        for (int level = -2; level <= 300; ++level) {
            EXPECT_EQ(map.IsEnabled(level), CLogLevelMap::Passes(level, word))
                << "word 0x" << std::hex << word << std::dec << " level " << level;
            EXPECT_EQ(CLogLevelMap::MayPass(level), CLogLevelMap::Passes(level, word))
                << "word 0x" << std::hex << word << std::dec << " level " << level;
        }
    }
}

TEST_F(LevelSection, SectionIsCreatedWithTheAgreedAccess) {
    CLogLevelMap::Instance();
    EXPECT_EQ(testing_support::LevelSectionAccessProblems(), "");
}

// A fresh process for each of these (the child runs the test from its start):
// the first Instance() call must happen inside the child.
class LevelMapDeathTest : public SavedLevelWord {
  protected:
    void SetUp() override {
        // In this style the child starts the test program anew instead of going on from a fork, so
        // it does not inherit a map the parent has already made.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SavedLevelWord::SetUp();
    }
};

// Runs in the child; the result becomes its exit status: 0 when all threads agree, 1 for differing
// objects, 2 when 'D' got through. The caller must have set a threshold that holds back 'D'.
int RaceFirstCalls() {
    constexpr int kThreads = 16;
    // Lets the threads go once all 16 have arrived, so that their first Instance() calls overlap
    // as much as possible.
    std::latch start(kThreads);
    std::vector<const CLogLevelMap*> seen(kThreads, nullptr);
    // Ints rather than bools, because vector<bool> packs several elements into one word and
    // threads writing neighbouring ones would race. The -1 stands for a thread that never stored a
    // result.
    std::vector<int> debugPassed(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const CLogLevelMap& map = CLogLevelMap::Instance();
            seen[i] = &map;
            debugPassed[i] = map.IsEnabled('D') ? 1 : 0;
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        if (seen[i] != seen[0]) {
            std::fprintf(stderr, "thread %d saw another object\n", i);
            return 1;
        }
        // Every racer gets a set-up object: its view reads the filtering word.
        if (debugPassed[i] != 0) {
            std::fprintf(stderr, "thread %d let 'D' through\n", i);
            return 2;
        }
    }
    return 0;
}

TEST_F(LevelMapDeathTest, RacingFirstCallsShareOneSetUpObject) {
    ASSERT_TRUE(platform::WriteLevelWord(FilterAt(8)));
    // _Exit turns the returned code into the exit status at once, without running TearDown or
    // static destructors in the child.
    EXPECT_EXIT(std::_Exit(RaceFirstCalls()), testing::ExitedWithCode(0), "");
}

TEST_F(LevelMapDeathTest, WordWrittenByAnotherProcessAppliesToTheNextCheck) {
    // The parent's map exists and has let 'D' through before the other process writes, so the
    // checks at the end show that an existing view sees the change.
    const CLogLevelMap& map = CLogLevelMap::Instance();
    ASSERT_TRUE(platform::WriteLevelWord(0));
    ASSERT_TRUE(map.IsEnabled('D'));
    // The child repeats the lines above, then writes threshold 4 and leaves through _Exit. That
    // skips its TearDown, which would otherwise put the old word back before the parent looks.
    EXPECT_EXIT(std::_Exit(platform::WriteLevelWord(FilterAt(4)) ? 0 : 1),
                testing::ExitedWithCode(0), "");
    EXPECT_FALSE(map.IsEnabled('D'));
    EXPECT_FALSE(map.IsEnabled('W'));
    EXPECT_TRUE(map.IsEnabled('E'));
}

int ChecksWithoutSection() {
    // Has to come before the first Instance() call, which is where the process would get its view
    // of the section.
    testing_support::DenyLevelSection();
    const CLogLevelMap& map = CLogLevelMap::Instance();
    for (int level = -1; level <= 300; ++level) {
        if (!map.IsEnabled(level)) {
            std::fprintf(stderr, "level %d held back without a view\n", level);
            return 1;
        }
    }
    return 0;
}

TEST_F(LevelMapDeathTest, ProcessThatCannotReachTheSectionFiltersNothing) {
    if (!testing_support::CanDenyLevelSection()) {
        GTEST_SKIP() << "no way here to keep a process from the section";
    }
    // The word holds everything back for a process that has the view.
    ASSERT_TRUE(platform::WriteLevelWord(FilterAt(-2)));
    // At threshold -2 a process with a view would hold back 0 to 255, so the child's loop over -1
    // to 300 tells a missing view from a working filter.
    EXPECT_EXIT(std::_Exit(ChecksWithoutSection()), testing::ExitedWithCode(0), "");
}

}  // namespace
