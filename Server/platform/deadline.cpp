/*
 * Turns a bound in milliseconds into an absolute instant on the Env's clock, which each query of
 * the time left reads again.
 */
#include "platform/deadline.h"

#include <limits>

#include "platform/env.h"

namespace platform {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

std::uint64_t NowMs() {
    return Env::Current().SteadyMs();
}

// Stops at kNever instead of wrapping: 5 below the maximum plus 10 would wrap to 4, long past.
std::uint64_t AddSaturated(std::uint64_t at, std::uint32_t ms) {
    return at > kNever - ms ? kNever : at + ms;
}

}  // namespace

Deadline Deadline::After(std::uint32_t ms) {
    return Deadline(AddSaturated(NowMs(), ms));
}

Deadline Deadline::Unbounded() {
    return Deadline(kNever);
}

Deadline Deadline::Within(std::uint32_t ms) const {
    return Earlier(After(ms));
}

Deadline Deadline::Earlier(const Deadline& other) const {
    return Deadline(m_atMs < other.m_atMs ? m_atMs : other.m_atMs);
}

std::uint32_t Deadline::RemainingMs() const {
    const std::uint64_t now = NowMs();
    // Must precede the unsigned subtraction, which would wrap for a passed deadline.
    if (now >= m_atMs) return 0;
    const std::uint64_t left = m_atMs - now;
    return left < kLongestWaitMs ? static_cast<std::uint32_t>(left) : kLongestWaitMs;
}

}  // namespace platform
