// V2 command messages as bytes, built and taken apart independently of the
// library, for tests that check what went over a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The first 28 bytes of every freshly built message: version element (4, 1)
// and the control-block element (0x20 0xAC, flags 0, result 0).
inline constexpr const char* kFreshHeaderHex =
    "04 00 00 00 01 00 00 00 10 00 00 00 20 ac 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Bytes from hexadecimal digit pairs; blanks are skipped.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

std::string Le32(std::uint32_t value);
std::uint32_t ReadLe32(const std::string& bytes, std::size_t offset);

// A wide text as it goes into an element: UTF-16LE units and a zero unit.
std::string Utf16LeZ(const std::wstring& text);
// Back: the units of an element up to (without) its first zero unit.
std::wstring FromUtf16LeZ(const std::string& data);

// One element: 32-bit little-endian length, then the data.
std::string Element(const std::string& data);
// A narrow-string element: the bytes and a zero byte.
std::string NarrowElement(const std::string& text);

// Splits bytes into whole elements. False when the bytes do not tile into
// elements exactly (an element running past the end, or stray bytes).
bool SplitElements(const std::string& bytes, std::vector<std::string>* out);

// A message in memory form: the fresh header with the given flags word, the
// command name, the identity and the narrow-string arguments.
std::string BuildMessage(const std::wstring& command, const std::wstring& identity,
                         std::uint32_t flags, const std::vector<std::string>& narrowArgs);

// Takes an identity "0105" + command + tick + "_" + pid + "_" + tid apart.
// The tick is signed decimal (a tick of 2^31 or more reads negative). False
// when the identity does not have that form.
bool ParseIdentity(const std::wstring& identity, const std::wstring& command, std::uint32_t* tick,
                   std::uint32_t* pid, std::uint32_t* tid);

// Checks (with gtest) that piece sizes are what a writer of at most 1024 bytes
// at a time produces for total bytes: full pieces, then the rest.
void ExpectPieces(const std::vector<std::size_t>& sizes, std::size_t total);

}  // namespace testing_support
