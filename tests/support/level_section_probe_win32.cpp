/*
 * Compares two access lists with one table of expected entries: the list in the descriptor that
 * BuildLevelSectionSecurity fills, and the list on the live section, opened by name. CompareAcl
 * returns the differences as text and LevelSectionAccessProblems joins them. Denial is not offered
 * here: DenyLevelSection does nothing, so a caller has to ask CanDenyLevelSection first.
 */
#include <windows.h>

#include <aclapi.h>

#include <string>

#include "platform/win32/level_word_win32.h"
#include "support/level_section_probe.h"

namespace testing_support {
namespace {

struct ExpectedEntry {
    WELL_KNOWN_SID_TYPE sid;
    DWORD mask;
    const char* name;
};

// The order counts: CompareAcl holds entry i of a list against row i, so the right entries in
// another order are reported.
const ExpectedEntry kExpected[] = {
    {WinWorldSid, platform::win32::kLevelSectionRead, "Everyone"},
    {WinLocalSystemSid, platform::win32::kLevelSectionReadWrite, "SYSTEM"},
    {WinBuiltinAdministratorsSid, platform::win32::kLevelSectionReadWrite, "Administrators"},
};

std::string CompareAcl(PACL acl, const char* what) {
    if (acl == nullptr) return std::string(what) + ": no access list; ";
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(acl, &info, sizeof(info), AclSizeInformation))
        return std::string(what) + ": unreadable access list; ";
    // Must come before the loop, which reads three entries without asking whether they exist.
    if (info.AceCount != 3)
        return std::string(what) + ": " + std::to_string(info.AceCount) + " entries; ";
    std::string problems;
    for (DWORD i = 0; i < 3; ++i) {
        void* raw = nullptr;
        GetAce(acl, i, &raw);
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        alignas(8) unsigned char sid[SECURITY_MAX_SID_SIZE] = {};
        DWORD size = sizeof(sid);
        CreateWellKnownSid(kExpected[i].sid, nullptr, sid, &size);
        const std::string entry =
            std::string(what) + " entry " + std::to_string(i) + " (" + kExpected[i].name + "): ";
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) problems += entry + "not allow; ";
        if (ace->Mask != kExpected[i].mask)
            problems += entry + "mask " + std::to_string(ace->Mask) + "; ";
        // SidStart is only the first word of the account's SID, which runs on past the structure,
        // so its address is what EqualSid needs.
        if (!EqualSid(const_cast<DWORD*>(&ace->SidStart), sid))
            problems += entry + "other account; ";
    }
    return problems;
}

}  // namespace

std::string LevelSectionAccessProblems() {
    platform::win32::LevelSectionSecurity security;
    if (!platform::win32::BuildLevelSectionSecurity(security)) return "cannot build";
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL built = nullptr;
    GetSecurityDescriptorDacl(&security.descriptor, &present, &built, &defaulted);
    // Without a list present, built has no meaning, so null is passed and reported as "no access
    // list".
    std::string problems = CompareAcl(present ? built : nullptr, "built");

    // The live section, where the system keeps what it was given.
    HANDLE section = OpenFileMappingW(READ_CONTROL, FALSE, L"Global\\log_level_map_file");
    if (section == nullptr) return problems + "live section cannot be opened; ";
    PACL live = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetSecurityInfo(section, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &live, nullptr, &descriptor);
    if (rc == ERROR_SUCCESS) problems += CompareAcl(live, "live");
    // live points into this descriptor, so the comparison has to be finished before it is freed.
    if (descriptor != nullptr) LocalFree(descriptor);
    CloseHandle(section);
    return problems;
}

bool CanDenyLevelSection() {
    return false;
}

void DenyLevelSection() {}

}  // namespace testing_support
