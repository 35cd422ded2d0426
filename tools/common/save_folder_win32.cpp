/*
 * Holds a folder open by handle, judges it by its owner and access list, and creates, writes,
 * renames and deletes files in it by full path. Open makes the folder, opens it without following
 * a link, and passes the handle through the attribute checks and FolderProblem before a
 * Win32SaveFolder takes it over. The handle pins the folder while the object lives; the file calls
 * themselves use the path built in the constructor.
 */
#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/save_folder.h"
#include "platform/error_text.h"
#include "platform/utf16.h"

namespace tools {
namespace {

std::string Reason(DWORD code) {
    return platform::ErrorText(code);
}

// Access that lets a holder put, replace or remove files in a folder.
constexpr DWORD kChangesFolder = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                 WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

// The SID of the process's user, as a buffer.
std::vector<unsigned char> ProcessUserSid() {
    // An empty result means the user could not be found out. Callers test for that before
    // comparing, so a failure accepts fewer owners, not more.
    HANDLE token = nullptr;
    std::vector<unsigned char> sid;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The call above fails by design and reports the size needed. The size varies because the SID
    // is stored behind the TOKEN_USER structure in the same buffer.
    std::vector<unsigned char> info(size);
    if (size != 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
        const DWORD length = ::GetLengthSid(user->User.Sid);
        const auto* p = static_cast<const unsigned char*>(user->User.Sid);
        // User.Sid points into info, which ends with this function, so the SID's bytes are copied
        // out.
        sid.assign(p, p + length);
    }
    ::CloseHandle(token);
    return sid;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return ::IsWellKnownSid(sid, type) != FALSE;
}

// The owner, the Administrators group, LocalSystem and CREATOR OWNER may
// change the folder; anyone else may not.
bool MayChange(PSID sid, PSID owner, const std::vector<unsigned char>& self) {
    // FolderProblem has already accepted this owner by the time the list is walked, so an entry
    // for the owner adds nobody new.
    if (owner != nullptr && ::EqualSid(sid, owner)) return true;
    if (!self.empty() && ::EqualSid(sid, const_cast<unsigned char*>(self.data()))) return true;
    // CREATOR OWNER is a placeholder that inheritance replaces with the creator's own SID, not an
    // account that can log on.
    return IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinLocalSystemSid) ||
           IsWellKnown(sid, WinCreatorOwnerSid);
}

std::string FolderProblem(HANDLE dir, const std::string& path) {
    // Both owner and dacl will point into descriptor, which is freed at the end. Past the first
    // failure check, each outcome therefore goes through problem instead of an early return.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = ::GetSecurityInfo(dir, SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    // GetSecurityInfo returns its error code directly; GetLastError is not the place to look. It
    // needs the READ_CONTROL right that Open asks for.
    if (got != ERROR_SUCCESS) return "cannot check " + path + " (" + Reason(got) + ")";
    const std::vector<unsigned char> self = ProcessUserSid();
    std::string problem;
    const bool ownerTrusted =
        owner != nullptr &&
        ((!self.empty() && ::EqualSid(owner, const_cast<unsigned char*>(self.data()))) ||
         IsWellKnown(owner, WinBuiltinAdministratorsSid) || IsWellKnown(owner, WinLocalSystemSid));
    if (!ownerTrusted) {
        problem = path + " is owned by neither this program's user nor the administrators";
    } else if (dacl == nullptr) {
        // A null list grants everyone full access. An empty list is the opposite: it grants nobody
        // anything, so the loop below finds no problem in it.
        problem = path + " has no access list: anyone can write it";
    } else {
        for (DWORD i = 0; i < dacl->AceCount && problem.empty(); ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            // The SID lies inside the entry itself, starting at SidStart, so the field's address
            // is the SID.
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            // A read and execute mask of 0x1200A9 shares no bit with kChangesFolder and passes for
            // anyone; a modify mask of 0x1301BF leaves 0x10006 (delete, add files, add folders)
            // and needs MayChange.
            if ((allowed->Mask & kChangesFolder) != 0 && !MayChange(sid, owner, self)) {
                problem = path + " can be written by users other than its owner";
            }
        }
    }
    ::LocalFree(descriptor);
    return problem;
}

class Win32SaveFolder final : public SaveFolder {
  public:
    Win32SaveFolder(std::string path, HANDLE dir) : SaveFolder(std::move(path)), m_dir(dir) {
        // Reads Path() because path has been moved from. Full only concatenates, so the separator
        // is added here once: C:\in becomes C:\in\. The empty test comes first because back()
        // needs a character.
        m_wide = platform::FromUtf8(Path());
        if (!m_wide.empty() && m_wide.back() != L'\\' && m_wide.back() != L'/') m_wide += L'\\';
    }
    ~Win32SaveFolder() override { ::CloseHandle(m_dir); }

    platform::UniqueHandle CreateNew(const std::string& name, bool* taken,
                                     std::string* why) override {
        // Sharing mode 0 keeps others from opening the file while this handle is open. It also
        // means the handle must be closed before Rename or Remove can work on the name.
        const HANDLE file =
            ::CreateFileW(Full(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // Taken before the strings are built, since that work may change the last error. It is
            // put back afterwards for callers that read it.
            const DWORD code = ::GetLastError();
            *taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
            *why = "cannot create " + Shown(name) + " (" + Reason(code) + ")";
            ::SetLastError(code);
            return platform::UniqueHandle();
        }
        return platform::UniqueHandle(reinterpret_cast<platform::Handle>(file));
    }

    bool Write(platform::Handle file, const char* data, std::size_t size,
               std::string* why) override {
        while (size > 0) {
            // WriteFile counts in 32 bits, and a size of exactly 4 GiB would be cut to 0. Pieces
            // of at most 1 GiB avoid that; 3 GiB takes at least three rounds.
            const DWORD take = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
            DWORD wrote = 0;
            if (!::WriteFile(reinterpret_cast<HANDLE>(file), data, take, &wrote, nullptr) ||
                wrote == 0) {
                *why = "cannot write to " + Path() + " (" + Reason(::GetLastError()) + ")";
                return false;
            }
            data += wrote;
            size -= wrote;
        }
        return true;
    }

    bool Rename(const std::string& from, const std::string& to, bool* taken,
                std::string* why) override {
        // Without MOVEFILE_REPLACE_EXISTING: an existing name (a link too) fails.
        if (::MoveFileExW(Full(from).c_str(), Full(to).c_str(), 0)) return true;
        const DWORD code = ::GetLastError();
        *taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        *why = "cannot name " + Shown(to) + " (" + Reason(code) + ")";
        return false;
    }

    void Remove(const std::string& name) override { ::DeleteFileW(Full(name).c_str()); }

  private:
    std::wstring Full(const std::string& name) const { return m_wide + platform::FromUtf8(name); }
    std::string Shown(const std::string& name) const { return Path() + "\\" + name; }

    HANDLE m_dir;
    std::wstring m_wide;
};

}  // namespace

std::unique_ptr<SaveFolder> SaveFolder::Open(const std::string& dirUtf8, std::string* why) {
    const std::wstring wide = platform::FromUtf8(dirUtf8);
    std::error_code ec;
    const std::filesystem::path dir(wide);
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // A file or link of this name gives ERROR_ALREADY_EXISTS too; the checks on the handle sort
    // those out. A new folder inherits its parent's access list, so it can still be refused below.
    if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = "cannot make " + dirUtf8 + " (" + Reason(::GetLastError()) + ")";
        return nullptr;
    }
    // No delete sharing: while it is held, the folder cannot be renamed away.
    const HANDLE handle = ::CreateFileW(
        wide.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *why = "cannot open " + dirUtf8 + " (" + Reason(::GetLastError()) + ")";
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::string problem;
    // The handle is on the link itself, not its target, so these attributes are the link's. A
    // junction has the directory attribute as well, which is why the reparse test comes first.
    if (!::GetFileInformationByHandle(handle, &info)) {
        problem = "cannot check " + dirUtf8 + " (" + Reason(::GetLastError()) + ")";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        problem = dirUtf8 + " is a link (a reparse point), not a folder";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        problem = dirUtf8 + " is not a folder";
    } else {
        problem = FolderProblem(handle, dirUtf8);
    }
    if (!problem.empty()) {
        ::CloseHandle(handle);
        *why = problem;
        return nullptr;
    }
    // The object owns the handle from here and closes it in its destructor.
    return std::make_unique<Win32SaveFolder>(dirUtf8, handle);
}

}  // namespace tools
