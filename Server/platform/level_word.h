// The machine-wide level word: one 32-bit word in the shared section
// "Global\log_level_map_file" (POSIX: shared memory "/log_level_map_file",
// 4 bytes, created zero-filled with mode 0644 when absent).
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// Opens the section for reading, or creates it zero-filled when it does not
// exist (Windows: paging-file backed, 4 bytes, PAGE_READWRITE, readable by
// everyone and writable by the local system account and the administrators,
// inheritable handle). kNoHandle with LastError() set when neither works.
// Never waits on what another program put at the name. POSIX: the object is
// opened without following a link and without blocking, and used only when
// the opened descriptor is a regular object of at least 4 bytes, owned by
// root or by this process's effective user, not writable by group or others
// (so no one else can truncate it under a view); anything else counts as no
// section. The same rule holds for every function below.
Handle OpenOrCreateLevelSection();

// Maps a read-only view of the section's 4 bytes. Null on failure.
const std::uint32_t* MapLevelWordView(Handle section);

// Releases a view from MapLevelWordView. Null is ignored.
void UnmapLevelWordView(const std::uint32_t* view);

// For the log server: writes word into the section, creating it zero-filled
// first when absent. False with LastError() set when it cannot.
bool WriteLevelWord(std::uint32_t word);

// For the log server and tests: reads the word; false when there is no section.
bool ReadLevelWord(std::uint32_t* word);

}  // namespace platform
