/*
 * Builds a security descriptor from a fixed table of accounts and sets its access list on a spill
 * file. The list is filled row by row, then attached to the descriptor, which is applied by path.
 * A row that can't be added is passed over and does not fail the build.
 */
#include "platform/win32/file_access_win32.h"

#include <sddl.h>

#include "platform/file_access.h"
#include "platform/win32/scoped_win32.h"

namespace platform {
namespace win32 {
namespace {

struct AccessRow {
    wchar_t sid[64];
    DWORD mask;
};

// The web server's users group and anonymous user, then the local system.
constexpr AccessRow kSpillAccess[] = {
    {L"S-1-5-32-568", GENERIC_ALL},
    {L"S-1-5-17", GENERIC_ALL},
    {L"S-1-5-18", GENERIC_ALL},
};

constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;  // 3

// Adds one row; true when its entry was added.
bool AddRow(PACL acl, const AccessRow& row, DWORD index) {
    LocalMemory<PSID> sid;
    if (!ConvertStringSidToSidW(row.sid, sid.Out())) return false;
    // This call takes no inheritance flags, so they are set afterwards on the entry fetched back
    // by index.
    if (!AddAccessAllowedAce(acl, ACL_REVISION, row.mask, sid.Get())) return false;
    void* ace = nullptr;
    if (GetAce(acl, index, &ace)) static_cast<ACE_HEADER*>(ace)->AceFlags = kInherit;
    return true;
}

}  // namespace

bool BuildSpillFileSecurity(SpillFileSecurity& security) {
    if (!InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !InitializeAcl(security.Acl(), sizeof(security.aclStorage), ACL_REVISION)) {
        return false;
    }
    DWORD added = 0;
    for (const AccessRow& row : kSpillAccess) {
        // Counts only entries really added, so the next index still matches its entry after a
        // skipped row.
        if (AddRow(security.Acl(), row, added)) ++added;
    }
    return SetSecurityDescriptorDacl(&security.descriptor, TRUE, security.Acl(), FALSE) != FALSE;
}

}  // namespace win32

bool ApplySpillFileAccess(const wchar_t* path) {
    // Must live until SetFileSecurityW returns, as the descriptor points into its storage.
    win32::SpillFileSecurity security;
    return win32::BuildSpillFileSecurity(security) &&
           SetFileSecurityW(path, DACL_SECURITY_INFORMATION, &security.descriptor) != FALSE;
}

}  // namespace platform
