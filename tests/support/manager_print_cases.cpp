/*
 * Builds a table of named messages and turns each into bytes. ManagerPrintCases makes the
 * in-memory cases first, repeats each as a spilled case, and ends with cases that carry a body
 * path of their own. CaseMessage writes the header and all elements in one run, while
 * CasePipeMessage, for the last two groups, sets a flag bit and writes a path in place of the
 * elements. Both rely on Header, and every part of a message is an Element: a 32-bit length and
 * that many bytes.
 */
#include "support/manager_print_cases.h"

#include <cstdio>

namespace testing_support {
namespace {

// Shifts rather than copying memory, so the result does not depend on the host: 0x8009000E gives
// 0E 00 09 80.
std::string Le32Bytes(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The length counts the data only, not its own four bytes, so an empty element is four zero bytes.
std::string Element(const std::string& data) {
    return Le32Bytes(static_cast<std::uint32_t>(data.size())) + data;
}

std::string WideElement(const std::u16string& units) {
    std::string data;
    for (const char16_t u : units) {
        data += static_cast<char>(u & 0xFF);
        data += static_cast<char>(u >> 8);
    }
    // The terminating zero unit is part of the counted length: an empty text has length 2, and
    // u"NULL" has length 10.
    data.append(2, '\0');
    return Element(data);
}

// The flags are a parameter, not read from c, because CasePipeMessage has to add a bit to them.
std::string Header(const ManagerPrintCase& c, std::uint32_t flags) {
    // The braced list keeps the zero characters, where a plain literal would end at the first.
    // With the three words added below, this element holds 16 bytes.
    std::string control = {'\x20', '\xac', '\0', '\0'};
    control += Le32Bytes(flags) + Le32Bytes(c.result) + Le32Bytes(0);
    return Element(Le32Bytes(c.version)) + Element(control) + WideElement(c.command) +
           WideElement(c.identity);
}

// The added zero counts as data, so Z("") makes an element of one byte, not an empty one.
std::string Z(std::string text) {
    text += '\0';
    return text;
}

std::string Hex2(unsigned value) {
    char out[8];
    std::snprintf(out, sizeof out, "%02x", value);
    return out;
}

// Gives a case ordinary header texts, so that a caller overwrites only what it wants to vary.
// Fields not set here keep their defaults.
ManagerPrintCase Plain(std::string name, std::vector<std::string> elements) {
    ManagerPrintCase c;
    c.name = std::move(name);
    c.command = u"CMPEXAV2_PUT_BLACK_LIST";
    c.identity = u"0105CMPEXAV2_PUT_BLACK_LIST1234_56_78";
    c.elements = std::move(elements);
    return c;
}

std::string IpList(int lines, const char* end) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
        out += "10." + std::to_string(123 + i % 7) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256) + end;
    }
    return out;
}

void AddMemoryCases(std::vector<ManagerPrintCase>& out) {
    // Every byte value alone, inside text, at a block's edge, and without a
    // terminating zero.
    for (unsigned b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The 63 filler characters put the tested byte at offset 63, the last place in the first
        // 64-byte block, with text going on in the next.
        std::string edge(63, 'a');
        edge += c;
        edge += "bb";
        out.push_back(
            Plain("byte_" + Hex2(b), {Z(std::string(1, c)), Z("pre" + std::string(1, c) + "post"),
                                      Z(edge), std::string(1, c)}));
    }
    // Every byte value in one element, and all printable ones as text.
    std::string all;
    for (unsigned b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string printable;
    for (unsigned b = 0x20; b < 0x7F; ++b) printable += static_cast<char>(b);
    out.push_back(
        Plain("all_bytes", {all, Z(all.substr(1)), Z(printable), Z(printable + printable)}));
    // A line end at every place around the 64-byte blocks, and pairs of them.
    for (std::size_t at = 0; at < 200; ++at) {
        std::string one(200, 'x');
        one[at] = '\n';
        std::string two = one;
        // At the last place, 199, there is no room for a second character: two then equals one,
        // and crlf ends in a bare '\r'.
        if (at + 1 < two.size()) two[at + 1] = '\n';
        std::string crlf = one;
        crlf[at] = '\r';
        if (at + 1 < crlf.size()) crlf[at + 1] = '\n';
        out.push_back(Plain("newline_at_" + std::to_string(at), {Z(one), Z(two), Z(crlf)}));
    }
    out.push_back(Plain("newlines_only", {Z(std::string(300, '\n')), Z("\n"), Z("\n\n")}));
    out.push_back(Plain("newline_ends", {Z("\nabc"), Z("abc\n"), Z("\nabc\n")}));
    // IP lists as block lists come.
    out.push_back(Plain("ip_list_lf", {Z(IpList(2000, "\n")), Z("10.0.0.1")}));
    out.push_back(Plain("ip_list_crlf", {Z(IpList(500, "\r\n")), Z("")}));
    out.push_back(Plain("ip_list_comma", {Z(IpList(500, ",")), Z("x")}));
    out.push_back(Plain("ip_list_tab", {Z(IpList(300, "\t")), Z(IpList(300, "\n") + "\x7f")}));
    // Quotes and backslashes anywhere around the blocks.
    for (std::size_t at = 56; at < 72; ++at) {
        std::string q(130, 'q');
        q[at] = '"';
        std::string s(130, 's');
        s[at] = '\\';
        // The quote sits one block after the backslash, so both fall at the same place in their
        // blocks. It fits only up to at = 65, because 66 + 64 reaches the length of 130.
        if (at + 64 < s.size()) s[at + 64] = '"';
        out.push_back(Plain("quote_at_" + std::to_string(at), {Z(q), Z(s)}));
    }
    out.push_back(
        Plain("quotes_and_backslashes",
              {Z(std::string(100, '"')), Z(std::string(100, '\\')), Z("\\\"\\\"\\n\\u0000")}));
    // Multi-byte characters across the blocks: well-formed, the ones a screen
    // must not show raw, and broken sequences (binary).
    const std::string multi[] = {"\xc3\xa9",     "\xe2\x82\xac",     "\xf0\x9f\x98\x80",
                                 "\xc2\x85",     "\xc2\x9b",         "\xc2\xa0",
                                 "\xe2\x80\xae", "\xe2\x80\x8e",     "\xe2\x81\xa6",
                                 "\xef\xbb\xbf", "\xd8\x9c",         "\xe2\x80\xa8",
                                 "\xc3",         "\xe2\x82",         "\xed\xa0\x80",
                                 "\xc0\xaf",     "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80"};
    for (std::size_t k = 0; k < sizeof multi / sizeof multi[0]; ++k) {
        // With these starts a three-byte sequence crosses offset 64 from 62 and 63, and lies
        // wholly on one side from the others.
        for (std::size_t at = 60; at < 66; ++at) {
            std::string t(128, 'm');
            // Replaces as many filler bytes as the sequence has, so the text stays 128 bytes long.
            t.replace(at, multi[k].size(), multi[k]);
            out.push_back(Plain("multibyte_" + std::to_string(k) + "_at_" + std::to_string(at),
                                {Z(t), Z(multi[k])}));
        }
    }
    // Elements of every shape: empty, only the zero, zeros inside, long.
    out.push_back(
        Plain("shapes", {"", Z(""), std::string("a\0b\0", 4), std::string(2, '\0'), "abc"}));
    std::string longText;
    for (int i = 0; longText.size() < 300000; ++i)
        longText += "line " + std::to_string(i) + "\t\"x\"\\\n";
    out.push_back(Plain("long_escaped", {Z(longText), Z(std::string(200000, 'a'))}));
    out.push_back(Plain("long_binary", {std::string(100000, '\x01')}));
    out.push_back(Plain("no_arguments", {}));

    // The header's wide texts: surrogates valid and lone, controls, quotes.
    const std::u16string texts[] = {
        u"CMPEXAV2_PURGE_BLACK_LIST",
        u"",
        u"NULL",
        u"\U0001F600 smile",
        std::u16string(1, char16_t(0xD800)) + u"lone high",
        u"lone low " + std::u16string(1, char16_t(0xDC00)),
        std::u16string{char16_t(0xDC00), char16_t(0xD800)} + u"reversed",
        u"tail high " + std::u16string(1, char16_t(0xDBFF)),
        u"del\x7f c1\x0085\x009b bidi\x202e\x2066\x200f bom\xfeff alm\x061c nbsp\x00a0 ls\x2028",
        u"quote\" backslash\\ newline\n tab\t cr\r nul",
        u"ctl\x01\x1f\x1b[31m"};
    // Counted once per text, so command_text_3 and identity_text_3 carry the same string.
    int k = 0;
    for (const std::u16string& t : texts) {
        ManagerPrintCase command = Plain("command_text_" + std::to_string(k), {Z("a")});
        command.command = t;
        out.push_back(command);
        ManagerPrintCase identity = Plain("identity_text_" + std::to_string(k), {Z("a")});
        identity.identity = t;
        out.push_back(identity);
        ++k;
    }
    ManagerPrintCase numbers = Plain("numbers", {Z("n")});
    numbers.version = 0xFFFFFFFFu;
    // The missing bit, value 2, is the one CasePipeMessage adds itself, so the spilled copy of
    // this case is sent with all bits set.
    numbers.flags = 0xFFFFFFFDu;  // every flag but body-in-file
    numbers.result = 0x8009000Eu;
    out.push_back(numbers);
    ManagerPrintCase one = Plain("flag_one", {Z("n")});
    one.flags = 1;
    out.push_back(one);
}

}  // namespace

std::vector<ManagerPrintCase> ManagerPrintCases() {
    std::vector<ManagerPrintCase> memory;
    AddMemoryCases(memory);
    std::vector<ManagerPrintCase> out = memory;
    // c is a copy, so the in-memory cases already in out keep their names and stay unspilled.
    for (ManagerPrintCase c : memory) {
        c.name = "spilled_" + c.name;
        c.spilled = true;
        out.push_back(std::move(c));
    }
    const std::u16string paths[] = {u"/nonexistent/mst000001.tmp", u"C:\\no\\such\\mst\"1\".tmp",
                                    u"/nonexistent/\x0085\x202e/mst2.tmp"};
    int k = 0;
    // Added after the spilled copies are made, so these cases have no spilled twin. They have no
    // elements, as only the path is sent.
    for (const std::u16string& p : paths) {
        ManagerPrintCase c = Plain("unfollowed_" + std::to_string(k++), {});
        c.unfollowedPath = p;
        out.push_back(std::move(c));
    }
    return out;
}

// Ignores spilled and unfollowedPath: a spilled case gives the same bytes here as its in-memory
// twin, since names are not written.
std::string CaseMessage(const ManagerPrintCase& c) {
    std::string out = Header(c, c.flags);
    for (const std::string& e : c.elements) out += Element(e);
    return out;
}

std::string CasePipeMessage(const ManagerPrintCase& c, const std::u16string& bodyPath) {
    // An in-memory case is sent whole, and bodyPath is not used.
    if (!c.spilled && c.unfollowedPath.empty()) return CaseMessage(c);
    // The case's own path wins over bodyPath, which therefore matters only for spilled cases. The
    // elements are left out, so the caller has to provide them at bodyPath if they are to be
    // found.
    return Header(c, c.flags | 2u) +
           WideElement(c.unfollowedPath.empty() ? bodyPath : c.unfollowedPath);
}

}  // namespace testing_support
