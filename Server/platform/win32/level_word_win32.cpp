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

// One allow entry: the account or group, and the section rights it is granted.
struct AccessRow {
    WELL_KNOWN_SID_TYPE sid;
    DWORD mask;
};

constexpr AccessRow kSectionAccess[] = {
    {WinWorldSid, kLevelSectionRead},
    {WinLocalSystemSid, kLevelSectionReadWrite},
    {WinBuiltinAdministratorsSid, kLevelSectionReadWrite},
};

// Appends one allow entry to acl. AddAccessAllowedAce copies the identifier into the list, so the
// local buffer may go when this returns. False when the identifier cannot be made or the list has
// no room left.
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
    // Must outlive the CreateFileMappingW call below: attributes points at its descriptor, which
    // in turn points at the access list stored beside it.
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

// Owns a view that can be used as asked; unmaps it on every path.
class View {
  public:
    View(HANDLE section, DWORD access) : m_p(MapUsableView(section, access, kWordSize)) {}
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
    // The descriptor keeps a pointer to the list, not a copy. TRUE marks the list as present;
    // without it the list would be ignored.
    return SetSecurityDescriptorDacl(&security.descriptor, TRUE, security.Acl(), FALSE) != FALSE;
}

bool IsUsableRegion(const MEMORY_BASIC_INFORMATION& region, const void* address, SIZE_T bytes,
                    bool forWrite) {
    constexpr DWORD kWritable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    constexpr DWORD kReadable = kWritable | PAGE_READONLY | PAGE_EXECUTE_READ;
    // Each protection is a bit of its own, so one shared bit with the wanted set is enough. A
    // PAGE_READONLY region passes for reading but not with forWrite.
    const DWORD wanted = forWrite ? kWritable : kReadable;
    if (region.State != MEM_COMMIT || (region.Protect & wanted) == 0 ||
        (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return false;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    // Compares offsets rather than end addresses, so nothing can wrap around. In a 4096-byte
    // region, 4 bytes at offset 4092 fit (4 left), while at offset 4094 they do not (2 left).
    return at >= begin && at - begin <= region.RegionSize &&
           region.RegionSize - (at - begin) >= bytes;
}

void* MapUsableView(HANDLE section, DWORD access, SIZE_T bytes) {
    void* view = MapViewOfFile(section, access, 0, 0, bytes);
    if (view == nullptr) return nullptr;
    MEMORY_BASIC_INFORMATION region{};
    // VirtualQuery returns the number of bytes it filled in, 0 on failure, so a short answer also
    // rejects the view.
    if (VirtualQuery(view, &region, sizeof(region)) == sizeof(region) &&
        IsUsableRegion(region, view, bytes, (access & FILE_MAP_WRITE) != 0)) {
        return view;
    }
    UnmapViewOfFile(view);
    // Set after the unmapping, which could otherwise replace the error the caller is to see.
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
}

}  // namespace win32

// The handle is inheritable, so child processes started with handle inheritance receive it. The
// system keeps a section backed by the paging file only while some handle or view of it remains
// open.
Handle OpenOrCreateLevelSection() {
    HANDLE h = win32::OpenOrCreate(FILE_MAP_READ, TRUE);
    return h != nullptr ? reinterpret_cast<Handle>(h) : kNoHandle;
}

// A view whose word cannot be read counts as no section, as a view that
// cannot be mapped does.
const std::uint32_t* MapLevelWordView(Handle section) {
    if (section == kNoHandle) return nullptr;
    return static_cast<const std::uint32_t*>(
        win32::MapUsableView(reinterpret_cast<HANDLE>(section), FILE_MAP_READ, win32::kWordSize));
}

void UnmapLevelWordView(const std::uint32_t* view) {
    if (view != nullptr) UnmapViewOfFile(view);
}

bool WriteLevelWord(std::uint32_t word) {
    HANDLE h = win32::OpenOrCreate(FILE_MAP_READ | FILE_MAP_WRITE, FALSE);
    if (h == nullptr) return false;
    UniqueHandle section(reinterpret_cast<Handle>(h));
    // Declared after section, so it is destroyed first. Asking for write access also makes
    // MapUsableView insist on a writable page.
    win32::View view(h, FILE_MAP_WRITE);
    if (view.Word() == nullptr) return false;
    // The release store pairs with the acquire load in ReadLevelWord.
    std::atomic_ref<std::uint32_t>(*view.Word()).store(word, std::memory_order_release);
    return true;
}

// Only opens the section and never creates it, so false can simply mean that none exists yet. On
// false, *word is left untouched.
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
