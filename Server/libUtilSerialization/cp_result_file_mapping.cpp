/*
 * Sizes, maps and lets go of one file; Map uses the size TakeSize stored for both mapping and
 * view, so that call comes first.
 */
#include "libUtilSerialization/cp_result_file_mapping.h"

#include "platform/file_mapping.h"
#include "platform/foreign_file.h"
#include "platform/spill_folder.h"

namespace cmdprotocol {

void ResultFileMapping::TakeSize() {
    std::int64_t size = 0;
    m_size = platform::FileSize(m_file, &size) ? size : 0;
}

bool ResultFileMapping::Map(bool* mappingFailed) {
    m_mapping = platform::CreateFileMappingReadWrite(m_file, m_size);
    *mappingFailed = m_mapping == platform::kNoHandle;
    if (*mappingFailed) return false;
    m_view = platform::MapWholeView(m_mapping, m_size);
    // When only the view fails, the mapping stays in its member for the destructor to close.
    return m_view != nullptr;
}

void ResultFileMapping::CloseAndDelete(const wchar_t* name) {
    // The view and the mapping go first: a file still mapped may refuse to go.
    CloseView();
    // False also when no file is held; deletion by name then follows the close.
    const bool deleted = m_file != platform::kNoHandle && platform::DeleteOpenFile(m_file, name);
    Close();
    if (!deleted) platform::DeleteFileAt(name);
}

void ResultFileMapping::Release(platform::Handle* file, platform::Handle* mapping, void** view,
                                std::int64_t* size) {
    *file = m_file;
    *mapping = m_mapping;
    *view = m_view;
    *size = m_size;
    // Cleared so that the destructor closes nothing the caller now owns.
    m_file = platform::kNoHandle;
    m_mapping = platform::kNoHandle;
    m_view = nullptr;
    m_size = 0;
}

// Clears each part as it goes, since CloseAndDelete comes here twice, directly and through Close.
void ResultFileMapping::CloseView() {
    if (m_view != nullptr) platform::UnmapWholeView(m_view, m_size);
    m_view = nullptr;
    platform::CloseHandle(m_mapping);
    m_mapping = platform::kNoHandle;
}

void ResultFileMapping::Close() {
    CloseView();
    platform::CloseHandle(m_file);
    m_file = platform::kNoHandle;
}

}  // namespace cmdprotocol
