// The parts of a memory-mapped result file (file handle, mapping handle,
// view, size), owned together so that none is left open on any path.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace cmdprotocol {

// Owns what it holds: the destructor unmaps the view, then closes the
// mapping and the file. The message keeps the raw parts in its own members
// while it reads the file; it hands them back here to let go of them.
// Not copyable; one thread at a time.
class ResultFileMapping {
  public:
    ResultFileMapping() = default;
    explicit ResultFileMapping(platform::Handle file) : m_file(file) {}
    // Takes over the parts a message held.
    ResultFileMapping(platform::Handle file, platform::Handle mapping, void* view,
                      std::int64_t size)
        : m_file(file), m_mapping(mapping), m_view(view), m_size(size) {}
    ~ResultFileMapping() { Close(); }
    ResultFileMapping(const ResultFileMapping&) = delete;
    ResultFileMapping& operator=(const ResultFileMapping&) = delete;

    platform::Handle File() const { return m_file; }
    platform::Handle Mapping() const { return m_mapping; }
    void* View() const { return m_view; }
    std::int64_t Size() const { return m_size; }

    // Takes the file's size (0 when it cannot be told).
    void TakeSize();
    // The read-write mapping of the whole file and its view. False with the
    // system error in platform::LastError(): mappingFailed tells which step.
    bool Map(bool* mappingFailed);

    // Unmaps the view and closes the mapping, then deletes the file under
    // name through the still open file handle where the platform can (then
    // only the file that is held goes), otherwise by name once the file is
    // closed too. Every part is closed afterwards.
    void CloseAndDelete(const wchar_t* name);

    // Hands every part over to the caller's members; this owns nothing after.
    void Release(platform::Handle* file, platform::Handle* mapping, void** view,
                 std::int64_t* size);

  private:
    void CloseView();
    void Close();

    platform::Handle m_file = platform::kNoHandle;
    platform::Handle m_mapping = platform::kNoHandle;
    void* m_view = nullptr;
    std::int64_t m_size = 0;
};

}  // namespace cmdprotocol
