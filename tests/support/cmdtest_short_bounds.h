// For tests of the call's bounds on real pipes: an Env with the call's bound
// and the stall limit shortened, so that a hostile peer ends a call in about a
// second, and the seconds since a moment for the generous limits on a hang.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/env.h"
#include "platform/named_pipe.h"

namespace testing_support {

class ShortBoundsEnv : public platform::EnvWrapper {
  public:
    explicit ShortBoundsEnv(std::uint32_t callMs,
                            std::uint32_t stallMs = platform::kPipeWriteStallLimitMs)
        : EnvWrapper(platform::Env::System()), m_callMs(callMs), m_stallMs(stallMs) {}
    std::uint32_t CallBoundMs() override { return m_callMs; }
    std::uint32_t PipeWriteStallLimitMs() override { return m_stallMs; }

  private:
    std::uint32_t m_callMs;
    std::uint32_t m_stallMs;
};

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace testing_support
