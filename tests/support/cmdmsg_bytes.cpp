/*
 * Builds command messages as raw bytes and takes them apart again. A message is a run of elements,
 * each a 32-bit little-endian length followed by that many bytes; BuildMessage() appends elements
 * to a fixed header, and SplitElements() reverses the framing. The identity text inside a message
 * is checked by ParseIdentity(), which reads its three numbers strictly through ReadNumber().
 */
#include "support/cmdmsg_bytes.h"

#include <gtest/gtest.h>

#include <cwctype>

#include "platform/utf16.h"

namespace testing_support {

// Pairs up hex digits, high half first: "20 ac" gives the bytes 0x20 and 0xAC. Other characters
// are skipped even inside a pair, and an unpaired last digit is dropped.
std::string FromHex(const std::string& hex) {
    std::string out;
    int high = -1;
    for (const char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        // Where char is signed, a byte such as 0xAC would be negative and index outside kDigits.
        const auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Lowest byte first: 0x0102 gives 02 01 00 00.
std::string Le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Goes from the highest byte down, shifting as it goes. at() throws std::out_of_range when fewer
// than four bytes follow offset.
std::uint32_t ReadLe32(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<std::size_t>(i)));
    }
    return v;
}

// L"A" gives 41 00 00 00: one unit, then the zero unit.
std::string Utf16LeZ(const std::wstring& text) {
    std::string out;
    for (const char16_t u : platform::ToUtf16(text)) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    out.append(2, '\0');
    return out;
}

std::wstring FromUtf16LeZ(const std::string& data) {
    std::u16string units;
    // The bound leaves out an odd last byte. Data without a zero unit is taken to its end.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto u = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                             (static_cast<unsigned char>(data[i + 1]) << 8));
        if (u == 0) break;
        units += u;
    }
    return platform::FromUtf16(units.data(), units.size());
}

std::string Element(const std::string& data) {
    return Le32(static_cast<std::uint32_t>(data.size())) + data;
}

std::string NarrowElement(const std::string& text) {
    return Element(text + std::string(1, '\0'));
}

// The bytes 01 00 00 00 41 give one element, "A". Empty input gives none and returns true. On
// false, *out holds the elements split off before the bad one.
bool SplitElements(const std::string& bytes, std::vector<std::string>* out) {
    out->clear();
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) return false;
        const std::uint32_t n = ReadLe32(bytes, at);
        at += 4;
        // Compared with what is left rather than by adding n to at, which could wrap around for a
        // huge length where size_t has 32 bits.
        if (bytes.size() - at < n) return false;
        out->push_back(bytes.substr(at, n));
        at += n;
    }
    return true;
}

std::string BuildMessage(const std::wstring& command, const std::wstring& identity,
                         std::uint32_t flags, const std::vector<std::string>& narrowArgs) {
    std::string out = FromHex(kFreshHeaderHex);
    const std::string f = Le32(flags);
    // The flags word sits at offset 16: the version element takes 8 bytes, then come the control
    // block's length and its first four bytes.
    out.replace(16, 4, f);
    out += Element(Utf16LeZ(command));
    out += Element(Utf16LeZ(identity));
    for (const std::string& a : narrowArgs) out += NarrowElement(a);
    return out;
}

void ExpectPieces(const std::vector<std::size_t>& sizes, std::size_t total) {
    // A total of 2500 expects 1024, 1024, 452; a total of 0 expects no pieces at all.
    std::vector<std::size_t> expected(total / 1024, 1024);
    if (total % 1024 != 0) expected.push_back(total % 1024);
    EXPECT_EQ(sizes, expected);
}

namespace {

// Reads a decimal number (with an optional '-') up to stop; moves at.
bool ReadNumber(const std::wstring& s, std::size_t& at, wchar_t stop, long long* out) {
    const std::size_t begin = at;
    bool negative = false;
    if (at < s.size() && s[at] == L'-') {
        negative = true;
        ++at;
    }
    long long v = 0;
    std::size_t digits = 0;
    // Eleven digits are more than any 32-bit value needs and cannot overflow v. A twelfth stays
    // unread and fails the stop check.
    while (at < s.size() && std::iswdigit(s[at]) && digits < 11) {
        v = v * 10 + (s[at] - L'0');
        ++at;
        ++digits;
    }
    // Rejects leading zeros: "0" passes, "07" and "-07" do not.
    if (digits == 0 || (digits > 1 && s[begin + (negative ? 1 : 0)] == L'0')) return false;
    if (stop != 0 ? (at >= s.size() || s[at] != stop) : at != s.size()) return false;
    if (stop != 0) ++at;
    *out = negative ? -v : v;
    return true;
}

}  // namespace

// With command L"Run", "0105Run-5_12_34" gives tick 0xFFFFFFFB, pid 12 and tid 34. The outputs are
// written only when all three numbers are good.
bool ParseIdentity(const std::wstring& identity, const std::wstring& command, std::uint32_t* tick,
                   std::uint32_t* pid, std::uint32_t* tid) {
    const std::wstring prefix = L"0105" + command;
    if (identity.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t at = prefix.size();
    long long t = 0;
    long long p = 0;
    long long h = 0;
    if (!ReadNumber(identity, at, L'_', &t) || !ReadNumber(identity, at, L'_', &p) ||
        !ReadNumber(identity, at, 0, &h)) {
        return false;
    }
    // Each number must be in signed 32-bit form: 3000000000 is refused, while -1294967296 stands
    // for the same bits.
    if (t < INT32_MIN || t > INT32_MAX || p < INT32_MIN || p > INT32_MAX || h < INT32_MIN ||
        h > INT32_MAX) {
        return false;
    }
    *tick = static_cast<std::uint32_t>(static_cast<std::int32_t>(t));
    *pid = static_cast<std::uint32_t>(static_cast<std::int32_t>(p));
    *tid = static_cast<std::uint32_t>(static_cast<std::int32_t>(h));
    return true;
}

}  // namespace testing_support
