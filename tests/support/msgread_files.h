// Body files and result files for the tests of the reading side: messages as
// bytes, files written sparsely at given offsets, and small readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/sender_identity.h"

class CMsgSerializer;

namespace msgread {

// The pipe form of a message in file form: header with the body-in-file flag,
// then the path element (UTF-16LE with its zero unit).
std::string PipeForm(const std::wstring& command, const std::wstring& identity,
                     const std::wstring& path);

// One piece of a file: its bytes at an offset.
using Piece = std::pair<std::uint64_t, std::string>;

// Writes the pieces at their offsets into a new file of exactly size bytes;
// what lies between them is left to the file system as holes (zeros).
void WriteSparse(const std::filesystem::path& path, const std::vector<Piece>& pieces,
                 std::uint64_t size);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// The next element's bytes, read with ExtractBlock.
std::string NextElement(CMsgSerializer& msg);
// The next narrow-string element without its terminator.
std::string NextNarrow(CMsgSerializer& msg);

// The code of the CIPCMsgBufferException that action raises; -1 when it
// raises none.
int ThrownCode(const std::function<void()>& action);

// Loads bytes into msg with LoadFromBuffer; LoadCode gives the code of the
// exception that raises (-1 for none).
void Load(CMsgSerializer& msg, const std::string& bytes);
int LoadCode(CMsgSerializer& msg, const std::string& bytes);

// The same with a sender named (LoadFromBuffer with a sender identity).
void LoadFrom(CMsgSerializer& msg, const std::string& bytes,
              const platform::SenderIdentity& sender);
int LoadCodeFrom(CMsgSerializer& msg, const std::string& bytes,
                 const platform::SenderIdentity& sender);

// Runs body where a crash of it can be told from a failure: POSIX in a child
// process (success when it ends by itself with status 0; a signal that ends
// it is reported), Windows in this process (a crash ends the test program).
::testing::AssertionResult Survives(const std::function<int()>& body);

// The user this test runs as, and one that owns none of its files (POSIX:
// the user id 65534, "nobody", or 65533 when that is ours; Windows: the SID
// of LocalSystem, S-1-5-18, or of LocalService when that is ours).
platform::SenderIdentity OwnUser();
platform::SenderIdentity OtherUser();

// True while the message has any part of a result file open.
bool ResultFileOpen(const CMsgSerializer& msg);

// Checks (with gtest) that a message naming path in its pipe form reads it as
// a file that cannot be opened: code 0, nothing attached or mapped, and the
// size line with -1. The caller checks that the file is untouched.
void ExpectNotFollowed(const std::wstring& path, const std::string& why);

// "mst<n>.tmp" in folder, a fresh n for every call.
std::filesystem::path SpillName(const std::filesystem::path& folder);

}  // namespace msgread
