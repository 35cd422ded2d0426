// The level word in the paging-file backed section "Global\log_level_map_file".
#include "platform/win32/level_word_win32.h"

#include <atomic>
#include <cstdint>

#include "platform/level_word.h"

namespace platform {
namespace win32 {
namespace {

constexpr const wchar_t* kSectionName = L"Global\\log_level_map_file";
constexpr DWORD kWordSize = sizeof(std::uint32_t);

struct AccessRow {
    WELL_KNOWN_SID_TYPE sid;
    DWORD mask;
};

constexpr AccessRow kSectionAccess[] = {
    {WinWorldSid, kLevelSectionRead},
    {WinLocalSystemSid, kLevelSectionReadWrite},
    {WinBuiltinAdministratorsSid, kLevelSectionReadWrite},
};

bool AddRow(PACL acl, const AccessRow& row) {
    alignas(8) unsigned char sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof(sid);
    return CreateWellKnownSid(row.sid, nullptr, sid, &size) &&
           AddAccessAllowedAce(acl, ACL_REVISION, row.mask, sid);
}

// Opens the section with openAccess, or creates it (zero-filled by the system).
// Neither call waits on anything another process does, and a section's access
// list already keeps other users from changing it.
HANDLE OpenOrCreate(DWORD openAccess, BOOL inheritable) {
    HANDLE h = OpenFileMappingW(openAccess, inheritable, kSectionName);
    if (h != nullptr) return h;
    LevelSectionSecurity security;
    if (!BuildLevelSectionSecurity(security)) return nullptr;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = &security.descriptor;
    attributes.bInheritHandle = inheritable;
    // Opens the existing section instead when another process won the race.
    return CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, kWordSize,
                              kSectionName);
}

// Owns a view; unmaps it on every path.
class View {
  public:
    View(HANDLE section, DWORD access) : m_p(MapViewOfFile(section, access, 0, 0, kWordSize)) {}
    ~View() {
        if (m_p != nullptr) UnmapViewOfFile(m_p);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    std::uint32_t* Word() const { return static_cast<std::uint32_t*>(m_p); }

  private:
    void* m_p;
};

}  // namespace

bool BuildLevelSectionSecurity(LevelSectionSecurity& security) {
    if (!InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !InitializeAcl(security.Acl(), sizeof(security.aclStorage), ACL_REVISION)) {
        return false;
    }
    for (const AccessRow& row : kSectionAccess) {
        if (!AddRow(security.Acl(), row)) return false;
    }
    return SetSecurityDescriptorDacl(&security.descriptor, TRUE, security.Acl(), FALSE) != FALSE;
}

}  // namespace win32

Handle OpenOrCreateLevelSection() {
    HANDLE h = win32::OpenOrCreate(FILE_MAP_READ, TRUE);
    return h != nullptr ? reinterpret_cast<Handle>(h) : kNoHandle;
}

const std::uint32_t* MapLevelWordView(Handle section) {
    if (section == kNoHandle) return nullptr;
    return static_cast<const std::uint32_t*>(
        MapViewOfFile(reinterpret_cast<HANDLE>(section), FILE_MAP_READ, 0, 0, win32::kWordSize));
}

void UnmapLevelWordView(const std::uint32_t* view) {
    if (view != nullptr) UnmapViewOfFile(view);
}

bool WriteLevelWord(std::uint32_t word) {
    HANDLE h = win32::OpenOrCreate(FILE_MAP_READ | FILE_MAP_WRITE, FALSE);
    if (h == nullptr) return false;
    UniqueHandle section(reinterpret_cast<Handle>(h));
    win32::View view(h, FILE_MAP_WRITE);
    if (view.Word() == nullptr) return false;
    std::atomic_ref<std::uint32_t>(*view.Word()).store(word, std::memory_order_release);
    return true;
}

bool ReadLevelWord(std::uint32_t* word) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, win32::kSectionName);
    if (h == nullptr) return false;
    UniqueHandle section(reinterpret_cast<Handle>(h));
    win32::View view(h, FILE_MAP_READ);
    if (view.Word() == nullptr) return false;
    *word = std::atomic_ref<std::uint32_t>(*view.Word()).load(std::memory_order_acquire);
    return true;
}

}  // namespace platform
