// One absolute point on the Env's steady clock by which an operation must be
// over. An exported call makes one at entry and hands it down by reference;
// every wait below it (the connect, the wait for a free instance, each
// piece's write, its log lines) asks it what is left and waits no longer, and
// a wait cut short (a signal, an alert) asks again instead of starting a new
// bound. A part of the call with a bound of its own (a log line, the no-
// progress rule of a write) takes Within(), the earlier of the two, so no
// part can outlast the call.
//
// A value type: copies name the same instant. Reads the clock through
// Env::Current().SteadyMs(), so a test's fake clock moves every deadline.
#pragma once

#include <cstdint>

namespace platform {

// The longest one exported call may take from its entry to its return,
// whatever its peers do (busy, silent, trickling, with signals arriving);
// Env::CallBoundMs() gives it, so tests can shorten it.
inline constexpr std::uint32_t kCallBoundMs = 60000;

class Deadline {
  public:
    // ms from now.
    static Deadline After(std::uint32_t ms);
    // Never passes; for the parts of a program that no call bounds.
    static Deadline Unbounded();

    // The earlier of this deadline and ms from now.
    Deadline Within(std::uint32_t ms) const;
    // The earlier of the two.
    Deadline Earlier(const Deadline& other) const;

    // Milliseconds left, at most kLongestWaitMs; 0 once passed.
    std::uint32_t RemainingMs() const;
    bool Expired() const { return RemainingMs() == 0; }

    // The instant, in the steady clock's milliseconds.
    std::uint64_t AtMs() const { return m_atMs; }

    // What RemainingMs() gives at most: below every system's "wait forever".
    static constexpr std::uint32_t kLongestWaitMs = 0x7FFFFFFF;

  private:
    explicit Deadline(std::uint64_t atMs) : m_atMs(atMs) {}
    std::uint64_t m_atMs;
};

}  // namespace platform
