/*
 * Loads a DLL with the Windows loader and, separately, lists its named exports by parsing the PE
 * file's bytes without loading it. Load hands the module handle to a Win32Module, which releases
 * it on destruction. ReadExportTable checks the DOS and NT headers, then finds the export
 * directory and its name and ordinal tables. Addresses in those structures are relative to the
 * loaded image, so RvaToOffset turns each into a file position before ReadAt copies the data.
 */
#include <windows.h>

#include <cstring>

#include "platform/utf16.h"
#include "support/child_process.h"
#include "support/module_loader.h"

namespace testing_support {
namespace {

// Holds one LoadLibraryW reference, given back once; copying is deleted so that it cannot be given
// back twice.
class Win32Module final : public LoadedModule {
  public:
    explicit Win32Module(HMODULE module) : m_module(module) {}
    ~Win32Module() override { ::FreeLibrary(m_module); }
    Win32Module(const Win32Module&) = delete;
    Win32Module& operator=(const Win32Module&) = delete;

    void* FunctionByName(const char* name) const override {
        return reinterpret_cast<void*>(::GetProcAddress(m_module, name));
    }
    void* FunctionByOrdinal(unsigned ordinal) const override {
        // MAKEINTRESOURCEA passes the ordinal in place of the name pointer. Only 16 bits survive
        // the cast, so the ordinal must lie within 1 to 65535.
        return reinterpret_cast<void*>(
            ::GetProcAddress(m_module, MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
    }
    bool HasOrdinals() const override { return true; }

  private:
    HMODULE m_module;
};

template <typename T>
bool ReadAt(const std::string& bytes, std::uint64_t offset, T* out) {
    // The remaining length is compared, not offset + sizeof(T), which could wrap for a huge
    // offset.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

// File offset of a relative virtual address, through the section table.
bool RvaToOffset(const std::string& bytes, std::uint64_t sections, unsigned count, DWORD rva,
                 std::uint64_t* offset) {
    // The section containing rva supplies the shift. With VirtualAddress 0x2000 and
    // PointerToRawData 0x1200, rva 0x2010 becomes offset 0x1210. The result may still lie past the
    // end of the file, so callers check it when they read.
    for (unsigned i = 0; i < count; ++i) {
        IMAGE_SECTION_HEADER s{};
        if (!ReadAt(bytes, sections + std::uint64_t{i} * sizeof(s), &s)) return false;
        // A zero VirtualSize falls back to the raw size; otherwise the section would match no
        // address.
        const DWORD size = s.Misc.VirtualSize != 0 ? s.Misc.VirtualSize : s.SizeOfRawData;
        if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size) {
            *offset = std::uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string ModuleFileName() {
    return "libCmdApiPexaDll.dll";
}

std::string ModulePath() {
    return BinDir() + "\\" + ModuleFileName();
}

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, std::string* error) {
    const std::wstring wide = platform::FromUtf8(path);
    HMODULE module = ::LoadLibraryW(wide.c_str());
    if (module == nullptr) {
        if (error) *error = "LoadLibraryW failed, error " + std::to_string(::GetLastError());
        return nullptr;
    }
    return std::make_unique<Win32Module>(module);
}

bool ReadExportTable(const std::string& path, std::vector<ExportedSymbol>* out,
                     std::string* error) {
    const std::string bytes = ReadWholeFile(path);
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    // A negative e_lfanew becomes a huge unsigned offset, which ReadAt refuses.
    if (!ReadAt(bytes, 0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !ReadAt(bytes, static_cast<std::uint64_t>(dos.e_lfanew), &nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        *error = "not a 64-bit PE file: " + path;
        return false;
    }
    // The section table starts after the optional header, whose length the file itself states, so
    // sizeof(nt) is not used for it.
    const std::uint64_t sections = static_cast<std::uint64_t>(dos.e_lfanew) +
                                   offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                   nt.FileHeader.SizeOfOptionalHeader;
    const unsigned count = nt.FileHeader.NumberOfSections;
    const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::uint64_t at = 0;
    IMAGE_EXPORT_DIRECTORY exports{};
    // A zero address in the directory entry means that the module exports nothing.
    if (dir.VirtualAddress == 0 || !RvaToOffset(bytes, sections, count, dir.VirtualAddress, &at) ||
        !ReadAt(bytes, at, &exports)) {
        *error = "no export directory";
        return false;
    }
    std::uint64_t names = 0;
    std::uint64_t ordinals = 0;
    // With no names, the table addresses are not looked up; the loop is then skipped and the
    // result is true with an empty list.
    if (exports.NumberOfNames > 0 &&
        (!RvaToOffset(bytes, sections, count, exports.AddressOfNames, &names) ||
         !RvaToOffset(bytes, sections, count, exports.AddressOfNameOrdinals, &ordinals))) {
        *error = "export name tables out of the file";
        return false;
    }
    out->clear();
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
        DWORD nameRva = 0;
        WORD index = 0;
        std::uint64_t nameAt = 0;
        // The two tables run in parallel: entry i has a 4-byte name address in one and a 2-byte
        // index in the other. The nameAt test keeps the length passed to strnlen from wrapping.
        if (!ReadAt(bytes, names + std::uint64_t{i} * 4, &nameRva) ||
            !ReadAt(bytes, ordinals + std::uint64_t{i} * 2, &index) ||
            !RvaToOffset(bytes, sections, count, nameRva, &nameAt) || nameAt >= bytes.size()) {
            *error = "export entry out of the file";
            return false;
        }
        const char* name = bytes.data() + nameAt;
        // The table holds indexes counted from zero, so Base is added: with Base 1, index 4 is
        // ordinal 5. Exports without a name do not appear, as the loop follows the names.
        out->push_back({std::string(name, strnlen(name, bytes.size() - nameAt)),
                        static_cast<unsigned>(exports.Base + index)});
    }
    return true;
}

}  // namespace testing_support
