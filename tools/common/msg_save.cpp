#include "common/msg_save.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/utf16.h"

namespace tools {
namespace {

constexpr std::size_t kNameElementOffset = 28;  // after version and control block
constexpr std::size_t kFlagsOffset = 16;
constexpr std::uint32_t kBodyInFile = 2;
constexpr std::size_t kMaxSavedName = 64;

std::uint32_t Word(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The data of the element at *at, moving *at past it; false when it runs past
// the end.
bool NextElement(const std::string& bytes, std::size_t* at, std::string* data) {
    if (bytes.size() - *at < 4) return false;
    const std::uint32_t n = Word(bytes, *at);
    if (bytes.size() - *at - 4 < n) return false;
    *data = bytes.substr(*at + 4, n);
    *at += 4 + n;
    return true;
}

std::u16string Utf16LeZ(const std::string& data) {
    std::u16string units(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                         (static_cast<unsigned char>(data[2 * i + 1]) << 8));
    }
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return units;
}

std::filesystem::path PathOf(const std::string& utf8) {
    const auto* p = reinterpret_cast<const char8_t*>(utf8.data());
    return std::filesystem::path(std::u8string(p, p + utf8.size()));
}

std::unique_ptr<std::fstream> Open(const std::string& utf8, std::ios::openmode mode) {
    return platform::OpenFileStreamAt(platform::FromUtf8(utf8).c_str(), mode | std::ios::binary);
}

bool WriteAll(const std::string& path, const std::string& bytes) {
    auto out = Open(path, std::ios::out | std::ios::trunc);
    if (!out || !out->is_open()) return false;
    out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out->close();
    return !out->fail();
}

bool CopyFile(const std::string& from, const std::string& to) {
    auto in = Open(from, std::ios::in);
    if (!in || !in->is_open()) return false;
    auto out = Open(to, std::ios::out | std::ios::trunc);
    if (!out || !out->is_open()) return false;
    std::vector<char> chunk(1 << 16);
    while (*in) {
        in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out->write(chunk.data(), in->gcount());
    }
    if (in->bad()) return false;
    out->close();
    return !out->fail();
}

}  // namespace

std::string SavedNameOf(const std::string& bytes) {
    std::size_t at = kNameElementOffset;
    std::string data;
    if (bytes.size() < at || !NextElement(bytes, &at, &data)) return "unknown";
    const std::u16string name = Utf16LeZ(data);
    if (name.empty() || name.size() > kMaxSavedName) return "unknown";
    std::string out;
    for (const char16_t c : name) {
        const bool plain = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                           (c >= u'0' && c <= u'9') || c == u'_';
        if (!plain) return "unknown";
        out += static_cast<char>(c);
    }
    return out;
}

std::string BodyFilePathOf(const std::string& bytes) {
    if (bytes.size() < kFlagsOffset + 4 || (Word(bytes, kFlagsOffset) & kBodyInFile) == 0) {
        return {};
    }
    std::size_t at = 0;
    std::string data;
    for (int i = 0; i < 5; ++i) {  // version, control block, name, identity, path
        if (!NextElement(bytes, &at, &data)) return {};
    }
    const std::u16string units = Utf16LeZ(data);
    return platform::ToUtf8(platform::FromUtf16(units.data(), units.size()));
}

MessageSaver::MessageSaver(std::string dirUtf8) : m_dir(std::move(dirUtf8)) {
    std::error_code ec;
    std::filesystem::create_directories(PathOf(m_dir), ec);
    m_ok = std::filesystem::is_directory(PathOf(m_dir), ec);
}

bool MessageSaver::Save(const std::string& bytes, std::string* why) {
    char number[24];
    std::snprintf(number, sizeof number, "%06llu",
                  static_cast<unsigned long long>(m_count.fetch_add(1) + 1));
    const std::string stem = m_dir + "/" + number + "-" + SavedNameOf(bytes);
    if (!WriteAll(stem + ".msg", bytes)) {
        *why = "cannot write " + stem + ".msg";
        return false;
    }
    const std::string body = BodyFilePathOf(bytes);
    if (!body.empty() && !CopyFile(body, stem + ".body")) {
        *why = "cannot copy the body file " + body + " to " + stem + ".body";
        return false;
    }
    return true;
}

}  // namespace tools
