// Writes the seed corpus of the fuzz targets: real messages as the library
// builds them, a pipe form of a spilled message, and a few hand-made headers.
// Usage: fuzz_make_corpus <corpus folder>   (writes <folder>/<target>/<seed>)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "liblogclient/logcl_command.h"
#include "platform/utf16.h"

namespace {

namespace fs = std::filesystem;

std::string Bytes(const CSerializer& msg) {
    // The explicit length keeps zero bytes, which a conversion from a C string would stop at.
    return std::string(reinterpret_cast<const char*>(msg.Data()), msg.BytesHeld());
}

void Write(const fs::path& folder, const std::string& name, const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in its failed state and turns the write into a no-op, so
    // this check catches that as well.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).string().c_str());
        std::exit(1);
    }
}

std::string BlackList() {
    CMsgSerializer msg(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
    msg << "10.0.0.1;10.0.0.2;192.168.1.0/24"
        << "hash:0123456789abcdef";
    return Bytes(msg);
}

std::string Purge() {
    CMsgSerializer msg(L"CMPEXAV2_PURGE_BLACK_LIST", kStorageMemory);
    return Bytes(msg);
}

std::string CertRenew() {
    CMsgSerializer msg(L"CMDHOV2_XDR_RENEW_CERT", kStorageMemory);
    // Purge adds no argument at all; this message gets one that is empty.
    msg << "";
    return Bytes(msg);
}

// One element of every encoding.
std::string EveryValue() {
    CMsgSerializer msg(L"CMPEXAV2_PUT_TI_BLACK_LIST", kStorageMemory);
    CMD_CONTROL_BLOCK block{};
    block.flags = 1;
    const unsigned char raw[5] = {1, 2, 3, 4, 5};
    // The cast on nullptr selects the narrow-string overload. Null, empty and filled values are
    // mixed so that the seed holds the edge forms next to the ordinary ones.
    msg << "narrow" << static_cast<const char*>(nullptr) << std::wstring(L"wide \u00e9")
        << std::wstring() << std::uint32_t{0xDEADBEEF} << std::uint64_t{42} << block;
    msg.InsertBlock(raw, sizeof raw);
    msg.InsertBlock(raw, 0);
    return Bytes(msg);
}

// A message too large for memory, in the pipe form PrepareToSend makes.
std::string SpilledPipeForm() {
    CMsgSerializer msg(L"CMPEXAV2_PUT_BLACK_LIST", kStorageFile);
    msg << "10.0.0.1";
    // Has to run before Bytes, because it makes the pipe form that is copied as the seed.
    msg.PrepareToSend();
    const std::string pipe = Bytes(msg);
    std::error_code ignored;
    // Removes the spilled body once the bytes are copied, so the seed names a file that is gone.
    // The error code overload keeps a failed removal from throwing.
    fs::remove(fs::path(std::wstring(msg.FileName())), ignored);
    return pipe;
}

// A pipe form naming a body file by a relative spill name.
std::string NamingBody(const wchar_t* name) {
    // Storage stays in memory and no body file is written: only the flag and the name claim that
    // there is one.
    CMsgSerializer msg(L"CMPEXAV2_PUT_BLACK_LIST", kStorageMemory);
    msg.m_controlBlock.flags = kFlagBodyInFile;
    msg.Reset();
    msg << std::wstring(name);
    return Bytes(msg);
}

// The control-block element 20 bytes long, then a name element of length 0.
std::string OddHeader() {
    CSerializer s;
    // The other 18 bytes are zero, as the initializer gives only the first two.
    const unsigned char block[20] = {0x20, 0xAC};
    s.InsertBlock(block, sizeof block);
    s.InsertBlock(block, 0);
    s << std::wstring(L"IDENT") << "arg";
    return Bytes(s);
}

// A LOG_WRITE message as the log client sends it: UTF-16LE, then one zero unit.
std::string LogWrite(std::int32_t level, const wchar_t* file, std::int32_t line,
                     const std::wstring& text) {
    CCmdProtocol message(L"LOG_WRITE");
    // The explicit integer types fix the overload, and so the type, of each appended value.
    message.Append(std::int32_t{1700000000})
        .Append(std::uint32_t{4660})
        .Append(std::uint32_t{291})
        .Append(level)
        .Append(file)
        .Append(line)
        .Append(text.c_str());
    const std::wstring wide = message.GetText();
    std::u16string units = platform::ToUtf16(wide);
    units.push_back(u'\0');
    std::string bytes;
    for (const char16_t u : units) {
        // Low byte first whatever the byte order of the host: 'E' (0x45) becomes 45 00.
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path load = root / "fuzz_load_message";
    const fs::path body = root / "fuzz_body_file";
    const fs::path compare = root / "fuzz_msg_compare";
    const std::pair<const char*, std::string> messages[] = {
        {"black_list", BlackList()},   {"purge", Purge()},          {"cert_renew", CertRenew()},
        {"every_value", EveryValue()}, {"odd_header", OddHeader()},
    };
    // Both targets get the same five seeds: one loads them as a message off the pipe, the other as
    // the content of a body file.
    for (const auto& [name, bytes] : messages) {
        Write(load, name, bytes);
        Write(body, name, bytes);
    }
    Write(compare, "black_list", BlackList());
    Write(compare, "purge", Purge());
    Write(compare, "odd_header", OddHeader());
    Write(load, "spilled_pipe_form", SpilledPipeForm());
    Write(compare, "spilled_pipe_form", SpilledPipeForm());
    Write(load, "names_missing_body", NamingBody(L"mst00001.tmp"));
    // That target stores its input as mst00000.tmp before loading it, so the body read from the
    // file is itself a message that names the same file.
    Write(body, "names_itself", NamingBody(L"mst00000.tmp"));
    Write(body, "names_missing_body", NamingBody(L"mst00001.tmp"));

    const fs::path log = root / "fuzz_log_write";
    // Takes code units as numbers because a lone surrogate cannot be written as a universal
    // character name in a string literal.
    const auto with = [](std::initializer_list<unsigned> units) {
        std::wstring text = L"[][svc.exe]";
        for (const unsigned u : units) text += static_cast<wchar_t>(u);
        return text;
    };
    Write(log, "example", LogWrite('E', L"C:\\src\\svc_main", 74, L"[][svc.exe]X failed"));
    // Covers a null file name together with a negative level and line, and a text that holds a
    // line break and a tab.
    Write(log, "null_file_negative", LogWrite(-1, nullptr, -3, L"two\r\nlines\ttab"));
    Write(log, "controls",
          LogWrite('D', L"f\x1b.cpp", 1, with({0x85, 0x9B, 0x7F, 0x01, 0x202E, 0x2066, 0xFEFF})));
    // 0xD800 is followed by 'A' and 0xDC00 has no high half before it, so both stand alone; 0xD83D
    // 0xDE00 is a proper pair, U+1F600. Level 300 does not fit in one byte.
    Write(log, "surrogates", LogWrite(300, L"f", 2, with({0xD800, 0x41, 0xDC00, 0xD83D, 0xDE00})));
    return 0;
}
