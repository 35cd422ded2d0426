// What a server can see of the library's client end on Windows: the client
// lets itself be identified, never impersonated.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/named_pipe.h"

namespace {

constexpr const wchar_t* kPath = L"\\\\.\\pipe\\cmpexa_test_pipe_client_sqos";

class RawServer {
  public:
    RawServer()
        : m_pipe(::CreateNamedPipeW(kPath, PIPE_ACCESS_INBOUND,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                    4096, 1000, nullptr)) {}
    ~RawServer() {
        if (m_pipe != INVALID_HANDLE_VALUE) ::CloseHandle(m_pipe);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    HANDLE Get() const { return m_pipe; }

  private:
    HANDLE m_pipe;
};

// The impersonation level the server gets from its client, or -1 when the
// system gives it none to look at.
int ClientImpersonationLevel(HANDLE serverEnd) {
    if (!::ImpersonateNamedPipeClient(serverEnd)) return -1;
    HANDLE token = nullptr;
    int level = -1;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        SECURITY_IMPERSONATION_LEVEL value = SecurityAnonymous;
        DWORD size = 0;
        if (::GetTokenInformation(token, TokenImpersonationLevel, &value, sizeof(value), &size)) {
            level = static_cast<int>(value);
        }
        ::CloseHandle(token);
    }
    ::RevertToSelf();
    return level;
}

// Connects client to a fresh server end, moves one byte, and returns the
// impersonation level the server sees.
int LevelSeenByServer(platform::Handle (*open)()) {
    RawServer server;
    EXPECT_NE(server.Get(), INVALID_HANDLE_VALUE) << ::GetLastError();
    platform::UniqueHandle client(open());
    EXPECT_TRUE(client.Valid()) << ::GetLastError();
    if (!client.Valid()) return -1;
    ::ConnectNamedPipe(server.Get(), nullptr);  // the client is there already
    std::uint32_t written = 0;
    EXPECT_TRUE(
        platform::PipeWrite(client.Get(), "x", 1, &written, platform::Deadline::After(10000)));
    char byte = 0;
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(server.Get(), &byte, 1, &got, nullptr));
    return ClientImpersonationLevel(server.Get());
}

platform::Handle OpenAsTheLibraryDoes() {
    return platform::PipeOpenForWrite(kPath, platform::Deadline::After(10000));
}

// A client that asks to stay anonymous: shows whether the system honours a
// client's quality-of-service flags at all (Wine does not).
platform::Handle OpenAnonymous() {
    return reinterpret_cast<platform::Handle>(
        ::CreateFileW(kPath, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS | FILE_FLAG_OVERLAPPED, nullptr));
}

TEST(PipeClientWin32, ServerMayIdentifyTheClientButNotImpersonateIt) {
    const int anonymous = LevelSeenByServer(OpenAnonymous);
    if (anonymous != static_cast<int>(SecurityAnonymous) && anonymous != -1) {
        GTEST_SKIP() << "this system ignores a pipe client's quality of service (level "
                     << anonymous << " for an anonymous client)";
    }
    const int level = LevelSeenByServer(OpenAsTheLibraryDoes);
    if (level < 0) GTEST_SKIP() << "this system lets no server look at its client's token";
    EXPECT_EQ(level, static_cast<int>(SecurityIdentification));
}

}  // namespace
