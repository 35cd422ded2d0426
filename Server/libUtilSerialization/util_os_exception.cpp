#include "libUtilSerialization/util_os_exception.h"

#include <string_view>

#include "libUtilSerialization/util_format_string.h"

namespace OS {
namespace {

// Room for the file name and for the extension, each with its terminator.
constexpr std::size_t kNameChars = 256;
constexpr std::size_t kExtChars = 256;

std::wstring_view Cut(std::wstring_view text, std::size_t room) {
    return text.substr(0, room - 1);
}

// The file name and extension of a source path: what follows the last '\' or
// '/' (or a drive's ':'), each of the two parts cut to its room.
std::wstring FilePart(const wchar_t* path) {
    if (path == nullptr) return {};
    std::wstring_view rest(path);
    if (const std::size_t slash = rest.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
        rest.remove_prefix(slash + 1);
    } else if (rest.size() >= 2 && rest[1] == L':') {
        rest.remove_prefix(2);
    }
    const std::size_t dot = rest.find_last_of(L'.');
    const std::wstring_view name = dot == std::wstring_view::npos ? rest : rest.substr(0, dot);
    const std::wstring_view ext =
        dot == std::wstring_view::npos ? std::wstring_view{} : rest.substr(dot);
    std::wstring file(Cut(name, kNameChars));
    file += Cut(ext, kExtChars);
    return file;
}

}  // namespace

void CReturnValueObj::SetCode(int code) {
    m_nCode = code;
}
void CReturnValueObj::SetType(int type) {
    m_nType = type;
}
void CReturnValueObj::SetText(const wchar_t* text) {
    if (text != nullptr) {
        m_strText = text;
    } else {
        m_strText.clear();
    }
}
int CReturnValueObj::GetCode() const {
    return m_nCode;
}
int CReturnValueObj::GetType() const {
    return m_nType;
}
std::wstring CReturnValueObj::GetText(bool, bool) const {
    return m_strText;
}

CException::CException(int code, const wchar_t* file, int line)
    : m_strFile(FilePart(file)), m_nLine(line) {
    m_nCode = code;
    m_nType = 4;
}

int CException::GetErrorCode() const {
    return m_nCode;
}

std::wstring CException::GetDescription() const {
    std::wstring description;
    if (m_strFile.empty()) return GetText(true, true);
    FormatString(description, L"%s, (%d), [%s|%d]", GetText(true, true).c_str(), GetErrorCode(),
                 m_strFile.c_str(), m_nLine);
    return description;
}

}  // namespace OS
