/*
 * Keeps the spill-folder setting in a registry value under the local machine key. Constructor and
 * destructor each open the key for themselves through SettingKey, which creates it when absent,
 * and hand it to Put to write or delete the value. When the key cannot be opened, both leave the
 * registry as it is.
 */
#include <windows.h>

#include "support/spill_setting.h"

namespace testing_support {
namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\Halden\\service\\Information";
constexpr const wchar_t* kValue = L"Local_Path";

// The key in the 32-bit view, where the library looks.
class SettingKey {
  public:
    SettingKey() {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &m_key,
                            nullptr) != ERROR_SUCCESS) {
            m_key = nullptr;
        }
    }
    ~SettingKey() {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    SettingKey(const SettingKey&) = delete;
    SettingKey& operator=(const SettingKey&) = delete;
    HKEY Get() const { return m_key; }

  private:
    HKEY m_key = nullptr;
};

void Put(HKEY key, const std::optional<std::wstring>& value) {
    if (value) {
        // REG_SZ data is sized in bytes with its terminator: "ab" counts as (2 + 1) * 2 = 6 bytes.
        RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                       static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
    } else {
        RegDeleteValueW(key, kValue);
    }
}

}  // namespace

ScopedLocalPathSetting::ScopedLocalPathSetting(const std::optional<std::wstring>& folder) {
    SettingKey key;
    if (key.Get() == nullptr) return;
    wchar_t previous[2048] = {};
    // The last character is held back from the query and stays zero, so text stored without a
    // terminator still ends inside the array.
    DWORD size = sizeof previous - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key.Get(), kValue, nullptr, &type, reinterpret_cast<BYTE*>(previous),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        m_previous = previous;
    }
    Put(key.Get(), folder);
}

ScopedLocalPathSetting::~ScopedLocalPathSetting() {
    SettingKey key;
    if (key.Get() != nullptr) Put(key.Get(), m_previous);
}

}  // namespace testing_support
