// The command manager's --save DIR: keeps the raw bytes of every message it
// receives, so that two builds can be compared byte for byte.
//
//   DIR/000001-CMPEXAV2_PURGE_BLACK_LIST.msg   the bytes as reassembled from
//                                             the pipe
//   DIR/000002-CMPEXAV2_PUT_BLACK_LIST.body    for a message in file form: the
//                                             body file's bytes, copied before
//                                             the reading side deletes the file
//                                             (only a spill-form file that the
//                                             sender owns, as the reading side
//                                             would read it)
//
// The number counts messages in the order their connections ended, from 1,
// six digits or more; the name is the message's command name when it is 1-64
// characters of A-Z, a-z, 0-9 and "_", else "unknown" (a malformed message is
// saved too).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sender_identity.h"

namespace tools {

class MessageSaver {
  public:
    // dirUtf8 is created when it does not exist; Ok() tells.
    explicit MessageSaver(std::string dirUtf8);
    bool Ok() const { return m_ok; }

    // Writes the files of one message (thread-safe). False with *why set when
    // a file could not be written or a named body file not copied; what could
    // be written stays. sender is the pipe client's user: a body file is copied
    // only when it passes the checks the reading side makes for that sender.
    bool Save(const std::string& bytes, const platform::SenderIdentity& sender, std::string* why);

  private:
    std::string m_dir;
    bool m_ok = false;
    std::atomic<std::uint64_t> m_count{0};
};

// The command name of a V2 message, as Save names its files.
std::string SavedNameOf(const std::string& bytes);

// The path that a message in file form names (UTF-8), or empty when the
// message is not in file form or the element is not there.
std::string BodyFilePathOf(const std::string& bytes);

}  // namespace tools
