/*
 * Turns a wide printf-style format and its arguments into text in a single pass over the format.
 * Format copies plain runs to a sink and hands each '%' to PutConversion, which parses flags,
 * width, precision and size in that order into a Spec, then reads the argument and calls the
 * matching Put function. The sink is a template parameter: one cuts at a fixed room, the other
 * grows a string. Both offer the same Put, Fill and Full, so the conversion code is shared.
 * Lengths and widths are counted in UTF-16 units, even where one wchar_t holds a whole code point.
 */
#include "logcl_wformat.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "platform/utf16.h"

namespace logcl {
namespace {

// ---- where the text goes ----------------------------------------------------

std::size_t UnitsOf(wchar_t c) {
    // Where wchar_t has 16 bits the value cannot exceed 0xFFFF, so the answer there is 1. A value
    // above 0x10FFFF is no code point and counts as one unit.
    const auto u = static_cast<std::uint32_t>(c);
    return u > 0xFFFF && u <= 0x10FFFF ? 2 : 1;
}

// Needs a character for which UnitsOf gives 2. For U+1F600 the offset is 0xF600, shifted right by
// ten it is 0x3D, and the result is 0xD83D.
wchar_t HighSurrogateOf(wchar_t c) {
    return static_cast<wchar_t>(0xD800 + ((static_cast<std::uint32_t>(c) - 0x10000) >> 10));
}

// A fixed buffer counted in UTF-16 units; output past the room is dropped.
class BoundedSink {
  public:
    // One unit is held back for the terminator. The capacity must be at least 1, or the
    // subtraction would wrap round; FormatBounded checks this first.
    BoundedSink(wchar_t* out, std::size_t capacity) : m_out(out), m_limit(capacity - 1) {}

    void Put(wchar_t c) {
        if (m_full) return;
        const std::size_t units = UnitsOf(c);
        if (m_units + units <= m_limit) {
            m_out[m_pos++] = c;
            m_units += units;
            return;
        }
        // One unit left for a pair: keep its first half, as a UTF-16 cut would.
        if (m_units < m_limit) {
            m_out[m_pos++] = HighSurrogateOf(c);
            ++m_units;
        }
        // Set even when a single unit was left over, so that a later, narrower character cannot
        // slip in behind the one that was dropped.
        m_full = true;
    }
    void Put(const wchar_t* text, std::size_t n) {
        for (std::size_t i = 0; i < n && !m_full; ++i) Put(text[i]);
    }
    // Stops as soon as the sink is full, so a huge width costs no more steps than the buffer has
    // room.
    void Fill(wchar_t c, std::size_t count) {
        for (; count > 0 && !m_full; --count) Put(c);
    }
    // Already true when the room is exactly used up, before any Put has failed; this lets Format
    // stop without parsing a conversion that could add nothing.
    bool Full() const { return m_full || m_units == m_limit; }

    std::size_t Finish() {
        // m_pos counts array elements and m_units counts UTF-16 units. An element takes at least
        // one unit, so m_pos never exceeds m_limit and the terminator fits.
        m_out[m_pos] = L'\0';
        return m_units;
    }

  private:
    wchar_t* m_out;
    std::size_t m_limit;
    std::size_t m_pos = 0;
    std::size_t m_units = 0;
    bool m_full = false;
};

// A growing string; takes everything.
class AppendSink {
  public:
    explicit AppendSink(std::wstring& out) : m_out(out) {}
    void Put(wchar_t c) { m_out.push_back(c); }
    void Put(const wchar_t* text, std::size_t n) { m_out.append(text, n); }
    void Fill(wchar_t c, std::size_t count) { m_out.append(count, c); }
    bool Full() const { return false; }

  private:
    std::wstring& m_out;
};

// ---- one conversion -----------------------------------------------------------

enum class Size {
    // No size prefix. ReadSigned and ReadUnsigned treat kLongDouble and kWide the same way, as a
    // plain int or unsigned.
    kDefault,
    kChar,
    kShort,
    kLong,
    kLongLong,
    kInt32,
    kInt64,
    kSize,
    kIntMax,
    kPtrDiff,
    kLongDouble,
    kWide
};

// The parsed directive between '%' and the conversion letter. A width of 0 means no padding, while
// a precision of 0 is a real value and differs from none given.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    std::size_t width = 0;
    int precision = -1;  // negative: none given
    Size size = Size::kDefault;
};

// va_list is an array type on some targets; a struct passes it by reference
// everywhere alike.
struct Args {
    va_list ap;
};

// Past this, floating precision would not fit the scratch buffer; the text is
// the same on both builds either way.
constexpr int kMaxFloatPrecision = 600;
// The longest case is "%f" of the largest double: a sign, 309 digits, the point and 600 decimals
// make 911 characters, which leaves room for the terminator.
constexpr std::size_t kFloatScratch = 1024;
constexpr std::size_t kNarrowPiece = 64;
constexpr int kMaxNumber = INT_MAX / 2;

bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

// Leaves p on the first character that is not a digit and gives 0 when there is none, which is how
// "%.f" comes to mean precision 0.
int ParseNumber(const wchar_t*& p) {
    int value = 0;
    for (; IsDigit(*p); ++p) value = std::min(kMaxNumber, value * 10 + (*p - L'0'));
    return value;
}

// Flags may come in any order and may repeat. This has to run before ParseWidth: in "%05d" the '0'
// is taken here as a flag and only the 5 is left as the width.
void ParseFlags(const wchar_t*& p, Spec& spec) {
    for (;; ++p) {
        switch (*p) {
            case L'-':
                spec.left = true;
                break;
            case L'+':
                spec.plus = true;
                break;
            case L' ':
                spec.space = true;
                break;
            case L'#':
                spec.alt = true;
                break;
            case L'0':
                spec.zero = true;
                break;
            default:
                return;
        }
    }
}

void ParseWidth(const wchar_t*& p, Spec& spec, Args& args) {
    if (*p == L'*') {
        ++p;
        const int width = va_arg(args.ap, int);
        // A negative '*' width means left alignment with its absolute value: -5 acts like "%-5d".
        if (width < 0) spec.left = true;
        // Negated as long long because the lowest int has no positive counterpart in int.
        spec.width = width < 0 ? static_cast<std::size_t>(-static_cast<long long>(width))
                               : static_cast<std::size_t>(width);
        spec.width = std::min<std::size_t>(spec.width, kMaxNumber);
    } else {
        spec.width = static_cast<std::size_t>(ParseNumber(p));
    }
}

void ParsePrecision(const wchar_t*& p, Spec& spec, Args& args) {
    if (*p != L'.') return;
    ++p;
    if (*p == L'*') {
        ++p;
        const int precision = va_arg(args.ap, int);
        // A negative '*' precision counts as none given, so it is stored as the same -1 that Spec
        // starts with.
        spec.precision = precision < 0 ? -1 : std::min(precision, kMaxNumber);
    } else {
        spec.precision = ParseNumber(p);
    }
}

void ParseSize(const wchar_t*& p, Spec& spec) {
    switch (*p) {
        case L'h':
            ++p;
            // p has already moved past the first 'h'; the comma expression consumes a second one
            // only if it is there. The 'l' case works alike.
            spec.size = *p == L'h' ? (++p, Size::kChar) : Size::kShort;
            break;
        case L'l':
            ++p;
            spec.size = *p == L'l' ? (++p, Size::kLongLong) : Size::kLong;
            break;
        case L'L':
            ++p, spec.size = Size::kLongDouble;
            break;
        case L'w':
            ++p, spec.size = Size::kWide;
            break;
        case L'z':
            ++p, spec.size = Size::kSize;
            break;
        case L'j':
            ++p, spec.size = Size::kIntMax;
            break;
        case L't':
            ++p, spec.size = Size::kPtrDiff;
            break;
        case L'I':
            ++p;
            // The second character is looked at only when the first one matched, so a format that
            // ends right after 'I' is not read past its terminator.
            if (p[0] == L'3' && p[1] == L'2') {
                p += 2, spec.size = Size::kInt32;
            } else if (p[0] == L'6' && p[1] == L'4') {
                p += 2, spec.size = Size::kInt64;
            } else {
                spec.size = Size::kSize;
            }
            break;
        default:
            break;
    }
}

// The type given to va_arg must be the one the caller passed, since it also decides how far the
// list moves on; a wrong one would spoil the arguments that follow.
long long ReadSigned(Args& args, Size size) {
    switch (size) {
        case Size::kChar:
            // A char reaches a variadic call promoted to int, so it is read as int and narrowed
            // afterwards: 300 under "%hhd" prints 44.
            return static_cast<signed char>(va_arg(args.ap, int));
        case Size::kShort:
            return static_cast<short>(va_arg(args.ap, int));
        case Size::kLong:
            return va_arg(args.ap, long);
        case Size::kLongLong:
        case Size::kInt64:
            return va_arg(args.ap, long long);
        case Size::kInt32:
            return va_arg(args.ap, std::int32_t);
        case Size::kSize:
        case Size::kPtrDiff:
            return va_arg(args.ap, std::ptrdiff_t);
        case Size::kIntMax:
            return va_arg(args.ap, std::intmax_t);
        default:
            return va_arg(args.ap, int);
    }
}

unsigned long long ReadUnsigned(Args& args, Size size) {
    switch (size) {
        case Size::kChar:
            return static_cast<unsigned char>(va_arg(args.ap, unsigned));
        case Size::kShort:
            return static_cast<unsigned short>(va_arg(args.ap, unsigned));
        case Size::kLong:
            return va_arg(args.ap, unsigned long);
        case Size::kLongLong:
        case Size::kInt64:
            return va_arg(args.ap, unsigned long long);
        case Size::kInt32:
            return va_arg(args.ap, std::uint32_t);
        case Size::kSize:
        case Size::kPtrDiff:
            return va_arg(args.ap, std::size_t);
        case Size::kIntMax:
            return va_arg(args.ap, std::uintmax_t);
        default:
            return va_arg(args.ap, unsigned);
    }
}

// Called once before and once after the text with the same length. Only the call on the side away
// from the alignment fills, and zeros are used only in front, so "%05s" of "ab" gives "000ab".
template <class Sink>
void PutPadding(Sink& sink, const Spec& spec, std::size_t length, bool before) {
    if (spec.width <= length || spec.left == before) return;
    sink.Fill(before && spec.zero ? L'0' : L' ', spec.width - length);
}

template <class Sink>
void PutAscii(Sink& sink, const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sink.Put(static_cast<wchar_t>(text[i]));
}

// Sign and magnitude are kept apart so that PutInteger can place zeros between the sign and the
// digits.
struct Integer {
    unsigned long long magnitude = 0;
    bool negative = false;
    unsigned base = 10;
    bool upper = false;
    bool signedConversion = false;
};

template <class Sink>
void PutInteger(Sink& sink, const Spec& spec, const Integer& value) {
    // The longest number is a 64-bit value in octal, 22 digits.
    char digits[24];
    std::size_t n = 0;
    const char* alphabet = value.upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned long long m = value.magnitude; m != 0; m /= value.base) {
        digits[n++] = alphabet[m % value.base];
    }
    // The loop above yields no digit for zero. One '0' is added unless the precision is explicitly
    // 0, in which case zero prints no digits at all.
    if (n == 0 && spec.precision != 0) digits[n++] = '0';
    std::reverse(digits, digits + n);

    // At most two characters: the branches below exclude each other, giving either one sign or the
    // "0x" pair.
    char prefix[2];
    std::size_t prefixLength = 0;
    if (value.negative) {
        prefix[prefixLength++] = '-';
    } else if (value.signedConversion && spec.plus) {
        prefix[prefixLength++] = '+';
    } else if (value.signedConversion && spec.space) {
        prefix[prefixLength++] = ' ';
    } else if (spec.alt && value.base == 16 && value.magnitude != 0) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = value.upper ? 'X' : 'x';
    }

    const std::size_t precision = spec.precision < 0 ? 0 : static_cast<std::size_t>(spec.precision);
    std::size_t zeros = precision > n ? precision - n : 0;
    // "%#o" needs a leading zero, but only one: 8 gives "010", while 0 stays "0". The test on
    // digits[0] relies on the digits having been reversed already.
    if (spec.alt && value.base == 8 && zeros == 0 && (n == 0 || digits[0] != '0')) zeros = 1;
    std::size_t length = prefixLength + zeros + n;
    // Zero padding is turned into leading zeros, so it lands behind the sign: "%05d" of -42 has
    // length 3, gains two zeros and prints "-0042". A precision or left alignment switches this
    // off and spaces are used.
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > length) {
        zeros += spec.width - length;
        length = spec.width;
    }
    if (!spec.left && spec.width > length) sink.Fill(L' ', spec.width - length);
    PutAscii(sink, prefix, prefixLength);
    sink.Fill(L'0', zeros);
    PutAscii(sink, digits, n);
    if (spec.left && spec.width > length) sink.Fill(L' ', spec.width - length);
}

// A wide string takes at most precision UTF-16 units; a pair that does not fit
// whole leaves its first half, as on Windows. Returns the units it would give.
template <class Visit>
std::size_t WalkWide(const wchar_t* text, int precision, Visit visit) {
    const std::size_t limit = precision < 0 ? SIZE_MAX : static_cast<std::size_t>(precision);
    std::size_t units = 0;
    // The limit is tested before the character is read, so a text with a precision needs no
    // terminator within that many units.
    for (std::size_t i = 0; units < limit && text[i] != L'\0'; ++i) {
        const std::size_t need = UnitsOf(text[i]);
        if (units + need > limit) {
            visit(HighSurrogateOf(text[i]));
            return units + 1;
        }
        visit(text[i]);
        units += need;
    }
    return units;
}

template <class Sink>
void PutWideString(Sink& sink, const Spec& spec, const wchar_t* text) {
    // The substitute goes through the same precision and width as a real text: null under "%.3s"
    // prints "(nu".
    if (text == nullptr) text = L"(null)";
    std::size_t length = 0;
    // Measuring takes an extra walk over the text, so it is skipped without a width; PutPadding
    // then returns at once whatever the length.
    if (spec.width > 0) length = WalkWide(text, spec.precision, [](wchar_t) {});
    PutPadding(sink, spec, length, true);
    WalkWide(text, spec.precision, [&sink](wchar_t c) { sink.Put(c); });
    PutPadding(sink, spec, length, false);
}

// A narrow string takes at most precision bytes, widened piece by piece.
template <class Visit>
std::size_t WalkNarrow(const char* text, std::size_t bytes, Visit visit) {
    wchar_t piece[kNarrowPiece];
    std::size_t units = 0;
    for (std::size_t used = 0; used < bytes;) {
        std::size_t consumed = 0;
        const std::size_t n =
            platform::FromAnsiPiece(text + used, bytes - used, piece, kNarrowPiece, &consumed);
        for (std::size_t i = 0; i < n; ++i) {
            units += UnitsOf(piece[i]);
            // The visitor can end the walk early. The measuring pass returns true throughout to
            // get the full length, while the writing pass stops once the sink is full.
            if (!visit(piece[i])) return units;
        }
        // Moves on by at least one byte even if the conversion reports none consumed, otherwise
        // the loop would never end.
        used += std::max<std::size_t>(consumed, 1);
    }
    return units;
}

template <class Sink>
void PutNarrowString(Sink& sink, const Spec& spec, const char* text) {
    if (text == nullptr) text = "(null)";
    std::size_t bytes = 0;
    // Bytes are counted up to the precision or the terminator, whichever comes first; the limit is
    // checked before the byte is read.
    const std::size_t limit =
        spec.precision < 0 ? SIZE_MAX : static_cast<std::size_t>(spec.precision);
    while (bytes < limit && text[bytes] != '\0') ++bytes;
    std::size_t length = 0;
    if (spec.width > 0) length = WalkNarrow(text, bytes, [](wchar_t) { return true; });
    PutPadding(sink, spec, length, true);
    WalkNarrow(text, bytes, [&sink](wchar_t c) {
        sink.Put(c);
        return !sink.Full();
    });
    PutPadding(sink, spec, length, false);
}

template <class Sink>
void PutCharacter(Sink& sink, const Spec& spec, wchar_t c) {
    // A character above U+FFFF fills two places of the width, so "%4c" puts two spaces before it.
    // The precision has no effect here.
    const std::size_t length = UnitsOf(c);
    PutPadding(sink, spec, length, true);
    sink.Put(c);
    PutPadding(sink, spec, length, false);
}

wchar_t WidenByte(char byte) {
    wchar_t piece[4] = {};
    std::size_t consumed = 0;
    const std::size_t n = platform::FromAnsiPiece(&byte, 1, piece, 4, &consumed);
    // A byte that converts to nothing shows up as the replacement character U+FFFD, so the
    // character is not silently lost.
    return n > 0 ? piece[0] : static_cast<wchar_t>(0xFFFD);
}

// The digits come from the C library; width and zero padding are put here so
// that the scratch buffer only has to hold the number itself.
template <class Sink>
void PutFloating(Sink& sink, const Spec& spec, wchar_t conversion, Args& args) {
    // A long double has to be fetched as such to keep the argument list in step; it is then
    // formatted as a double.
    const double value = spec.size == Size::kLongDouble
                             ? static_cast<double>(va_arg(args.ap, long double))
                             : va_arg(args.ap, double);
    // Exactly large enough for all three flags: '%', '+', ' ', '#', '.', '*', the conversion
    // letter and the terminator.
    char format[8];
    std::size_t f = 0;
    format[f++] = '%';
    if (spec.plus) format[f++] = '+';
    if (spec.space) format[f++] = ' ';
    if (spec.alt) format[f++] = '#';
    format[f++] = '.';
    format[f++] = '*';
    format[f++] = static_cast<char>(conversion);
    format[f] = '\0';
    char text[kFloatScratch];
    // A missing precision stays -1 here, which snprintf takes as omitted and so applies the
    // default of the conversion.
    const int precision = std::min(spec.precision, kMaxFloatPrecision);
    const int written = std::snprintf(text, sizeof(text), format, precision, value);
    const std::size_t n =
        written < 0 ? 0 : std::min(static_cast<std::size_t>(written), sizeof(text) - 1);

    std::size_t signLength = n > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
    // Infinity and NaN start with a letter after the sign. They are padded with spaces even under
    // the '0' flag, as zeros in front of them would make no sense.
    const bool finite = signLength < n && IsDigit(static_cast<wchar_t>(text[signLength]));
    // For "%a" the "0x" counts as part of the sign, so that padding zeros go behind it and not in
    // front.
    if (finite && n >= signLength + 2 &&
        (text[signLength + 1] == 'x' || text[signLength + 1] == 'X'))
        signLength += 2;
    const std::size_t pad = spec.width > n ? spec.width - n : 0;
    if (spec.left) {
        PutAscii(sink, text, n);
        sink.Fill(L' ', pad);
    } else if (spec.zero && finite) {
        // "%08.1f" of -3.5 has the text "-3.5" and a pad of 4: the sign goes first, then four
        // zeros, then "3.5", giving "-00003.5".
        PutAscii(sink, text, signLength);
        sink.Fill(L'0', pad);
        PutAscii(sink, text + signLength, n - signLength);
    } else {
        sink.Fill(L' ', pad);
        PutAscii(sink, text, n);
    }
}

// Used for the capital "%C" and "%S", which are narrow unless one of these sizes is given. The
// lower-case forms work the other way round: wide unless h or hh is given.
bool IsWideSize(Size size) {
    return size == Size::kLong || size == Size::kLongLong || size == Size::kWide;
}

// Puts one conversion starting after its '%'; returns where the format goes on.
template <class Sink>
const wchar_t* PutConversion(Sink& sink, const wchar_t* start, Args& args) {
    const wchar_t* p = start + 1;
    Spec spec;
    ParseFlags(p, spec);
    ParseWidth(p, spec, args);
    ParsePrecision(p, spec, args);
    ParseSize(p, spec);
    const wchar_t conversion = *p;
    Integer integer;
    switch (conversion) {
        case L'%':
            sink.Put(L'%');
            return p + 1;
        case L'd':
        case L'i': {
            const long long v = ReadSigned(args, spec.size);
            integer.negative = v < 0;
            // Subtracting in unsigned arithmetic gives the right magnitude even for the lowest
            // long long, 2 to the 63rd, which a signed negation could not hold.
            integer.magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                      : static_cast<unsigned long long>(v);
            integer.signedConversion = true;
            PutInteger(sink, spec, integer);
            return p + 1;
        }
        case L'u':
        case L'o':
        case L'x':
        case L'X':
            integer.magnitude = ReadUnsigned(args, spec.size);
            integer.base = conversion == L'u' ? 10 : conversion == L'o' ? 8 : 16;
            integer.upper = conversion == L'X';
            PutInteger(sink, spec, integer);
            return p + 1;
        case L'p': {
            // A fresh Spec keeps only alignment and width, so flags such as '#' or '0' and any
            // precision in the directive have no effect. Precision 16 supplies the leading zeros;
            // a null pointer prints as sixteen zeros.
            Spec pointer;
            pointer.left = spec.left;
            pointer.width = spec.width;
            pointer.precision = 16;
            integer.magnitude = reinterpret_cast<std::uintptr_t>(va_arg(args.ap, void*));
            integer.base = 16;
            integer.upper = true;
            PutInteger(sink, pointer, integer);
            return p + 1;
        }
        case L'c':
        case L'C': {
            const int c = va_arg(args.ap, int);
            const bool wide = conversion == L'c'
                                  ? spec.size != Size::kShort && spec.size != Size::kChar
                                  : IsWideSize(spec.size);
            PutCharacter(sink, spec,
                         wide ? static_cast<wchar_t>(c) : WidenByte(static_cast<char>(c)));
            return p + 1;
        }
        case L's':
        case L'S': {
            const bool wide = conversion == L's'
                                  ? spec.size != Size::kShort && spec.size != Size::kChar
                                  : IsWideSize(spec.size);
            if (wide) {
                PutWideString(sink, spec, va_arg(args.ap, const wchar_t*));
            } else {
                PutNarrowString(sink, spec, va_arg(args.ap, const char*));
            }
            return p + 1;
        }
        case L'e':
        case L'E':
        case L'f':
        case L'F':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            PutFloating(sink, spec, conversion, args);
            return p + 1;
        default:
            // Not a conversion of ours ("%n" included: nothing is stored through
            // an argument). The directive stands as written; no argument is used.
            if (conversion == L'\0') {
                // The format ended inside the directive, as in "100%". Returning p itself leaves
                // Format on the terminator; p + 1 would step past the end.
                sink.Put(start, static_cast<std::size_t>(p - start));
                return p;
            }
            sink.Put(start, static_cast<std::size_t>(p + 1 - start));
            return p + 1;
    }
}

template <class Sink>
void Format(Sink& sink, const wchar_t* format, va_list args) {
    if (format == nullptr) return;
    Args copy;
    // Works on a copy, so the caller's list does not move and can be used for another pass over
    // the same arguments.
    va_copy(copy.ap, args);
    const wchar_t* p = format;
    while (*p != L'\0' && !sink.Full()) {
        const wchar_t* run = p;
        while (*p != L'\0' && *p != L'%') ++p;
        sink.Put(run, static_cast<std::size_t>(p - run));
        // The run just written may have filled the sink. Then the conversion is skipped, its
        // argument stays unread and the loop ends.
        if (*p == L'%' && !sink.Full()) p = PutConversion(sink, p, copy);
    }
    va_end(copy.ap);
}

}  // namespace

std::size_t FormatBounded(wchar_t* out, std::size_t capacity, const wchar_t* format, va_list args) {
    // With no room even for a terminator, nothing is written. A null format is different: it
    // produces an empty, terminated text.
    if (out == nullptr || capacity == 0) return 0;
    BoundedSink sink(out, capacity);
    Format(sink, format, args);
    return sink.Finish();
}

// Keeps what out already holds. The string grows while arguments are still being read, so no text
// argument may point into out itself.
void FormatAppend(std::wstring& out, const wchar_t* format, va_list args) {
    AppendSink sink(out);
    Format(sink, format, args);
}

}  // namespace logcl
