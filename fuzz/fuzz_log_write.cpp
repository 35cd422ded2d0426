// Arbitrary bytes as one log-server connection: the LOG_WRITE parser, then,
// for what it takes, the text and JSON lines and the journal's message text.
// Each output must be valid UTF-8 with nothing in it that the display rule
// says is never shown raw (the text line keeps TABs, the journal text TABs
// and newlines); a line never holds a newline.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/display_text.h"
#include "common/log_line.h"

namespace {

// Decodes UTF-8, trapping on a malformed sequence or a character that must
// not be there.
void CheckShown(std::string_view text, std::u32string_view allowed) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        char32_t c = p[i];
        std::size_t length = 1;
        if (c >= 0xF0) {
            length = 4;
            c &= 0x07;
        } else if (c >= 0xE0) {
            length = 3;
            c &= 0x0F;
        } else if (c >= 0xC0) {
            length = 2;
            c &= 0x1F;
        } else if (c >= 0x80) {
            __builtin_trap();  // a continuation byte where a character starts
        }
        if (i + length > n) __builtin_trap();
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) __builtin_trap();
            c = c << 6 | (p[i + k] & 0x3F);
        }
        if (c >= 0xD800 && c <= 0xDFFF) __builtin_trap();  // a surrogate in UTF-8
        if (tools::MustEscapeForDisplay(c) && allowed.find(c) == std::u32string_view::npos) {
            __builtin_trap();
        }
        i += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tools::LogMessage message;
    std::string why;
    if (!tools::ParseLogWrite(bytes, &message, &why)) {
        if (why.empty()) __builtin_trap();  // every refusal says why
        return 0;
    }
    std::string line;
    tools::AppendLogLine(line, message, "2026-12-22T15:04:05.123+01:00");
    CheckShown(line, U"\t");
    line.clear();
    tools::AppendJsonLine(line, message, "2026-12-22T15:04:05.123+01:00");
    CheckShown(line, U"");
    line.clear();
    tools::AppendShown(line, message.text, tools::ShownAs::kJournal);
    CheckShown(line, U"\t\n");
    return 0;
}
