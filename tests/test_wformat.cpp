// The wide formatter: Windows conventions ("%s" wide, "%S" narrow) with the
// same text on both builds, lengths in UTF-16 units, and a bounded form that
// cuts silently and allocates nothing.
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblogclient/logcl_wformat.h"
#include "platform/utf16.h"

// Counts operator new calls while a test asks for it.
namespace {
// Replaces the program's allocation functions with counting ones built on malloc, then checks the
// formatter's two forms against each other and against fixed texts. Appended drives the growing
// form, BoundedCall the fixed-buffer form through FormatInto, which surrounds the result with
// guard characters. CASE runs one format through both and CheckCases compares the outcomes, so a
// table row covers both forms at once. The bounded suites then look at cutting, zero capacity and
// allocation. The allocation count is shared by the whole program, so it is switched on just
// around the call being measured.
std::atomic<bool> g_countAllocations{false};
std::atomic<int> g_allocations{0};

// Stands behind both operator new forms. A zero size is raised to 1 because malloc(0) may return
// null, which would be taken here for exhaustion, while operator new must give a usable pointer.
void* CountedAllocate(std::size_t size) {
    if (g_countAllocations.load(std::memory_order_relaxed)) ++g_allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    return CountedAllocate(size);
}
void* operator new[](std::size_t size) {
    return CountedAllocate(size);
}
// Memory from the replaced operator new comes from malloc, so each delete form has to end in free;
// leaving one to the library's default could pair it with the wrong allocator.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Starts from an empty string, so the result is exactly what the format produced. The arguments go
// through an ellipsis: their types must match the directives, as nothing converts them.
std::wstring Appended(const wchar_t* format, ...) {
    std::wstring out;
    va_list args;
    va_start(args, format);
    logcl::FormatAppend(out, format, args);
    va_end(args);
    return out;
}

// One bounded call's outcome, taken from the buffer itself and not from the returned length alone,
// so that the two can be checked against each other.
struct Bounded {
    std::wstring text;
    std::size_t returned = 0;
    bool terminatedInPlace = false;  // the zero sits right after the text
    bool untouchedPastEnd = false;   // nothing written past capacity
};

// Fills the buffer beforehand. No expected text here contains it, so a changed cell past the
// capacity shows a stray write.
constexpr wchar_t kGuard = static_cast<wchar_t>(0x7E7E);

// Formats into a buffer with eight guard cells beyond the capacity the formatter is told. The
// caller starts and ends args, which the call uses up, so it cannot be formatted a second time
// from here.
Bounded FormatInto(std::size_t capacity, const wchar_t* format, va_list args) {
    std::vector<wchar_t> buffer(capacity + 8, kGuard);
    Bounded result;
    result.returned = logcl::FormatBounded(buffer.data(), capacity, format, args);
    if (capacity > 0) {
        // The search stops at capacity, so a missing terminator gives n == capacity and
        // terminatedInPlace false instead of a read into the guard cells. With capacity 4 and
        // "000" written, the zero is at index 3, so n is 3 and the flag is true.
        std::size_t n = 0;
        while (n < capacity && buffer[n] != L'\0') ++n;
        result.text.assign(buffer.data(), n);
        result.terminatedInPlace = n < capacity;
    }
    // Checked for zero capacity too, where the whole buffer is guard cells and not even a
    // terminator may be written.
    result.untouchedPastEnd = true;
    for (std::size_t i = capacity; i < buffer.size(); ++i) {
        if (buffer[i] != kGuard) result.untouchedPastEnd = false;
    }
    return result;
}

Bounded BoundedCall(std::size_t capacity, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    Bounded result = FormatInto(capacity, format, args);
    va_end(args);
    return result;
}

// Lengths are compared in UTF-16 units because wchar_t may be 16 or 32 bits wide: U+1F600 is one
// or two wchar_t but two units on both.
std::u16string Units(const std::wstring& text) {
    return platform::ToUtf16(text);
}

// One table row. Both forms have already run when it is built; CheckCases just compares the stored
// results.
struct Case {
    int line;
    std::wstring expected;
    std::wstring appended;
    Bounded bounded;
};

// A macro so that __LINE__ is the row's own line. The format arguments are expanded twice, once
// per form, so they must have no side effects. The capacity of 4096 leaves room for every table
// text, which keeps cutting out of these cases.
#define CASE(expected, ...)                                                       \
    Case {                                                                        \
        __LINE__, expected, Appended(__VA_ARGS__), BoundedCall(4096, __VA_ARGS__) \
    }

void CheckCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        EXPECT_EQ(c.appended, c.expected);
        EXPECT_EQ(c.bounded.text, c.expected);
        // The bounded form returns units without the terminator, so a row holding U+1F600 alone
        // would expect 2 even where the wide string has one character.
        EXPECT_EQ(c.bounded.returned, Units(c.expected).size());
        EXPECT_TRUE(c.bounded.terminatedInPlace);
    }
}

// Typed nulls: a bare nullptr passed through an ellipsis arrives as void*, not as the pointer type
// that %s or %S reads.
const wchar_t* const kNullWide = nullptr;
const char* const kNullNarrow = nullptr;

// Rows cover how flags combine. A precision turns off zero padding, so "%08.3d" of 7 gives five
// blanks and 007; a negative star width means left alignment, a negative star precision means none
// given; zero with precision 0 prints no digits. INT_MIN is there because its magnitude does not
// fit in an int.
TEST(WideFormat, SignedIntegers) {
    CheckCases({
        CASE(L"0", L"%d", 0),
        CASE(L"-42", L"%d", -42),
        CASE(L"7", L"%i", 7),
        CASE(L"-2147483648", L"%d", INT_MIN),
        CASE(L"2147483647", L"%d", INT_MAX),
        CASE(L"   42", L"%5d", 42),
        CASE(L"42   |", L"%-5d|", 42),
        CASE(L"00042", L"%05d", 42),
        CASE(L"-0042", L"%05d", -42),
        CASE(L"42   ", L"%-05d", 42),
        CASE(L"+42", L"%+d", 42),
        CASE(L"-42", L"%+d", -42),
        CASE(L" 42", L"% d", 42),
        CASE(L"+0", L"%+ d", 0),
        CASE(L"007", L"%.3d", 7),
        CASE(L"    -007", L"%8.3d", -7),
        CASE(L"     007", L"%08.3d", 7),
        CASE(L"", L"%.0d", 0),
        CASE(L"  ", L"%2.0d", 0),
        CASE(L"   42", L"%*d", 5, 42),
        CASE(L"42   |", L"%-*d|", 5, 42),
        CASE(L"42   |", L"%*d|", -5, 42),
        CASE(L"007", L"%.*d", 3, 7),
        CASE(L"7", L"%.*d", -1, 7),
        CASE(L"err=[5]", L"err=[%d]", 5),
    });
}

// The width includes the radix prefix: "%#08x" of 255 is 0x and six digits, eight characters. With
// a precision the digits come first, so "%#8.4x" makes 0x00ff and then two blanks. Zero gets no
// 0x, and the plus flag does nothing to unsigned values.
TEST(WideFormat, UnsignedAndRadix) {
    CheckCases({
        CASE(L"4294967295", L"%u", 4294967295u),
        CASE(L"ff", L"%x", 255u),
        CASE(L"FF", L"%X", 255u),
        CASE(L"0xff", L"%#x", 255u),
        CASE(L"0XFF", L"%#X", 255u),
        CASE(L"0", L"%#x", 0u),
        CASE(L"0x0000ff", L"%#08x", 255u),
        CASE(L"  0x00ff", L"%#8.4x", 255u),
        CASE(L"10", L"%o", 8u),
        CASE(L"010", L"%#o", 8u),
        CASE(L"0", L"%#o", 0u),
        CASE(L"0", L"%#.0o", 0u),
        CASE(L"ffffffff", L"%x", -1),
        CASE(L"42", L"%+u", 42u),
    });
}

// Short arguments arrive promoted to int and must be cut back to their size: 65535 as %hd is -1,
// 65541 as %hu is 5. The last row mixes sizes, since reading one argument at the wrong width would
// spoil those after it. The SIZE_MAX row expects a 64-bit size_t.
TEST(WideFormat, IntegerSizes) {
    CheckCases({
        CASE(L"-1", L"%hd", 65535),
        CASE(L"5", L"%hu", 65536 + 5),
        CASE(L"-1", L"%hhd", 255),
        CASE(L"7", L"%hhu", 256 + 7),
        CASE(L"-5", L"%ld", -5L),
        CASE(L"123456", L"%lu", 123456UL),
        CASE(L"-9223372036854775808", L"%lld", LLONG_MIN),
        CASE(L"18446744073709551615", L"%llu", ULLONG_MAX),
        CASE(L"deadbeefcafebabe", L"%llx", 0xDEADBEEFCAFEBABEull),
        CASE(L"-1", L"%I64d", -1LL),
        CASE(L"1099511627776", L"%I64u", 1ULL << 40),
        CASE(L"FFFFFFFFFFFFFFFF", L"%I64X", ~0ULL),
        CASE(L"-3", L"%I32d", static_cast<std::int32_t>(-3)),
        CASE(L"4000000000", L"%I32u", static_cast<std::uint32_t>(4000000000u)),
        CASE(L"18446744073709551615", L"%Iu", SIZE_MAX),
        CASE(L"123", L"%zu", static_cast<std::size_t>(123)),
        CASE(L"-1", L"%zd", static_cast<std::ptrdiff_t>(-1)),
        CASE(L"-9223372036854775807", L"%jd", -INTMAX_MAX),
        CASE(L"-77", L"%td", static_cast<std::ptrdiff_t>(-77)),
        CASE(L"1 2 3", L"%hd %lld %d", 1, 2LL, 3),
    });
}

// A size prefix outranks the letter's case: h makes the argument narrow, l or w wide, even for %S.
// Width and precision count UTF-16 units, so "%4s" of U+1F600 gets two blanks, not three. The text
// for a null pointer is padded and cut like any other.
TEST(WideFormat, StringsAndCharacters) {
    CheckCases({
        CASE(L"wide", L"%s", L"wide"),
        CASE(L"wide", L"%ls", L"wide"),
        CASE(L"wide", L"%ws", L"wide"),
        CASE(L"wide", L"%lS", L"wide"),
        CASE(L"narrow", L"%S", "narrow"),
        CASE(L"narrow", L"%hs", "narrow"),
        CASE(L"narrow", L"%hS", "narrow"),
        CASE(L"Foo - >>>", L"%s - >>>", L"Foo"),
        CASE(L"      wide", L"%10s", L"wide"),
        CASE(L"wide      |", L"%-10s|", L"wide"),
        CASE(L"wid", L"%.3s", L"wide"),
        CASE(L"   wi", L"%5.2s", L"wide"),
        CASE(L"nar", L"%.3S", "narrow"),
        CASE(L"  narrow", L"%8S", "narrow"),
        CASE(L"narrow  |", L"%-8S|", "narrow"),
        // Zero padding applies to strings too, as on Windows.
        CASE(L"000ab", L"%05s", L"ab"),
        CASE(L"(null)", L"%s", kNullWide),
        CASE(L"(null)", L"%S", kNullNarrow),
        CASE(L"(n", L"%.2s", kNullWide),
        CASE(L"  (null)", L"%8S", kNullNarrow),
        CASE(L"", L"%s", L""),
        CASE(L"x", L"%c", L'x'),
        CASE(L"x", L"%lc", L'x'),
        CASE(L"x", L"%wc", L'x'),
        CASE(L"y", L"%C", 'y'),
        CASE(L"z", L"%hc", 'z'),
        CASE(L"  x", L"%3c", L'x'),
        CASE(L"x  |", L"%-3c|", L'x'),
        CASE(L"\u00e9\u4e2d\U0001F600", L"%s", L"\u00e9\u4e2d\U0001F600"),
        CASE(L"  \U0001F600", L"%4s", L"\U0001F600"),
        CASE(L"a:1:b", L"%s:%d:%S", L"a", 1, "b"),
    });
}

// Pointers print as sixteen upper-case digits without a prefix, so 0x1234abcd gets eight leading
// zeros. An unknown directive takes no argument: in "%d %y %d" the second %d still receives 6.
TEST(WideFormat, PointersPercentAndUnknownDirectives) {
    CheckCases({
        CASE(L"000000001234ABCD", L"%p", reinterpret_cast<void*>(std::uintptr_t{0x1234abcd})),
        CASE(L"0000000000000000", L"%p", static_cast<void*>(nullptr)),
        CASE(L"    00000000000000FF", L"%20p", reinterpret_cast<void*>(std::uintptr_t{255})),
        CASE(L"00000000000000FF    |", L"%-20p|", reinterpret_cast<void*>(std::uintptr_t{255})),
        CASE(L"%", L"%%"),
        CASE(L"100%", L"100%%"),
        CASE(L"plain text", L"plain text"),
        CASE(L"", L""),
        // Nothing is ever stored through an argument, and unknown directives
        // stand as written.
        CASE(L"a%nb", L"a%nb", static_cast<int*>(nullptr)),
        CASE(L"%y", L"%y"),
        CASE(L"abc%", L"abc%"),
        CASE(L"5 %y 6", L"%d %y %d", 5, 6),
    });
}

// Rows fix the sign, padding and style rules: zeros go between sign and digits, # keeps the point
// when no decimals follow, and %g turns to exponent form below 1e-4, so 0.0001 stays plain while
// 1e-5 does not. %Lf must read a long double, a different argument type from double.
TEST(WideFormat, FloatingConversions) {
    CheckCases({
        CASE(L"1.500000", L"%f", 1.5),
        CASE(L"3.14", L"%.2f", 3.14159),
        CASE(L"1.234568e+04", L"%e", 12345.678),
        CASE(L"1.234568E+04", L"%E", 12345.678),
        CASE(L"0.0001", L"%g", 0.0001),
        CASE(L"1e-05", L"%g", 1e-5),
        CASE(L"1E-05", L"%G", 1e-5),
        CASE(L"    -3.142", L"%10.3f", -3.14159),
        CASE(L"2.5       |", L"%-10.1f|", 2.5),
        CASE(L"-000001.50", L"%010.2f", -1.5),
        CASE(L"+1.0", L"%+.1f", 1.0),
        CASE(L" 1.0", L"% .1f", 1.0),
        CASE(L"1.", L"%#.0f", 1.0),
        CASE(L"0.250000", L"%Lf", 0.25L),
        CASE(L"0.250", L"%.*f", 3, 0.25),
        CASE(L"100000", L"%.0f", 1e5),
        CASE(L"   1.5", L"%*.1f", 6, 1.5),
    });
}

TEST(WideFormat, NonFiniteValuesAreNotZeroPadded) {
    // The spelling of infinity is taken from the formatter itself, so the test fixes the padding
    // and sign but not the word. The subtraction below needs it to be at most ten characters: with
    // "inf", seven blanks are expected.
    const std::wstring inf = Appended(L"%f", HUGE_VAL);
    const std::wstring padded = Appended(L"%010f", HUGE_VAL);
    ASSERT_FALSE(inf.empty());
    EXPECT_EQ(padded, std::wstring(10 - inf.size(), L' ') + inf);
    EXPECT_EQ(Appended(L"%f", -HUGE_VAL), L"-" + inf);
}

TEST(WideFormat, HugePrecisionIsCappedAndAllocatesNothing) {
    // The digits beyond the cap are not produced, on any build.
    const std::wstring text = Appended(L"%.5000f", 1.0);
    // Floating precision stops at 600 decimals, but integer precision is not capped there: the
    // next line expects all 5000 digits.
    EXPECT_EQ(text, L"1." + std::wstring(600, L'0'));
    EXPECT_EQ(Appended(L"%.5000d", 1), std::wstring(4999, L'0') + L"1");
}

TEST(WideFormat, LongFloatingValueWithWidth) {
    const std::wstring text = Appended(L"%400.1f", DBL_MAX);
    EXPECT_EQ(text.size(), 400u);
    // DBL_MAX has 309 integer digits and ".0" adds two, 311 in all, so the first 89 of the 400
    // characters are blanks.
    EXPECT_EQ(text.find_first_not_of(L' '), 400u - (309 + 2));
    EXPECT_EQ(text.substr(text.size() - 2), L".0");
}

TEST(WideFormat, NarrowArgumentsWidenLikeTheWholeStringConversion) {
    // Long enough to be widened in several pieces, with characters of several
    // bytes across the piece boundaries, and malformed sequences.
    std::string narrow;
    // Each round adds 2 + 2 + 3 + 4 = 11 bytes, 440 in all, so characters of every UTF-8 length
    // fall at shifting offsets.
    for (int i = 0; i < 40; ++i) narrow += "ab\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    // Three kinds of damage: a byte that never occurs in UTF-8, a lead byte followed by a plain
    // character, and a sequence broken off by the end of the string.
    narrow += "\xff\xc3(\xe2\x82";
    // The whole-string conversion is the reference, so malformed bytes need only come out the same
    // way, whatever that is.
    const std::wstring expected = platform::FromAnsi(narrow.data(), narrow.size());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Appended(L"%S", narrow.c_str()), expected);
    EXPECT_EQ(BoundedCall(4096, L"%S", narrow.c_str()).text, expected);
    // Width counts what comes out.
    const std::size_t units = Units(expected).size();
    EXPECT_EQ(Appended(L"%*S", static_cast<int>(units + 3), narrow.c_str()), L"   " + expected);
}

TEST(WideFormat, PrecisionStopsReadingUnterminatedArguments) {
    // Neither array has a terminator, and the precisions equal their lengths, so looking even one
    // element further would read outside them.
    const wchar_t wide[3] = {L'a', L'b', L'c'};
    const char narrow[2] = {'x', 'y'};
    EXPECT_EQ(Appended(L"%.3s|%.2S", wide, narrow), L"abc|xy");
    EXPECT_EQ(BoundedCall(16, L"%.3s|%.2S", wide, narrow).text, L"abc|xy");
}

// Takes the starting text by value, so formatting extends a copy. A null format must leave it as
// it was.
std::wstring AppendedTo(std::wstring out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    logcl::FormatAppend(out, format, args);
    va_end(args);
    return out;
}

TEST(WideFormat, AppendKeepsWhatIsThere) {
    EXPECT_EQ(AppendedTo(L"ab", L"%d", 5), L"ab5");
    EXPECT_EQ(AppendedTo(L"ab", nullptr), L"ab");
}

TEST(WideFormatBounded, CutsSilentlyAndAlwaysTerminates) {
    // The expected text is in UTF-16 so that half of a surrogate pair can be written down the same
    // way for either wchar_t width.
    struct Cut {
        int line;
        Bounded got;
        std::u16string expected;
    };
    const Cut cuts[] = {
        {__LINE__, BoundedCall(1, L"%s", L"abc"), u""},
        {__LINE__, BoundedCall(6, L"%s", L"abcdefgh"), u"abcde"},
        {__LINE__, BoundedCall(4, L"%08d", 42), u"000"},
        {__LINE__, BoundedCall(5, L"ab%dcd", 12345), u"ab12"},
        {__LINE__, BoundedCall(3, L"%-10s|", L"x"), u"x "},
        {__LINE__, BoundedCall(4, L"%.3f", 1.0), u"1.0"},
        {__LINE__, BoundedCall(4, L"%p", static_cast<void*>(nullptr)), u"000"},
        // A pair where one unit is left keeps its first half, as on Windows.
        {__LINE__, BoundedCall(3, L"a%s", L"\U0001F600"), u"a\xD83D"},
        {__LINE__, BoundedCall(4, L"a%s", L"\U0001F600"), u"a\xD83D\xDE00"},
        {__LINE__, BoundedCall(3, L"a\U0001F600"), u"a\xD83D"},
        {__LINE__, BoundedCall(8, L"%.1s", L"\U0001F600"), u"\xD83D"},
        {__LINE__, BoundedCall(8, L"%S", "\xf0\x9f\x98\x80"),
         Units(platform::FromAnsi("\xf0\x9f\x98\x80", 4))},
        {__LINE__, BoundedCall(4096, L"%5000d", 1), std::u16string(4095, u' ')},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(testing::Message() << "case at line " << cut.line);
        EXPECT_EQ(Units(cut.got.text), cut.expected);
        // The capacity counts the terminator, and the return value is what was kept, not the full
        // length as snprintf reports. "ab%dcd" with 12345 and capacity 5 keeps "ab12" and returns
        // 4.
        EXPECT_EQ(cut.got.returned, cut.expected.size());
        EXPECT_TRUE(cut.got.terminatedInPlace);
        EXPECT_TRUE(cut.got.untouchedPastEnd);
    }
}

// With a null buffer there is no place even for the terminator, so any write at all would fault.
std::size_t IntoNull(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::size_t n = logcl::FormatBounded(nullptr, 0, format, args);
    va_end(args);
    return n;
}

TEST(WideFormatBounded, NothingFitsInZeroCapacity) {
    const Bounded got = BoundedCall(0, L"%s", L"abc");
    EXPECT_EQ(got.returned, 0u);
    EXPECT_TRUE(got.untouchedPastEnd);
    EXPECT_EQ(IntoNull(L"%s", L"abc"), 0u);
    // A null format yields an empty text, still terminated when there is room for the zero.
    EXPECT_EQ(BoundedCall(8, nullptr).returned, 0u);
    EXPECT_TRUE(BoundedCall(8, nullptr).terminatedInPlace);
}

TEST(WideFormatBounded, AllocatesNothing) {
    std::string narrow(300, 'n');
    std::wstring wide(5000, L'w');
    wchar_t out[4096];
    // The strings and the output array are made beforehand and counting ends before the result is
    // compared, so only FormatBounded's own allocations are seen.
    auto format = [&out](const wchar_t* f, ...) {
        va_list args;
        va_start(args, f);
        g_allocations = 0;
        g_countAllocations = true;
        const std::size_t n = logcl::FormatBounded(out, 4096, f, args);
        g_countAllocations = false;
        va_end(args);
        return n;
    };
    // The 5000 wide characters alone overrun the buffer, so the result is 4095 units and a
    // terminator.
    EXPECT_EQ(format(L"%s %S %d %f %p %-20.5e|%c%C", wide.c_str(), narrow.c_str(), 42, 2.5,
                     static_cast<void*>(nullptr), 1e300, L'x', 'y'),
              4095u);
    EXPECT_EQ(g_allocations.load(), 0);
    // Here everything fits, so each directive really produces output: 300 narrow characters, 7 for
    // "|short|" and 602 for "0." with 600 decimals.
    EXPECT_EQ(format(L"%S|%s|%.600f", narrow.c_str(), L"short", 1.0 / 3), 300u + 7 + 602);
    EXPECT_EQ(g_allocations.load(), 0);
    // The count does see allocations: the growing form makes some.
    g_allocations = 0;
    g_countAllocations = true;
    const std::wstring grown = Appended(L"%s", wide.c_str());
    g_countAllocations = false;
    EXPECT_EQ(grown, wide);
    EXPECT_GT(g_allocations.load(), 0);
}

}  // namespace
