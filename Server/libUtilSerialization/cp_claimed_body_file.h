// A body file claimed for one reader and copied whole: deleted through the
// claim when the reader lets go of it.
#pragma once

#include <string>

#include "platform/handle.h"

namespace cmdprotocol {

// Holds the claim's open handle and deletes the file through it when it goes,
// never by a name that may since name another file. Not copyable.
class ClaimedBodyFile {
  public:
    ClaimedBodyFile(platform::UniqueHandle file, const wchar_t* name);
    ~ClaimedBodyFile();
    ClaimedBodyFile(const ClaimedBodyFile&) = delete;
    ClaimedBodyFile& operator=(const ClaimedBodyFile&) = delete;

  private:
    platform::UniqueHandle m_file;
    std::wstring m_name;
};

}  // namespace cmdprotocol
