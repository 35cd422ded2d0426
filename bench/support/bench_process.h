// What the benchmarks share besides the raw peers: the level word for one
// run, an Env that asks the system for nothing, a private folder, and the
// process's resident memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace bench {

// Filter on, threshold -2: no level from 0 to 255 passes.
inline constexpr std::uint32_t kHoldEverything = 0x0001FFFEu;
// Filter off: every level passes.
inline constexpr std::uint32_t kPassEverything = 0u;

// Sets the machine's level word for a scope and puts it back afterwards.
class LevelWordFor {
  public:
    explicit LevelWordFor(std::uint32_t word);
    ~LevelWordFor();
    LevelWordFor(const LevelWordFor&) = delete;
    LevelWordFor& operator=(const LevelWordFor&) = delete;
    bool Ok() const { return m_ok; }

  private:
    bool m_had = false;
    bool m_ok = false;
    std::uint32_t m_previous = 0;
};

// Fixed ids, tick count and time: the message's own work without the system
// calls that fetch them.
class NoSystemCallEnv : public platform::EnvWrapper {
  public:
    NoSystemCallEnv() : EnvWrapper(platform::Env::System()) {}
    std::uint32_t TickCount() override { return 123456789u; }
    std::uint32_t ProcessId() override { return 4660u; }
    std::uint32_t ThreadId() override { return 291u; }
    std::int64_t TimeSeconds() override { return 1700000000; }
};

// A folder of its own under $TMPDIR (or /tmp), removed with everything in it.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& tag);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return m_path; }
    // Removes every file in the folder, keeps the folder.
    void Empty() const;

  private:
    std::string m_path;
};

// Resident memory of this process (VmRSS) and its high-water mark (VmHWM),
// in bytes; ResetPeakRss sets the mark back to the current size. 0 when the
// system does not tell.
std::uint64_t CurrentRssBytes();
std::uint64_t PeakRssBytes();
bool ResetPeakRss();

inline constexpr double kMiB = 1024.0 * 1024.0;

// CMPEXA_BENCH_QUICK set (and not "0"): a smoke run with tiny sizes, whose
// figures only show that every benchmark still runs.
bool QuickRun();
// full, or quick in a quick run.
std::size_t Scaled(std::size_t full, std::size_t quick);

}  // namespace bench
