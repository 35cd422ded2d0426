// Append-only byte store that moves to a temporary file past 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include "platform/spill_folder.h"

// Capacity at which the next append moves the buffer into file mode.
inline constexpr std::uint32_t kFileModeThreshold = 0x200000;

class CAccBuffer {
  public:
    CAccBuffer() = default;
    virtual ~CAccBuffer();
    CAccBuffer(const CAccBuffer&) = delete;

    // Appends count bytes: to memory, growing by whole blocks, or to the spill
    // file once in file mode. Throws std::bad_alloc when memory runs out or the
    // capacity would pass 32 bits; the old contents then stay as they were.
    void Append(const void* bytes, std::uint32_t count);

    // Releases the memory and lets go of an attached file (deleting it when marked).
    void Clear();

    // Moves the buffer into file mode. False when it already is, or when no
    // temporary file could be made.
    bool CreateFileModeFile();

    // Copies the memory contents of other (never its file). Never throws.
    CAccBuffer& operator=(const CAccBuffer& other);

    // True once a spill file could not be opened or written completely: the
    // message it holds is incomplete and must not be sent. Kept while the
    // file's name is kept; a new spill file, Clear with a stream and
    // assignment start afresh.
    bool HasFileError() const { return m_bFileError; }

    // Closes and drops the attached stream, if any; a final write that fails
    // on closing counts as a file error. The name and the mark stay.
    void CloseFileStream();

    // Storage is allocated with malloc/realloc: whoever takes m_pData away
    // (the senders) releases it with this, and memory handed to AttachBuffer
    // must come from AllocateStorage. Both allocations return null when
    // memory runs out.
    static unsigned char* AllocateStorage(std::uint32_t size);
    static unsigned char* AllocateZeroedStorage(std::uint32_t size);
    static void ReleaseStorage(unsigned char* data);

    // Test seam: a realloc-like function behind every allocation and growth of
    // storage (null restores the C library's). Only while no buffer is in use
    // on another thread.
    using StorageReallocFn = void* (*)(void* block, std::size_t size);
    static void SetStorageReallocForTesting(StorageReallocFn fn);

    std::uint32_t m_dwBufSize = 0;
    std::uint32_t m_dwBytesUsed = 0;
    std::uint32_t m_dwBlockSize = 1024;
    unsigned char* m_pData = nullptr;
    bool m_bOwnData = true;
    wchar_t m_szFileName[platform::kSpillPathChars] = {};
    std::unique_ptr<std::fstream> m_pFileStream;
    bool m_bDeleteFile = false;

  protected:
    bool m_bFileError = false;
    // The storage is memory the buffer did not allocate (a mapped view): it is
    // copied from when the buffer grows, never reallocated or freed.
    bool m_bBorrowedStorage = false;
    bool FreesStorage() const { return m_bOwnData && !m_bBorrowedStorage; }
    // True when the length bytes at bytes share memory with the storage: such
    // bytes must be copied aside before the storage is wiped, moved or freed.
    bool StorageOverlaps(const void* bytes, std::uint32_t length) const;

  private:
    void WriteToFile(const void* bytes, std::uint32_t count);
    void Grow(const void* bytes, std::uint32_t count);
    bool ChooseSpillFolder(wchar_t* folder);
    // Closes an attached file as the destructor does: access list, then the
    // deletion of a marked file.
    void LetGoOfFile();
    void DropStorage();
};

// Replaces the access list of the file or folder at path by the fixed list of
// spill files. Returns 0 or the system's last error code.
std::uint32_t GrantFileAccess(const wchar_t* path);
