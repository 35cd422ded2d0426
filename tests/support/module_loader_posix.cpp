/*
 * Loads a shared object through the dynamic linker and, separately, lists its exports by parsing
 * the ELF file's bytes, so a listing maps no module and runs none of its code. Load wraps a dlopen
 * handle in a PosixModule, which holds it until destruction. ReadExportTable goes from the ELF
 * header to the section headers, from the dynamic symbol section to its linked string table, and
 * copies out each name that passes its filters.
 */
#include <dlfcn.h>
#include <elf.h>

#include <cstring>

#include "support/child_process.h"
#include "support/module_loader.h"

namespace testing_support {
namespace {

// Sole owner of the dlopen handle: a copy would close it a second time. Addresses obtained from
// FunctionByName must not be used once this object is gone.
class PosixModule final : public LoadedModule {
  public:
    explicit PosixModule(void* handle) : m_handle(handle) {}
    ~PosixModule() override { ::dlclose(m_handle); }
    PosixModule(const PosixModule&) = delete;
    PosixModule& operator=(const PosixModule&) = delete;

    void* FunctionByName(const char* name) const override { return ::dlsym(m_handle, name); }
    void* FunctionByOrdinal(unsigned) const override { return nullptr; }
    bool HasOrdinals() const override { return false; }

  private:
    void* m_handle;
};

// A T at offset in bytes, when it fits.
template <typename T>
bool ReadAt(const std::string& bytes, std::uint64_t offset, T* out) {
    // Subtracting after the first test avoids a sum that could wrap: with 100 bytes and offset 98,
    // a 4-byte T finds 2 left and is refused.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    // Copied rather than cast, since the offset need not be aligned for T.
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

}  // namespace

std::string ModuleFileName() {
    return "libCmdApiPexaDll.so";
}

std::string ModulePath() {
    return BinDir() + "/" + ModuleFileName();
}

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the module's symbols from satisfying those of objects loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) *error = ::dlerror();
        return nullptr;
    }
    return std::make_unique<PosixModule>(handle);
}

bool ReadExportTable(const std::string& path, std::vector<ExportedSymbol>* out,
                     std::string* error) {
    const std::string bytes = ReadWholeFile(path);
    Elf64_Ehdr eh{};
    // The entry size must match because the loops below step through the section table by
    // sizeof(Elf64_Shdr).
    if (!ReadAt(bytes, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        *error = "not a 64-bit ELF file: " + path;
        return false;
    }
    out->clear();
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr symtab{};
        if (!ReadAt(bytes, eh.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), &symtab)) {
            *error = "section header out of the file";
            return false;
        }
        if (symtab.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr strtab{};
        // For a dynamic symbol section, sh_link is the section index of the string table that
        // holds its names.
        if (!ReadAt(bytes, eh.e_shoff + std::uint64_t{symtab.sh_link} * sizeof(Elf64_Shdr),
                    &strtab) ||
            strtab.sh_offset > bytes.size() || bytes.size() - strtab.sh_offset < strtab.sh_size) {
            *error = "string table out of the file";
            return false;
        }
        const std::uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
        // Entry 0 is the reserved undefined symbol. A 72-byte table of 24-byte entries gives count
        // 3, so entries 1 and 2 are read.
        for (std::uint64_t k = 1; k < count; ++k) {
            Elf64_Sym sym{};
            if (!ReadAt(bytes, symtab.sh_offset + k * sizeof(Elf64_Sym), &sym)) {
                *error = "symbol out of the file";
                return false;
            }
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            const unsigned type = ELF64_ST_TYPE(sym.st_info);
            // Drops imports, local and non-default-visibility symbols. The st_name test also keeps
            // the subtraction for room from wrapping.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
                ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT || type == STT_SECTION ||
                type == STT_FILE || sym.st_name >= strtab.sh_size) {
                continue;
            }
            // The name of a version node (an absolute symbol of value and size
            // 0 that the linker defines per node), not an export.
            if (sym.st_shndx == SHN_ABS && sym.st_value == 0 && sym.st_size == 0) continue;
            const char* name = bytes.data() + strtab.sh_offset + sym.st_name;
            // Bounds the name scan to the string table, even when the last name has no terminator.
            const std::size_t room = strtab.sh_size - sym.st_name;
            out->push_back({std::string(name, strnlen(name, room)), 0});
        }
        return true;
    }
    *error = "no dynamic symbol table";
    return false;
}

}  // namespace testing_support
