#include "common/msg_save.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "common/msg_elements.h"
#include "platform/env.h"
#include "platform/file_mapping.h"
#include "platform/foreign_file.h"
#include "platform/utf16.h"

namespace tools {
namespace {

constexpr std::size_t kFlagsInBlock = 4;
constexpr std::uint32_t kBodyInFile = 2;
constexpr std::size_t kMaxSavedName = 64;

// The units of a path or name element, its zero units at the end left out.
std::u16string TextOf(const std::string& data) {
    std::u16string units = Utf16Units(data);
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return units;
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

// Copies a body file the way the reading side opens it: only a spill-form
// regular file owned by the sender, opened without following a link or
// blocking, so that a peer cannot make the manager copy any other file.
bool CopyBodyFile(const std::string& from, const platform::SenderIdentity& sender,
                  const std::string& to) {
    const std::wstring path = platform::FromUtf8(from);
    if (!platform::IsSpillFormFile(path.c_str())) return false;
    const platform::UniqueHandle in(platform::OpenForeignFile(path.c_str(), sender, false));
    if (!in.Valid()) return false;
    auto out = Open(to, std::ios::out | std::ios::trunc);
    if (!out || !out->is_open()) return false;
    std::vector<char> chunk(1 << 16);
    std::uint32_t got = 0;
    while (platform::ReadFromFile(in.Get(), chunk.data(), static_cast<std::uint32_t>(chunk.size()),
                                  &got)) {
        if (got == 0) {
            out->close();
            return !out->fail();
        }
        out->write(chunk.data(), got);
    }
    return false;
}

// The first n elements; false when the message has fewer.
bool LeadingElements(const std::string& bytes, std::size_t n, std::vector<std::string>* out) {
    return SplitElements(bytes, out, n, false);
}

}  // namespace

std::string SavedNameOf(const std::string& bytes) {
    std::vector<std::string> elements;  // version, control block, name
    if (!LeadingElements(bytes, 3, &elements)) return "unknown";
    const std::u16string name = TextOf(elements[2]);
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
    std::vector<std::string> elements;  // version, control block, name, identity, path
    if (!LeadingElements(bytes, 5, &elements) || elements[1].size() < kFlagsInBlock + 4 ||
        (Le32At(elements[1], kFlagsInBlock) & kBodyInFile) == 0) {
        return {};
    }
    const std::u16string units = TextOf(elements[4]);
    return platform::ToUtf8(platform::FromUtf16(units.data(), units.size()));
}

MessageSaver::MessageSaver(std::string dirUtf8) : m_dir(std::move(dirUtf8)) {
    std::error_code ec;
    std::filesystem::create_directories(PathFromUtf8(m_dir), ec);
    m_ok = std::filesystem::is_directory(PathFromUtf8(m_dir), ec);
}

bool MessageSaver::Save(const std::string& bytes, const platform::SenderIdentity& sender,
                        std::string* why) {
    char number[24];
    std::snprintf(number, sizeof number, "%06llu",
                  static_cast<unsigned long long>(m_count.fetch_add(1) + 1));
    const std::string stem = m_dir + "/" + number + "-" + SavedNameOf(bytes);
    if (!WriteAll(stem + ".msg", bytes)) {
        *why = "cannot write " + stem + ".msg";
        return false;
    }
    const std::string body = BodyFilePathOf(bytes);
    if (!body.empty() && !CopyBodyFile(body, sender, stem + ".body")) {
        *why = "cannot copy the body file " + body + " to " + stem + ".body";
        return false;
    }
    return true;
}

}  // namespace tools
