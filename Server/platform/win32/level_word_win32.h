// The security descriptor given to the level section when this process creates
// it, built apart from the creation so that it can be inspected entry by entry.
#pragma once

#include <windows.h>

namespace platform::win32 {

// Read access to the section, and read and write access.
inline constexpr DWORD kLevelSectionRead = STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ;
inline constexpr DWORD kLevelSectionReadWrite = kLevelSectionRead | SECTION_MAP_WRITE;

// A descriptor and the storage its access list and identifiers live in:
// neither may be copied or moved once built.
struct LevelSectionSecurity {
    LevelSectionSecurity() = default;
    LevelSectionSecurity(const LevelSectionSecurity&) = delete;
    LevelSectionSecurity& operator=(const LevelSectionSecurity&) = delete;

    SECURITY_DESCRIPTOR descriptor{};
    alignas(8) unsigned char aclStorage[512]{};
    PACL Acl() { return reinterpret_cast<PACL>(aclStorage); }
};

// Fills security with an absolute descriptor whose discretionary list holds,
// in order: Everyone (S-1-1-0) kLevelSectionRead, the local system account
// (S-1-5-18) and the administrators group (S-1-5-32-544) kLevelSectionReadWrite.
// False with the last error set.
bool BuildLevelSectionSecurity(LevelSectionSecurity& security);

// True when region (what VirtualQuery reports for address) lets bytes bytes
// from address be read (and written, with forWrite): committed memory with
// such a protection and no guard or no-access bit. A section that its creator
// made with SEC_RESERVE and never committed maps to reserved pages, which
// fault on the first access.
bool IsUsableRegion(const MEMORY_BASIC_INFORMATION& region, const void* address, SIZE_T bytes,
                    bool forWrite);

// Maps bytes of section with access (MapViewOfFile) and keeps the view only
// when VirtualQuery says IsUsableRegion; null otherwise (nothing stays mapped).
void* MapUsableView(HANDLE section, DWORD access, SIZE_T bytes);

}  // namespace platform::win32
