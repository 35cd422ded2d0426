/*
 * Reduces saved command messages to digests that can be compared between two runs.
 * MaskVolatileParts splits a message into elements, overwrites the parts that vary from run to run
 * and joins them again. DigestSavedFolder does this for each saved file in a folder, hashes the
 * result and sorts the digests. FormatDigest and ParseDigest turn a digest into a line and back,
 * and ReadDigestFile loads such lines from a reference file. Nothing is kept between calls.
 */
#include "common/msg_compare.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

#include "common/msg_elements.h"
#include "common/sha256.h"
#include "platform/env.h"
#include "platform/utf16.h"

namespace tools {
namespace {

// Byte offset of the flags word within the control-block element. Reading it takes 8 bytes, which
// MaskVolatileParts checks for first.
constexpr std::size_t kFlagsInBlock = 4;
constexpr std::uint32_t kBodyInFile = 2;

// Least significant byte first, the order of the length word before each element: 5 gives 05 00 00
// 00.
void PutWord(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// UTF-16LE units of an element that ends with its zero unit; false otherwise.
bool UnitsZ(const std::string& data, std::u16string* units) {
    // At least one whole unit is needed, or back() below would be called on an empty string.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    *units = Utf16Units(data);
    if (units->back() != u'\0') return false;
    // Only the final zero goes; zero units further in remain part of the text.
    units->pop_back();
    return true;
}

std::string Utf16LeZ(const std::u16string& units) {
    std::string out;
    for (const char16_t u : units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    out.append(2, '\0');
    return out;
}

// Moves *at past one decimal with an optional "-"; false when none is there.
bool SkipNumber(const std::u16string& text, std::size_t* at) {
    if (*at < text.size() && text[*at] == u'-') ++*at;
    // Marks the place after the sign, so that a lone "-" does not count as a number.
    const std::size_t digits = *at;
    while (*at < text.size() && text[*at] >= u'0' && text[*at] <= u'9') ++*at;
    return *at > digits;
}

// Matches three numbers joined by "_" and nothing after them, such as "123_45_-6". The index steps
// past each underscore inside the test itself.
bool NumbersTail(const std::u16string& text, std::size_t at) {
    if (!SkipNumber(text, &at) || at >= text.size() || text[at++] != u'_') return false;
    if (!SkipNumber(text, &at) || at >= text.size() || text[at++] != u'_') return false;
    return SkipNumber(text, &at) && at == text.size();
}

std::string Hex(const std::string& bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // char may be signed; without the cast a byte such as 0xE9 would give a negative index.
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

bool ReadAll(const std::string& pathUtf8, std::string* out) {
    auto in = platform::OpenFileStreamAt(platform::FromUtf8(pathUtf8).c_str(),
                                         std::ios::in | std::ios::binary);
    if (!in || !in->is_open()) return false;
    out->assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
    // Reaching the end of the file is the normal way out, so only bad() counts as a failed read.
    return !in->bad();
}

// "000123-NAME.msg" -> NAME and "msg"; false for any other file name.
bool SplitSavedName(const std::string& file, std::string* command, std::string* kind) {
    const std::size_t dash = file.find('-');
    const std::size_t dot = file.rfind('.');
    // Requires at least six characters before the dash and a name of at least one. The first dash
    // and the last dot decide, so "000123-A-B.C.msg" gives the command "A-B.C".
    if (dash < 6 || dash == std::string::npos || dot == std::string::npos || dot <= dash + 1) {
        return false;
    }
    if (!std::all_of(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    *command = file.substr(dash + 1, dot - dash - 1);
    *kind = file.substr(dot + 1);
    return *kind == "msg" || *kind == "body";
}

}  // namespace

std::optional<std::string> MaskVolatileParts(const std::string& bytes, std::string* why) {
    std::vector<std::string> elements;
    // Without a count, SplitElements succeeds only if the bytes end exactly with an element. The
    // two size checks make the indexes up to 3 and the flags word valid.
    if (!SplitElements(bytes, &elements) || elements.size() < 4 || elements[1].size() < 8) {
        *why = "not a whole V2 message";
        return std::nullopt;
    }
    std::u16string name;
    std::u16string identity;
    if (!UnitsZ(elements[2], &name) || !UnitsZ(elements[3], &identity)) {
        *why = "command name or identity is not a UTF-16 text with its zero unit";
        return std::nullopt;
    }
    // The name comes from the message itself, so digits ending it are not taken for the tick: for
    // the name X1, "0105X15_6_7" leaves "5_6_7" as the tail.
    const std::u16string prefix = u"0105" + name;
    if (identity.compare(0, prefix.size(), prefix) != 0 || !NumbersTail(identity, prefix.size())) {
        *why = "the identity does not read 0105<command><tick>_<pid>_<tid>";
        return std::nullopt;
    }
    // A fixed text also evens out the length, which would otherwise vary with the number of
    // digits.
    elements[3] = Utf16LeZ(prefix + u"<tick>_<pid>_<tid>");
    const bool fileForm = (Le32At(elements[1], kFlagsInBlock) & kBodyInFile) != 0;
    // The path is replaced only when it is the single element after the identity; with any other
    // count the elements stay as they are.
    if (fileForm && elements.size() == 5) elements[4] = Utf16LeZ(u"<body file>");

    std::string out;
    out.reserve(bytes.size());
    for (const std::string& e : elements) {
        // Lengths are written anew because the masked elements have changed size.
        PutWord(out, static_cast<std::uint32_t>(e.size()));
        out += e;
    }
    return out;
}

// Leaves hex out, so a digest read from a line without it still equals one that has it.
bool operator==(const SavedDigest& a, const SavedDigest& b) {
    return a.command == b.command && a.kind == b.kind && a.size == b.size && a.sha256 == b.sha256;
}

bool DigestSavedFolder(const std::string& dirUtf8, std::vector<SavedDigest>* out,
                       std::string* why) {
    std::error_code ec;
    std::filesystem::directory_iterator it(PathFromUtf8(dirUtf8), ec);
    if (ec) {
        *why = "cannot list " + dirUtf8;
        return false;
    }
    // Cleared only once the folder could be opened. A failure further on leaves the digests
    // gathered so far in *out, so it is meaningful only on true.
    out->clear();
    for (const auto& entry : it) {
        SavedDigest d;
        // Files with other names are skipped without an error.
        if (!SplitSavedName(Utf8FromPath(entry.path().filename()), &d.command, &d.kind)) continue;
        const std::string path = Utf8FromPath(entry.path());
        std::string bytes;
        if (!ReadAll(path, &bytes)) {
            *why = "cannot read " + path;
            return false;
        }
        std::string maskWhy;
        const std::optional<std::string> masked = MaskVolatileParts(bytes, &maskWhy);
        if (!masked) {
            *why = path + ": " + maskWhy;
            return false;
        }
        // Size and hash both describe the masked bytes, not the file on disk.
        d.size = masked->size();
        d.sha256 = Sha256Hex(*masked);
        if (d.size <= kDigestHexLimit) d.hex = Hex(*masked);
        out->push_back(std::move(d));
    }
    // A directory is listed in no set order, so sorting makes two folders comparable. It also puts
    // equal keys side by side, which the loop below relies on.
    std::sort(out->begin(), out->end(), [](const SavedDigest& a, const SavedDigest& b) {
        return a.command != b.command ? a.command < b.command : a.kind < b.kind;
    });
    for (std::size_t i = 1; i < out->size(); ++i) {
        // The number in the file name is not part of the key, so 000001-A.msg and 000007-A.msg
        // clash.
        if ((*out)[i].command == (*out)[i - 1].command && (*out)[i].kind == (*out)[i - 1].kind) {
            *why = (*out)[i].command + " ." + (*out)[i].kind + " saved more than once";
            return false;
        }
    }
    return true;
}

std::string FormatDigest(const SavedDigest& d) {
    std::string line = d.command + ' ' + d.kind + ' ' + std::to_string(d.size) + ' ' + d.sha256;
    // The field is left off when empty, without a trailing space.
    if (!d.hex.empty()) line += ' ' + d.hex;
    return line;
}

bool ParseDigest(const std::string& line, SavedDigest* out) {
    std::istringstream in(line);
    SavedDigest d;
    // The first four words are required. The hex read after them may fail and then stays empty, as
    // it does for a message above the limit.
    if (!(in >> d.command >> d.kind >> d.size >> d.sha256)) return false;
    in >> d.hex;
    // Checks the length of the hash only, not its characters.
    if (d.sha256.size() != 64) return false;
    *out = std::move(d);
    return true;
}

bool ReadDigestFile(const std::string& pathUtf8, std::vector<SavedDigest>* out, std::string* why) {
    std::string text;
    if (!ReadAll(pathUtf8, &text)) {
        *why = "cannot read " + pathUtf8;
        return false;
    }
    out->clear();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // ReadAll opens the file in binary mode, so the CR of a CRLF line end is still there and
        // would keep a blank line from being seen as empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        SavedDigest d;
        if (!ParseDigest(line, &d)) {
            *why = pathUtf8 + ": not a digest line: " + line.substr(0, 80);
            return false;
        }
        out->push_back(std::move(d));
    }
    return true;
}

}  // namespace tools
