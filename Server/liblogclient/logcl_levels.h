// The three kinds of number around a log line's level, each its own type so
// that none is taken for another: the letter of a level class ('F', 'E', 'W',
// 'I', 'N', 'D', as character codes), one of the small numbers that also fall
// into the classes (0 to 7), and the rank the filter compares with the
// threshold of the level word. A log call carries a letter or a number; the
// wire carries either as the int it is.
#pragma once

#include <cstdint>

enum class LevelLetter : int {
    kFatal = 'F',
    kError = 'E',
    kWarning = 'W',
    kInfo = 'I',
    kNotice = 'N',
    kDebug = 'D',
};

// The numbers this library's callers use; any value from 0 to 7 is one.
enum class LevelNumber : int {
    kFatal = 2,
    kWarning = 5,
};

// A level class's rank: a level passes when its rank is at most the threshold.
enum class LevelRank : std::int16_t {
    kNotice = -1,
    kFatal = 2,
    kError = 4,
    kWarning = 5,
    kInfo = 7,
    kDebug = 9,
};

// The level as a log call and the wire take it.
constexpr int LevelValue(LevelLetter letter) {
    return static_cast<int>(letter);
}
constexpr int LevelValue(LevelNumber number) {
    return static_cast<int>(number);
}

// The rank as the threshold of the level word is compared with it.
constexpr std::int16_t RankValue(LevelRank rank) {
    return static_cast<std::int16_t>(rank);
}

// A log call's level, whichever kind it was written as (an int too, as the
// log call has always taken): the value it carries on the wire.
class LogLevel {
  public:
    constexpr LogLevel(int value) : m_value(value) {}
    constexpr LogLevel(LevelLetter letter) : m_value(LevelValue(letter)) {}
    constexpr LogLevel(LevelNumber number) : m_value(LevelValue(number)) {}
    constexpr int Value() const { return m_value; }

  private:
    int m_value;
};
