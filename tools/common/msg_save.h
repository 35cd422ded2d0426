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
// The number is the message's number in the manager's lines (its "seq"),
// from 1, six digits or more; it is given when the line is written, so the
// files are first written under names of their own (".staged-N.msg") and
// renamed then; the name is the message's command name when it is 1-64
// characters of A-Z, a-z, 0-9 and "_", else "unknown" (a malformed message is
// saved too).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/save_folder.h"
#include "platform/sender_identity.h"

namespace tools {

// The files of one message, written under staged names and then numbered.
struct SavedMessage {
    std::string command;    // the name part, as SavedNameOf gives it
    std::string stagedMsg;  // names in the folder until Commit; empty: not written
    std::string stagedBody;
    std::string msgName;  // after Commit
    std::string bodyName;
    std::string problem;  // what could not be saved, reported by Commit
};

class MessageSaver {
  public:
    // dirUtf8 is made when it does not exist and must be one the folder
    // rules of SaveFolder trust; Ok() tells, Problem() says why not. A body
    // file past maxBodyBytes is not copied.
    explicit MessageSaver(std::string dirUtf8, std::uint64_t maxBodyBytes = UINT64_MAX);
    bool Ok() const { return m_folder != nullptr; }
    const std::string& Problem() const { return m_problem; }

    // Writes the files of one message under staged names (thread-safe),
    // before the reading side deletes its body file: the bytes as
    // reassembled, and for a message in file form the body file, copied only
    // when it passes the checks the reading side makes for sender (a spill-
    // form regular file that sender owns), is at most maxBodyBytes long
    // (checked before the copy starts) and copies whole (a copy stops at its
    // first failed write and is removed).
    SavedMessage Stage(const std::string& bytes, const platform::SenderIdentity& sender);
    // Names the staged files number (thread-safe; call in line order), or the
    // first free number after it when an earlier run's files (or anything
    // else) hold that name; every later number moves past it as well, so the
    // files keep the order of the lines. False with *why when anything of the
    // message was not saved; what could not take its name stays under its
    // staged name, whole.
    bool Commit(SavedMessage& saved, std::uint64_t number, std::string* why);
    // Stage and Commit with the next number of its own.
    bool Save(const std::string& bytes, const platform::SenderIdentity& sender, std::string* why);

  private:
    platform::UniqueHandle CreateStaged(const std::string& suffix, std::string* name,
                                        std::string* why);
    std::string StageBytes(const std::string& bytes, std::string* why);
    std::string StageBody(const std::string& path, const platform::SenderIdentity& sender,
                          std::string* why);
    // "NNNNNN-COMMAND": number, moved past the numbers found taken.
    std::string Stem(std::uint64_t number, const std::string& command) const;

    std::unique_ptr<SaveFolder> m_folder;
    std::string m_problem;
    std::uint64_t m_maxBodyBytes;
    std::atomic<std::uint64_t> m_staged{0};
    std::atomic<std::uint64_t> m_count{0};
    std::atomic<std::uint64_t> m_skipped{0};  // numbers found taken, added to every later one
};

// The command name of a V2 message, as Save names its files.
std::string SavedNameOf(const std::string& bytes);

// The path that a message in file form names (UTF-8), or empty when the
// message is not in file form or the element is not there.
std::string BodyFilePathOf(const std::string& bytes);

}  // namespace tools
