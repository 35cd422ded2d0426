// Comparing the messages that two builds' command managers saved (--save):
// the bytes must be equal apart from what differs by nature, the identity's
// tick count, process id and thread id, and the path that a message in file
// form carries instead of its body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// The bytes with the identity element rewritten as "0105" + command name +
// "<tick>_<pid>_<tid>" (UTF-16LE with its zero unit, its length word set to
// match) and, in a message in file form, the path element's text replaced by
// "<body file>". Every other byte is kept. Nothing when the bytes are not a
// whole V2 message or its identity does not read 0105<name><n>_<n>_<n>, each
// n a decimal with an optional "-" (*why says which).
std::optional<std::string> MaskVolatileParts(const std::string& bytes, std::string* why);

// One saved file, masked: its command (from the file name), kind ("msg" or
// "body"), size and SHA-256 of the masked bytes, and those bytes in hex when
// there are at most kDigestHexLimit of them.
struct SavedDigest {
    std::string command;
    std::string kind;
    std::uint64_t size = 0;
    std::string sha256;
    std::string hex;
};
constexpr std::uint64_t kDigestHexLimit = 2048;

bool operator==(const SavedDigest& a, const SavedDigest& b);

// Digests every NNNNNN-NAME.msg and .body in a --save folder, ordered by
// command and kind. False with *why when a file cannot be read or masked, or
// a command and kind come twice.
bool DigestSavedFolder(const std::string& dirUtf8, std::vector<SavedDigest>* out, std::string* why);

// "COMMAND KIND SIZE SHA256 [HEX]"; ParseDigest reads it back.
std::string FormatDigest(const SavedDigest& digest);
bool ParseDigest(const std::string& line, SavedDigest* out);

// Digest lines of a reference file; lines that are empty or start with '#'
// are skipped.
bool ReadDigestFile(const std::string& pathUtf8, std::vector<SavedDigest>* out, std::string* why);

}  // namespace tools
