/*
 * Overrides a registry string for a scope: the constructor saves the old text and writes the new,
 * and the destructor writes the old text back or deletes the value. Each opens and closes the key
 * itself, and does nothing if it cannot be opened.
 */
#include <windows.h>

#include "support/msgtest_local_path.h"

namespace msgtest {

namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\Halden\\service\\Information";
constexpr const wchar_t* kValue = L"Local_Path";

HKEY OpenKey() {
    HKEY key = nullptr;
    // Opens the key or creates it when absent; the flag selects the 32-bit view whatever the
    // program's own bitness.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

void WriteValue(HKEY key, const std::wstring& text) {
    // The size is in bytes and includes the terminator: 3 characters give 8 bytes.
    RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

ScopedLocalPath::ScopedLocalPath(const std::wstring& folder) {
    HKEY key = OpenKey();
    if (key == nullptr) return;
    wchar_t previous[1024] = {};
    // One unit is held back so that the zeroed buffer stays terminated even if the stored string
    // has no terminator.
    DWORD size = sizeof previous - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(previous), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        m_previous = previous;
    }
    WriteValue(key, folder);
    RegCloseKey(key);
}

ScopedLocalPath::~ScopedLocalPath() {
    HKEY key = OpenKey();
    if (key == nullptr) return;
    if (m_previous) {
        WriteValue(key, *m_previous);
    } else {
        RegDeleteValueW(key, kValue);
    }
    RegCloseKey(key);
}

}  // namespace msgtest
