// Body files named by another process, on Windows: one exclusive handle
// (share mode 0 is the claim), checked for its type and its owner, serves
// every later step, deletion included.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foreign_file.h"
#include "platform/win32/sender_identity_win32.h"

namespace platform {
namespace {

HANDLE AsHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

// A SID from a token's bytes, or null when they do not hold a valid one.
PSID SidOf(const std::string& token) {
    if (token.size() < 8) return nullptr;
    auto* sid = reinterpret_cast<PSID>(const_cast<char*>(token.data()));
    if (!::IsValidSid(sid) || ::GetLengthSid(sid) != token.size()) return nullptr;
    return sid;
}

// The user of a token, as identity bytes; empty when it cannot be read.
std::string TokenUser(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return {};
    return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

bool OwnedBy(HANDLE file, PSID owner) {
    PSID fileOwner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &fileOwner,
                                       nullptr, nullptr, nullptr, &descriptor);
    const bool same = rc == ERROR_SUCCESS && fileOwner != nullptr && ::EqualSid(fileOwner, owner);
    if (descriptor != nullptr) ::LocalFree(descriptor);
    return same;
}

bool IsPlainDiskFile(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return false;
    constexpr DWORD kNotARegularFile =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return (info.dwFileAttributes & kNotARegularFile) == 0;
}

Handle Refuse(HANDLE file, DWORD code) {
    ::CloseHandle(file);
    ::SetLastError(code);
    return kNoHandle;
}

bool MarkForDeletion(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                        sizeof disposition) != FALSE;
}

// False when the file was not read-only or the attribute could not be cleared.
bool ClearReadOnly(HANDLE file) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

}  // namespace

SenderIdentity CurrentUserIdentity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string user = TokenUser(token);
    ::CloseHandle(token);
    return SenderIdentity(std::move(user));
}

std::string UserText(const SenderIdentity& identity) {
    const std::string& sid = identity.Token();
    if (sid.empty()) return {};
    // The token holds the binary SID; copied so that it is aligned.
    std::vector<unsigned char> copy(sid.begin(), sid.end());
    if (!::IsValidSid(copy.data())) return {};
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(copy.data(), &text)) return {};
    std::string out(text);
    ::LocalFree(text);
    return out;
}

namespace win32 {
SenderIdentity IdentityOfToken(HANDLE token) {
    return SenderIdentity(TokenUser(token));
}
}  // namespace win32

Handle OpenForeignFile(const wchar_t* path, const SenderIdentity& owner, bool readWrite) {
    const PSID ownerSid = SidOf(owner.Token());
    if (path == nullptr || ownerSid == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return kNoHandle;
    }
    // Attribute rights, so that a read-only body file can still be deleted
    // through this handle.
    const DWORD access =
        GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES | (readWrite ? GENERIC_WRITE : 0);
    HANDLE file = ::CreateFileW(path, access, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kNoHandle;
    if (!IsPlainDiskFile(file)) return Refuse(file, ERROR_BAD_FILE_TYPE);
    if (!OwnedBy(file, ownerSid)) return Refuse(file, ERROR_ACCESS_DENIED);
    return reinterpret_cast<Handle>(file);
}

bool ReadFromFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* got) {
    if (file == kNoHandle || got == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD n = 0;
    if (!::ReadFile(AsHandle(file), buffer, size, &n, nullptr)) return false;
    *got = n;
    return true;
}

bool ReadFromFileAt(Handle file, std::int64_t offset, void* buffer, std::uint32_t size,
                    std::uint32_t* got) {
    if (file == kNoHandle || got == nullptr || offset < 0) {
        ::SetLastError(file == kNoHandle ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return false;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD n = 0;
    if (!::ReadFile(AsHandle(file), buffer, size, &n, &at)) {
        if (::GetLastError() != ERROR_HANDLE_EOF) return false;
        n = 0;
    }
    *got = n;
    return true;
}

bool DeleteOpenFile(Handle file, const wchar_t* /*path*/) {
    if (file == kNoHandle) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (MarkForDeletion(AsHandle(file))) return true;
    // A read-only file refuses the mark (as DeleteFileW refuses it): clear the
    // attribute through the same handle, then mark it again.
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED || !ClearReadOnly(AsHandle(file))) {
        ::SetLastError(error);
        return false;
    }
    return MarkForDeletion(AsHandle(file));
}

}  // namespace platform
