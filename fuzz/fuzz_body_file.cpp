// Arbitrary bytes as a body file: a message off the pipe names it and is
// loaded and read to its end, once with no sender named and once from the
// file's owner (the claimed, checked path); then the same bytes are mapped as
// a result file and read in place. The file lives in a private folder, which is also the
// working folder, so seeds can name "mst00000.tmp" (the body itself) and
// "mst00001.tmp" (a body that is not there).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_extract.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/sender_identity.h"
#include "platform/utf16.h"

namespace {

std::string g_folder;
std::string g_bodyPath;

void RemoveFolder() {
    ::unlink(g_bodyPath.c_str());
    ::rmdir(g_folder.c_str());
}

std::string Le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

std::string WideElement(const std::wstring& text) {
    const std::u16string units = platform::ToUtf16(text);
    std::string out = Le32(static_cast<std::uint32_t>(units.size() * 2 + 2));
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    out.append(2, '\0');
    return out;
}

// Version, control block with the body-in-file flag, name, identity, path.
std::string PipeForm(const std::string& path) {
    std::string out = Le32(4) + Le32(1) + Le32(16);
    out += std::string("\x20\xAC\0\0", 4) + Le32(kFlagBodyInFile) + Le32(0) + Le32(0);
    out += WideElement(L"FUZZ") + WideElement(L"0105FUZZ1_2_3");
    out += WideElement(platform::FromUtf8(path));
    return out;
}

bool WriteBody(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(g_bodyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/cmpexa-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) {
        std::perror("cmpexa fuzz folder");
        std::abort();
    }
    g_folder = folder;
    g_bodyPath = g_folder + "/mst00000.tmp";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!WriteBody(data, size)) return 0;
    {
        const std::string pipe = PipeForm(g_bodyPath);
        CMsgSerializer msg(nullptr, kStorageMemory);
        try {
            msg.LoadFromBuffer(reinterpret_cast<const unsigned char*>(pipe.data()),
                               static_cast<std::uint32_t>(pipe.size()));
            fuzz::ExtractAll(msg);
        } catch (const CIPCMsgBufferException&) {
        }
    }
    if (!WriteBody(data, size)) return 0;
    {
        const std::string pipe = PipeForm(g_bodyPath);
        CMsgSerializer msg(nullptr, kStorageMemory);
        try {
            msg.LoadFromBuffer(reinterpret_cast<const unsigned char*>(pipe.data()),
                               static_cast<std::uint32_t>(pipe.size()),
                               platform::CurrentUserIdentity());
            fuzz::ExtractAll(msg);
        } catch (const CIPCMsgBufferException&) {
        }
    }
    if (!WriteBody(data, size)) return 0;
    {
        const std::wstring path = platform::FromUtf8(g_bodyPath);
        CMsgSerializer msg(nullptr, kStorageMemory);
        try {
            if (msg.IPCResultFromFileByMemMap(path.c_str())) fuzz::ExtractAll(msg);
        } catch (const CIPCMsgBufferException&) {
        }
    }
    ::unlink(g_bodyPath.c_str());
    return 0;
}
