/*
 * Supplies a foreign user as a binary SID and runs a reader directly in the test process, turning
 * a nonzero result into a failure.
 */
#include <windows.h>

#include <sddl.h>

#include <string>

#include "support/msgread_files.h"

namespace msgread {

namespace {

std::string SidBytes(const wchar_t* text) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text, &sid)) return {};
    // The bytes are copied out before LocalFree releases the SID; text that does not convert gives
    // an empty string.
    std::string bytes(static_cast<const char*>(sid), ::GetLengthSid(sid));
    ::LocalFree(sid);
    return bytes;
}

}  // namespace

platform::SenderIdentity OtherUser() {
    const std::string system = SidBytes(L"S-1-5-18");
    // Both sides are compared as raw SID bytes, not as text.
    if (system != OwnUser().Token()) return platform::SenderIdentity(system);
    return platform::SenderIdentity(SidBytes(L"S-1-5-19"));
}

::testing::AssertionResult Survives(const std::function<int()>& body) {
    const int code = body();
    if (code != 0) return ::testing::AssertionFailure() << "the reader ended with " << code;
    return ::testing::AssertionSuccess();
}

}  // namespace msgread
