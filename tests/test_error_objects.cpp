// Error objects: texts of the buffer codes, the one-line description, the
// file part of a source path, copying, and complete formatting.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "libUtilSerialization/util_format_string.h"
#include "libUtilSerialization/util_ipc_msg_buffer.h"
#include "libUtilSerialization/util_os_exception.h"

namespace {

// Table rows and hand-built objects are put through the exception classes and FormatString, and
// the resulting texts and fields are compared whole. A row gives the constructor arguments and an
// optional SetText value, then the texts expected back. GetDescription joins the text, the code
// and the file name with its line, so it shows several fields at once. The FormatString tests
// cover results from empty up to about 100,000 characters.
struct ExceptionCase {
    int code;
    const wchar_t* file;
    int line;
    const wchar_t* text;  // set with SetText; null: never set
    // Depends on the code alone: 0, 1 and 2 have a text, while 3, 5 and -1 give an empty string.
    const wchar_t* errorText;
    const wchar_t* description;
};

// The expected file name starts after the last slash, backslash or drive colon: D:file.cpp gives
// file.cpp. When there is a file name, an empty text keeps its separator, so the description then
// begins with a comma.
const ExceptionCase kExceptionCases[] = {
    {0, L"C:\\src\\Server\\libUtilSerialization\\util_ipc_msg_buffer.cpp", 12, nullptr,
     L"Out of range", L", (0), [util_ipc_msg_buffer.cpp|12]"},
    {1, L"/work/Server/libUtilSerialization/util_ipc_msg_buffer.cpp", 99, nullptr,
     L"Invalid buffer", L", (1), [util_ipc_msg_buffer.cpp|99]"},
    {2, L"rel\\dir/mixed\\file.name.h", 7, nullptr, L"Not owner", L", (2), [file.name.h|7]"},
    {5, L"x.cpp", 1, nullptr, L"", L", (5), [x.cpp|1]"},
    {3, L"x.cpp", 0, nullptr, L"", L", (3), [x.cpp|0]"},
    {-1, L"x.cpp", -4, nullptr, L"", L", (-1), [x.cpp|-4]"},
    {0, L"D:file.cpp", 3, nullptr, L"Out of range", L", (0), [file.cpp|3]"},
    {0, L"dir/noext", 3, nullptr, L"Out of range", L", (0), [noext|3]"},
    {0, L"dir/.hidden", 3, nullptr, L"Out of range", L", (0), [.hidden|3]"},
    {0, L"dir.d/name", 3, nullptr, L"Out of range", L", (0), [name|3]"},
    {0, L"a.cpp", 12, L"Bad read", L"Out of range", L"Bad read, (0), [a.cpp|12]"},
    {1, L"a.cpp", 12, L"", L"Invalid buffer", L", (1), [a.cpp|12]"},
    // Without a file name the text stands alone.
    {0, L"", 12, L"Bad read", L"Out of range", L"Bad read"},
    {0, L"C:\\folder\\", 12, L"Only text", L"Out of range", L"Only text"},
    {1, nullptr, 12, nullptr, L"Invalid buffer", L""},
};

TEST(ErrorObjects, TextsAndDescriptions) {
    for (const ExceptionCase& c : kExceptionCases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << (c.file ? c.file : L"(null)"));
        CIPCMsgBufferException e(c.code, c.file, c.line);
        if (c.text != nullptr) e.SetText(c.text);
        EXPECT_EQ(e.GetErrorCode(), c.code);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(e.GetType(), 4);
        EXPECT_EQ(e.m_nLine, c.line);
        EXPECT_EQ(e.GetErrorText(), c.errorText);
        EXPECT_EQ(e.GetDescription(), c.description);
    }
}

TEST(ErrorObjects, FileNameAndExtensionAreCutApart) {
    // Name and extension each fit 255 characters; a longer one is cut.
    const std::wstring longName(300, L'n');
    // With its dot this is 301 characters. The dot counts towards the limit, so b keeps the dot
    // and 254 letters.
    const std::wstring longExt = L"." + std::wstring(300, L'e');
    const OS::CException a(0, (L"C:\\dir\\" + longName + L".cpp").c_str(), 1);
    EXPECT_EQ(a.m_strFile, std::wstring(255, L'n') + L".cpp");
    const OS::CException b(0, (L"/dir/a" + longExt).c_str(), 1);
    EXPECT_EQ(b.m_strFile, L"a" + longExt.substr(0, 255));
    // Both parts are exactly at the limit, 255 letters and a dot with 254 more, so nothing is cut
    // and 510 characters remain.
    const OS::CException c(0, (std::wstring(255, L'n') + L"." + std::wstring(254, L'e')).c_str(),
                           1);
    EXPECT_EQ(c.m_strFile.size(), 255u + 255u);
}

TEST(ErrorObjects, ReturnValueObjectSetters) {
    OS::CReturnValueObj value;
    EXPECT_EQ(value.GetCode(), 0);
    EXPECT_EQ(value.GetType(), 0);
    EXPECT_EQ(value.GetText(false, false), L"");
    value.SetCode(-7);
    value.SetType(9);
    value.SetText(L"some text");
    EXPECT_EQ(value.GetCode(), -7);
    EXPECT_EQ(value.GetType(), 9);
    EXPECT_EQ(value.GetText(true, false), L"some text");
    EXPECT_EQ(value.GetText(false, true), L"some text");
    // Null is accepted and clears the text set above instead of leaving it in place.
    value.SetText(nullptr);
    EXPECT_EQ(value.GetText(true, true), L"");
}

TEST(ErrorObjects, CopiesCarryEveryField) {
    CIPCMsgBufferException original(1, L"C:\\x\\util_ipc_msg_buffer.cpp", 77);
    original.SetText(L"why");
    // 6 differs from the 4 that construction sets, so a copy that built its type afresh would be
    // noticed.
    original.SetType(6);
    try {
        throw original;
    } catch (const OS::CException& caught) {
        // The throw has already copied the object once. The cast through the base reference shows
        // that the derived type survived, and the copy below is made from that thrown object.
        const auto* buffer = dynamic_cast<const CIPCMsgBufferException*>(&caught);
        ASSERT_NE(buffer, nullptr);
        CIPCMsgBufferException copy(*buffer);
        EXPECT_EQ(copy.GetErrorCode(), 1);
        EXPECT_EQ(copy.GetType(), 6);
        EXPECT_EQ(copy.GetText(true, true), L"why");
        EXPECT_EQ(copy.m_strFile, L"util_ipc_msg_buffer.cpp");
        EXPECT_EQ(copy.m_nLine, 77);
        EXPECT_EQ(copy.GetErrorText(), L"Invalid buffer");
        EXPECT_EQ(copy.GetDescription(), L"why, (1), [util_ipc_msg_buffer.cpp|77]");
    }
}

// The description goes through the virtual slots.
class Renamed : public CIPCMsgBufferException {
  public:
    Renamed() : CIPCMsgBufferException(0, L"r.cpp", 5) {}
    std::wstring GetText(bool, bool) const override { return L"own text"; }
    // Differs from the 0 handed to the constructor, whose text would be "Out of range"; the empty
    // error text below shows that GetErrorText asks this method as well.
    int GetErrorCode() const override { return 42; }
};

TEST(ErrorObjects, DescriptionUsesOverriddenSlots) {
    const Renamed e;
    const OS::CException& base = e;
    EXPECT_EQ(base.GetDescription(), L"own text, (42), [r.cpp|5]");
    EXPECT_EQ(e.GetErrorText(), L"");  // code 42 has no text
}

TEST(ErrorObjects, FieldsInTheirOrder) {
    const CIPCMsgBufferException e(0, L"a.cpp", 1);
    // Addresses are compared as integers, because the language leaves the order of unrelated
    // pointers unspecified. The checks cover relative order, not offsets or padding.
    const auto at = [&](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    EXPECT_LT(at(&e.m_nCode), at(&e.m_nType));
    EXPECT_LT(at(&e.m_nType), at(&e.m_strText));
    EXPECT_LT(at(&e.m_strText), at(&e.m_strFile));
    EXPECT_LT(at(&e.m_strFile), at(&e.m_nLine));
}

struct FormatCase {
    const wchar_t* format;
    std::wstring argument;
    int number;
    std::wstring expected;
};

TEST(FormatString, CompleteResultOfAnyLength) {
    const std::wstring k4(4096, L'a');
    const std::wstring k100(100000, L'b');
    const FormatCase cases[] = {
        {L"%s|%d", L"x", 5, L"x|5"},
        {L"%s|%d", L"", -12, L"|-12"},
        {L"%s|%d", k4, 1, k4 + L"|1"},
        {L"[%s] %d", k100, 2147483647, L"[" + k100 + L"] 2147483647"},
        {L"%s%s", L"", 0, L""},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.expected.size());
        // Starts non-empty so that leaving the target alone or appending to it fails, above all in
        // the row whose expected result is empty.
        std::wstring out = L"previous contents";
        if (std::wstring(c.format) == L"%s%s") {
            FormatString(out, c.format, c.argument.c_str(), c.argument.c_str());
        } else {
            FormatString(out, c.format, c.argument.c_str(), c.number);
        }
        EXPECT_EQ(out, c.expected);
    }
}

TEST(FormatString, TargetMayAlsoBeAnArgument) {
    std::wstring text(5000, L'z');
    // The argument points into the target's own storage, so the result of 5002 characters has to
    // be complete before that storage is changed.
    FormatString(text, L"<%s>", text.c_str());
    EXPECT_EQ(text, L"<" + std::wstring(5000, L'z') + L">");
}

TEST(FormatString, DescriptionOfLongTextIsWhole) {
    CIPCMsgBufferException e(0, L"a.cpp", 9);
    const std::wstring text(20000, L't');
    e.SetText(text.c_str());
    EXPECT_EQ(e.GetDescription(), text + L", (0), [a.cpp|9]");
}

}  // namespace
