// Append-only byte store that moves to a temporary file past 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <utility>

#include "platform/spill_folder.h"

// Capacity at which the next append moves the buffer into file mode.
inline constexpr std::uint32_t kFileModeThreshold = 0x200000;

class CAccBuffer {
  public:
    // The data block taken away from a buffer (by the senders): the bytes
    // and their count, released when the holder goes unless the block was
    // borrowed memory.
    class TakenStorage {
      public:
        TakenStorage() = default;
        TakenStorage(unsigned char* data, std::uint32_t size, bool owned)
            : m_data(data), m_size(size), m_owned(owned) {}
        ~TakenStorage() { Release(); }
        TakenStorage(TakenStorage&& other) noexcept
            : m_data(std::exchange(other.m_data, nullptr)),
              m_size(std::exchange(other.m_size, 0)),
              m_owned(other.m_owned) {}
        TakenStorage& operator=(TakenStorage&& other) noexcept;
        TakenStorage(const TakenStorage&) = delete;
        TakenStorage& operator=(const TakenStorage&) = delete;

        const unsigned char* Data() const { return m_data; }
        std::uint32_t Size() const { return m_size; }

      private:
        void Release();
        unsigned char* m_data = nullptr;
        std::uint32_t m_size = 0;
        bool m_owned = false;
    };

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
    bool HasFileError() const { return m_fileError; }

    // Closes and drops the attached stream, if any; a final write that fails
    // on closing counts as a file error. The name and the mark stay.
    void CloseFileStream();

    // ---- what a caller sees ----------------------------------------------------
    // The bytes held in memory (in file mode: those held when it began). They
    // stay where they are until the next storage operation.
    const unsigned char* Data() const;
    std::uint32_t Capacity() const { return m_dwBufSize; }
    std::uint32_t BytesHeld() const { return m_dwBytesUsed; }
    std::uint32_t BlockSize() const { return m_dwBlockSize; }
    bool OwnsData() const { return m_bOwnData; }
    bool InFileMode() const { return m_pFileStream != nullptr; }
    std::fstream* FileStream() const { return m_pFileStream.get(); }
    const wchar_t* FileName() const { return m_szFileName; }
    bool DeletesFile() const { return m_bDeleteFile; }

    // ---- the storage operations: nothing else writes the storage fields --------
    // Takes the data block away: the buffer is left without storage and with
    // both counts 0, the holder releases the block.
    TakenStorage TakeStorage();
    // Sets the growth step; 0 is not a step and gives the default of 1024.
    void SetBlockSize(std::uint32_t size);
    // Attaches a stream the buffer reads from (or writes to); the buffer owns it.
    void AttachFileStream(std::unique_ptr<std::fstream> stream);
    // Names the buffer's file. False, with the name left empty, when path does
    // not fit: a cut name would name some other file.
    bool NameFile(const wchar_t* path);
    // Deletes the named file when the buffer lets go of it.
    void MarkFileForDeletion(bool mark) { m_bDeleteFile = mark; }
    // Forgets the name and the mark; the file itself is not touched.
    void ForgetFile();

    // Storage is allocated with malloc/realloc: whoever takes the block away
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

  protected:
    // Lets go of the block (freed when it is the buffer's own) and zeroes both
    // counts: the one way the buffer's block is given up.
    void DropStorage();
    // Detaches the block without freeing it (it lies in memory that another
    // owner releases) and zeroes both counts.
    void ForgetStorage();
    // Installs an owned block of size bytes, all of them held; the old block
    // is dropped unless it is this very block, which is kept.
    void AdoptStorage(unsigned char* block, std::uint32_t size);
    // Installs memory the buffer did not allocate (a mapped view): read in
    // place, copied from when the buffer grows, never reallocated or freed.
    void BorrowStorage(unsigned char* view, std::uint32_t size);
    // Marks the block already installed (by AttachBuffer) as borrowed or not.
    void MarkStorageBorrowed(bool borrowed) { m_borrowedStorage = borrowed; }
    // No bytes held, the capacity kept and zero-filled.
    void WipeStorage();
    // A fresh zero-filled block of capacity bytes, none of them held.
    void RenewStorage(std::uint32_t capacity);
    // Room for count more bytes in memory, made as Append would make it, for
    // the caller to fill at once. Null when the append would go to the spill
    // file or start it: the caller then appends with Append.
    unsigned char* AppendRoom(std::uint32_t count);
    // The memory half of Append: never a spill file.
    void AppendToMemory(const void* bytes, std::uint32_t count);
    // As Append, for bytes that stay valid and unchanged for as long as the
    // buffer holds them: an element that takes the memory to the file-mode
    // threshold is not copied but held where it is, and written to the spill
    // file straight from there when file mode begins (or copied in when
    // something reads the memory first).
    void AppendLasting(const void* bytes, std::uint32_t count);
    // Writes count bytes over held bytes from offset on; false, writing
    // nothing, unless all of them are held in memory.
    bool OverwriteHeld(std::uint32_t offset, const void* bytes, std::uint32_t count);
    // Restores a file error that an operation in between forgot.
    void KeepFileError(bool error) { m_fileError = m_fileError || error; }

    enum class ReloadResult { kReloaded, kTooLarge, kNoMemory };
    // Keeps the bytes from offset from on at the front of the storage, with
    // room for at least n bytes from there, and reads from the attached stream
    // behind them. The block is reused when n fits the bytes held, else
    // replaced; kNoMemory leaves the buffer without storage.
    ReloadResult ReloadFromFile(std::uint32_t from, std::uint32_t n);

    // True when the length bytes at bytes share memory with the storage: such
    // bytes must be copied aside before the storage is wiped, moved or freed.
    bool StorageOverlaps(const void* bytes, std::uint32_t length) const;

  private:
    void WriteToFile(const void* bytes, std::uint32_t count);
    void WriteMemoryToFile();
    // The one growth rule: the smallest multiple of the block size strictly
    // above the capacity plus count. Throws past 32 bits.
    std::uint32_t GrownCapacity(std::uint32_t count) const;
    // Grows to capacity and appends the count bytes.
    void Grow(const void* bytes, std::uint32_t count, std::uint32_t capacity);
    // Copies a held element into its place in memory, if there is one.
    void Materialize() const {
        if (m_held != nullptr) CopyHeldIn();
    }
    void CopyHeldIn() const;
    bool FreesStorage() const { return m_bOwnData && !m_borrowedStorage; }
    bool ChooseSpillFolder(wchar_t* folder);
    // Closes an attached file as the destructor does: access list, then the
    // deletion of a marked file.
    void LetGoOfFile();

    // Only the operations above write these.
    std::uint32_t m_dwBufSize = 0;
    std::uint32_t m_dwBytesUsed = 0;
    std::uint32_t m_dwBlockSize = 1024;
    unsigned char* m_pData = nullptr;
    bool m_bOwnData = true;
    wchar_t m_szFileName[platform::kSpillPathChars] = {};
    std::unique_ptr<std::fstream> m_pFileStream;
    bool m_bDeleteFile = false;

    bool m_fileError = false;
    // The storage is memory the buffer did not allocate (a mapped view): it is
    // copied from when the buffer grows, never reallocated or freed.
    bool m_borrowedStorage = false;
    // The element held in place of its copy: m_heldCount bytes at m_held
    // belong at m_pData + m_heldAt, which the storage has room for.
    mutable const unsigned char* m_held = nullptr;
    std::uint32_t m_heldAt = 0;
    std::uint32_t m_heldCount = 0;
};

// Replaces the access list of the file or folder at path by the fixed list of
// spill files. Returns 0 or the system's last error code.
std::uint32_t GrantFileAccess(const wchar_t* path);
