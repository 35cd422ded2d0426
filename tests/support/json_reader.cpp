/*
 * Parses a JSON text by recursive descent into a tree of JsonValue. ParseJson clears the result
 * and hands the text to a Parser, whose Document reads one value and then insists that only white
 * space is left. Value picks a reader by looking at one character, and Object and Array call back
 * into Value one level deeper. The readers share one cursor, m_at, which only moves forward. The
 * first failure returns false through all the callers, and the output may then hold a partly
 * filled tree.
 */
#include "support/json_reader.h"

#include <cstdlib>

namespace testing_support {
namespace {

// One instance serves one text, as the cursor and the error are never reset. It keeps a reference,
// so the text must outlive it.
class Parser {
  public:
    explicit Parser(const std::string& s) : m_s(s) {}

    bool Document(JsonValue* out, std::string* error) {
        // The comma expression skips trailing white space before the end check: "1 " passes, while
        // "1 2" fails with "extra text at byte 2".
        const bool ok = Value(out, 0) && (SkipSpace(), m_at == m_s.size() || Fail("extra text"));
        // The offset is where the cursor stopped, which for an unknown escape is just past the
        // offending letter.
        if (!ok) *error = m_error + " at byte " + std::to_string(m_at);
        return ok;
    }

  private:
    bool Fail(const char* what) {
        // The first message wins. The result is false so that a caller can fail and return in one
        // statement.
        if (m_error.empty()) m_error = what;
        return false;
    }
    void SkipSpace() {
        while (m_at < m_s.size() &&
               (m_s[m_at] == ' ' || m_s[m_at] == '\t' || m_s[m_at] == '\n' || m_s[m_at] == '\r')) {
            ++m_at;
        }
    }
    bool Literal(const char* word) {
        const std::string w(word);
        // compare clamps the length at the end of the text, so a cut-off "tru" simply differs.
        // What follows the word is left to the caller: "truex" fails there as extra text.
        if (m_s.compare(m_at, w.size(), w) != 0) return Fail("unknown literal");
        m_at += w.size();
        return true;
    }

    bool Value(JsonValue* out, int depth) {
        // Bounds the recursion, and with it the call stack. The outermost value has depth 0, so a
        // number inside 64 arrays passes and one inside 65 fails.
        if (depth > 64) return Fail("nested too deep");
        SkipSpace();
        if (m_at >= m_s.size()) return Fail("value expected");
        const char c = m_s[m_at];
        switch (c) {
            case '{':
                return Object(out, depth);
            case '[':
                return Array(out, depth);
            case '"':
                out->kind = JsonValue::Kind::kString;
                return String(&out->text);
            case 't':
                out->kind = JsonValue::Kind::kBool;
                out->boolean = true;
                return Literal("true");
            case 'f':
                out->kind = JsonValue::Kind::kBool;
                // boolean keeps its default of false, which holds because out is a fresh JsonValue
                // on each call.
                return Literal("false");
            case 'n':
                out->kind = JsonValue::Kind::kNull;
                return Literal("null");
            default:
                // Anything else is tried as a number, so a stray letter is reported as "bad
                // number".
                return Number(out);
        }
    }

    bool Object(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::kObject;
        ++m_at;
        SkipSpace();
        // The empty object has to be taken before the loop, which insists on a key. That same rule
        // makes a trailing comma, as in {"a":1,}, fail.
        if (m_at < m_s.size() && m_s[m_at] == '}') return ++m_at, true;
        for (;;) {
            SkipSpace();
            std::string key;
            if (m_at >= m_s.size() || m_s[m_at] != '"') return Fail("key expected");
            if (!String(&key)) return false;
            SkipSpace();
            if (m_at >= m_s.size() || m_s[m_at] != ':') return Fail("':' expected");
            ++m_at;
            JsonValue value;
            if (!Value(&value, depth + 1)) return false;
            if (!out->members.emplace(key, std::move(value)).second) return Fail("duplicate key");
            SkipSpace();
            if (m_at < m_s.size() && m_s[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_s.size() && m_s[m_at] == '}') return ++m_at, true;
            return Fail("',' or '}' expected");
        }
    }

    bool Array(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::kArray;
        ++m_at;
        SkipSpace();
        // Without this, [] would reach Value and fail on the bracket, as [1,] does.
        if (m_at < m_s.size() && m_s[m_at] == ']') return ++m_at, true;
        for (;;) {
            JsonValue value;
            if (!Value(&value, depth + 1)) return false;
            out->items.push_back(std::move(value));
            SkipSpace();
            if (m_at < m_s.size() && m_s[m_at] == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_s.size() && m_s[m_at] == ']') return ++m_at, true;
            return Fail("',' or ']' expected");
        }
    }

    bool Number(JsonValue* out) {
        const std::size_t start = m_at;
        if (m_at < m_s.size() && m_s[m_at] == '-') ++m_at;
        // A digit must come first after the optional minus, so forms that strtod would take, such
        // as inf, .5 or +1, are refused.
        if (m_at >= m_s.size() || m_s[m_at] < '0' || m_s[m_at] > '9') return Fail("bad number");
        // A zero may not be followed by another digit: 0, -0 and 0.5 pass this check, 01 and -01
        // do not.
        if (m_s[m_at] == '0' && m_at + 1 < m_s.size() && m_s[m_at + 1] >= '0' &&
            m_s[m_at + 1] <= '9') {
            return Fail("leading zero");
        }
        while (m_at < m_s.size() &&
               ((m_s[m_at] >= '0' && m_s[m_at] <= '9') || m_s[m_at] == '.' || m_s[m_at] == 'e' ||
                m_s[m_at] == 'E' || m_s[m_at] == '+' || m_s[m_at] == '-')) {
            ++m_at;
        }
        out->kind = JsonValue::Kind::kNumber;
        out->number = std::strtod(m_s.substr(start, m_at - start).c_str(), nullptr);
        return true;
    }

    // Writes a lead byte that tells the length, then six bits in each following byte: 0x20AC
    // becomes 0xE2 0x82 0xAC. Surrogates are not refused here, so the caller must have joined or
    // rejected them.
    static void PutUtf8(std::string* out, unsigned long cp) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Expects the cursor just past the 'u' and reads four digits of either case, the most
    // significant first: 00e9 gives 0xE9.
    bool Hex4(unsigned long* out) {
        if (m_at + 4 > m_s.size()) return Fail("short \\u escape");
        unsigned long v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_s[m_at++];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned long>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned long>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned long>(c - 'A' + 10);
            } else {
                return Fail("bad \\u escape");
            }
        }
        *out = v;
        return true;
    }

    // One raw UTF-8 character, checked (no overlong forms, no surrogates).
    bool RawCharacter(std::string* out) {
        // The lead byte tells how many bytes follow, which bits it adds itself, and the smallest
        // code point that needs this length. A stray continuation byte fits none of the patterns.
        const auto b = static_cast<unsigned char>(m_s[m_at]);
        std::size_t extra = 0;
        unsigned long cp = 0;
        unsigned long min = 0;
        if (b < 0x80) {
            extra = 0, cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return Fail("invalid UTF-8");
        }
        // The last byte needed is at m_at + extra, so that index itself must lie inside the text.
        if (m_at + extra >= m_s.size()) return Fail("invalid UTF-8");
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(m_s[m_at + k]);
            if ((c & 0xC0) != 0x80) return Fail("invalid UTF-8");
            cp = (cp << 6) | (c & 0x3F);
        }
        // A value below min was written longer than necessary: 0xC0 0xAF decodes to 0x2F, which is
        // under 0x80, and is refused.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return Fail("invalid UTF-8");
        }
        out->append(m_s, m_at, extra + 1);
        m_at += extra + 1;
        return true;
    }

    // Appends to *out, so callers pass an empty string. The cursor must be on the opening quote
    // and ends up after the closing one.
    bool String(std::string* out) {
        ++m_at;  // the opening quote
        for (;;) {
            if (m_at >= m_s.size()) return Fail("unterminated string");
            const auto c = static_cast<unsigned char>(m_s[m_at]);
            if (c == '"') return ++m_at, true;
            // Has to come before RawCharacter, which accepts any byte below 0x80.
            if (c < 0x20) return Fail("raw control character in a string");
            if (c != '\\') {
                if (!RawCharacter(out)) return false;
                continue;
            }
            if (++m_at >= m_s.size()) return Fail("unterminated escape");
            const char e = m_s[m_at++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    unsigned long cp = 0;
                    if (!Hex4(&cp)) return false;
                    // A low half is consumed together with its high half below, so one met here
                    // has no partner.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned long low = 0;
                        if (m_s.compare(m_at, 2, "\\u") != 0) return Fail("lone high surrogate");
                        m_at += 2;
                        if (!Hex4(&low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    PutUtf8(out, cp);
                    break;
                }
                default:
                    return Fail("unknown escape");
            }
        }
    }

    const std::string& m_s;
    // Byte offset of the next unread character. It never passes the end of the text; the compare
    // calls rely on this, since compare throws for a start beyond the end.
    std::size_t m_at = 0;
    std::string m_error;
};

}  // namespace

// *out is reset first, so nothing of an earlier parse remains. *error is written only on failure.
bool ParseJson(const std::string& text, JsonValue* out, std::string* error) {
    *out = JsonValue{};
    return Parser(text).Document(out, error);
}

}  // namespace testing_support
