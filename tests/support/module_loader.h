// Loads the module as a host does (LoadLibraryW / dlopen) and reads what it
// exports, for the tests of the built module.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// The module's file name on this platform: "libCmdApiPexaDll.dll" or
// "libCmdApiPexaDll.so".
std::string ModuleFileName();

// The full path of the module in BinDir().
std::string ModulePath();

// One entry of the module's export table: its name and, on Windows, its
// ordinal (0 on POSIX, which has none).
struct ExportedSymbol {
    std::string name;
    unsigned ordinal = 0;
    bool operator==(const ExportedSymbol&) const = default;
};

class LoadedModule {
  public:
    // Loads the module at path (UTF-8). Null with *error set on failure.
    static std::unique_ptr<LoadedModule> Load(const std::string& path, std::string* error);
    // Unloads it (FreeLibrary / dlclose).
    virtual ~LoadedModule() = default;

    // The address of an exported function by name; null when absent.
    virtual void* FunctionByName(const char* name) const = 0;
    // By ordinal (Windows); always null on POSIX.
    virtual void* FunctionByOrdinal(unsigned ordinal) const = 0;
    // True where exports carry ordinals (Windows).
    virtual bool HasOrdinals() const = 0;

  protected:
    LoadedModule() = default;
};

// The functions and data the module file at path exports to its users, read
// from the file itself: Windows the PE export directory (names and ordinals),
// POSIX the defined, globally visible symbols of the ELF dynamic symbol table.
// False with *error set when the file cannot be read or parsed.
bool ReadExportTable(const std::string& path, std::vector<ExportedSymbol>* out, std::string* error);

}  // namespace testing_support
