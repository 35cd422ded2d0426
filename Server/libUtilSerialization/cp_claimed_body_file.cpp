/*
 * Takes over an open file handle and, on destruction, deletes that file through it before the
 * handle member closes.
 */
#include "libUtilSerialization/cp_claimed_body_file.h"

#include <utility>

#include "platform/foreign_file.h"

namespace cmdprotocol {

ClaimedBodyFile::ClaimedBodyFile(platform::UniqueHandle file, const wchar_t* name)
    : m_file(std::move(file)), m_name(name != nullptr ? name : L"") {}

ClaimedBodyFile::~ClaimedBodyFile() {
    platform::DeleteOpenFile(m_file.Get(), m_name.c_str());
}

}  // namespace cmdprotocol
