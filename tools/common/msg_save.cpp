#include "common/msg_save.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "common/msg_elements.h"
#include "platform/error_text.h"
#include "platform/file_mapping.h"
#include "platform/foreign_file.h"
#include "platform/utf16.h"

namespace tools {
namespace {

constexpr std::size_t kFlagsInBlock = 4;
constexpr std::uint32_t kBodyInFile = 2;
constexpr std::size_t kMaxSavedName = 64;
// Staged names tried before giving up (each taken one was left by a crash).
constexpr int kStagedAttempts = 100;
// Taken numbers a message's file moves past before it gives up: a folder of an
// earlier run holds at most this many messages in a row.
constexpr std::uint32_t kMaxNumbersSkipped = 1u << 20;
// A body file is copied in pieces of this size.
constexpr std::uint32_t kCopyChunk = 1 << 16;

// The units of a path or name element, its zero units at the end left out.
std::u16string TextOf(const std::string& data) {
    std::u16string units = Utf16Units(data);
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return units;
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
    // The flag first: a message in no file form costs no copy of its texts.
    if (!LeadingElements(bytes, 2, &elements) || elements[1].size() < kFlagsInBlock + 4 ||
        (Le32At(elements[1], kFlagsInBlock) & kBodyInFile) == 0) {
        return {};
    }
    elements.clear();
    if (!LeadingElements(bytes, 5, &elements)) return {};
    const std::u16string units = TextOf(elements[4]);
    return platform::ToUtf8(platform::FromUtf16(units.data(), units.size()));
}

MessageSaver::MessageSaver(std::string dirUtf8, std::uint64_t maxBodyBytes)
    : m_maxBodyBytes(maxBodyBytes) {
    m_folder = SaveFolder::Open(dirUtf8, &m_problem);
}

platform::UniqueHandle MessageSaver::CreateStaged(const std::string& suffix, std::string* name,
                                                  std::string* why) {
    // A staged name left by an earlier run is skipped, never reused.
    std::string failed;
    for (int attempt = 0; attempt < kStagedAttempts; ++attempt) {
        *name = ".staged-" + std::to_string(m_staged.fetch_add(1) + 1) + suffix;
        bool taken = false;
        platform::UniqueHandle file = m_folder->CreateNew(*name, &taken, &failed);
        if (file.Valid() || !taken) {
            if (!file.Valid()) *why = failed;
            return file;
        }
    }
    *why = failed;
    return platform::UniqueHandle();
}

std::string MessageSaver::StageBytes(const std::string& bytes, std::string* why) {
    std::string name;
    platform::UniqueHandle file = CreateStaged(".msg", &name, why);
    if (!file.Valid()) return {};
    if (!m_folder->Write(file.Get(), bytes.data(), bytes.size(), why)) {
        file.Reset();
        m_folder->Remove(name);
        return {};
    }
    return name;
}

std::string MessageSaver::StageBody(const std::string& from, const platform::SenderIdentity& sender,
                                    std::string* why) {
    const std::wstring path = platform::FromUtf8(from);
    const std::string cannot = "cannot copy the body file " + from;
    if (!platform::IsSpillFormFile(path.c_str())) {
        *why = cannot + ": it is not a spill file (a regular file named mst*.tmp)";
        return {};
    }
    const platform::UniqueHandle in(platform::OpenForeignFile(path.c_str(), sender, false));
    std::int64_t size = 0;
    if (!in.Valid() || !platform::FileSize(in.Get(), &size)) {
        *why = cannot + " (" + platform::ErrorText(platform::LastError()) + ")";
        return {};
    }
    // Before a byte is copied: a sparse file may claim any size.
    if (static_cast<std::uint64_t>(size) > m_maxBodyBytes) {
        *why = cannot + ": it is " + std::to_string(size) + " bytes, past the bound of " +
               std::to_string(m_maxBodyBytes) + " bytes (--max-message-size)";
        return {};
    }
    std::string name;
    platform::UniqueHandle out = CreateStaged(".body", &name, why);
    if (!out.Valid()) return {};
    std::vector<char> chunk(kCopyChunk);
    std::uint64_t copied = 0;
    for (;;) {
        std::uint32_t got = 0;
        if (!platform::ReadFromFile(in.Get(), chunk.data(), kCopyChunk, &got)) {
            *why = cannot + " (" + platform::ErrorText(platform::LastError()) + ")";
            break;
        }
        if (got == 0) return name;
        copied += got;
        if (copied > m_maxBodyBytes) {  // it grew while being copied
            *why = cannot + ": it grew past the bound of " + std::to_string(m_maxBodyBytes) +
                   " bytes (--max-message-size)";
            break;
        }
        if (!m_folder->Write(out.Get(), chunk.data(), got, why)) {
            *why = cannot + ": " + *why;
            break;
        }
    }
    out.Reset();
    m_folder->Remove(name);
    return {};
}

SavedMessage MessageSaver::Stage(const std::string& bytes, const platform::SenderIdentity& sender) {
    SavedMessage saved;
    saved.command = SavedNameOf(bytes);
    saved.stagedMsg = StageBytes(bytes, &saved.problem);
    const std::string body = BodyFilePathOf(bytes);
    if (!body.empty()) {
        std::string why;
        saved.stagedBody = StageBody(body, sender, &why);
        if (saved.stagedBody.empty()) saved.problem += (saved.problem.empty() ? "" : "; ") + why;
    }
    return saved;
}

std::string MessageSaver::Stem(std::uint64_t number, const std::string& command) const {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06llu",
                  static_cast<unsigned long long>(number + m_skipped.load()));
    return std::string(digits) + "-" + command;
}

bool MessageSaver::Commit(SavedMessage& saved, std::uint64_t number, std::string* why) {
    std::string problem = saved.problem;
    const auto add = [&problem](const std::string& text) {
        problem += (problem.empty() ? "" : "; ") + text;
    };
    // The message's file takes the first free number from its own on: the
    // files an earlier run left in the folder move this and every later
    // number past them, so the numbers still follow the lines.
    std::string stem = Stem(number, saved.command);
    if (!saved.stagedMsg.empty()) {
        for (std::uint32_t skips = 0;; ++skips) {
            bool taken = false;
            std::string failed;
            if (m_folder->Rename(saved.stagedMsg, stem + ".msg", &taken, &failed)) {
                saved.msgName = stem + ".msg";
                break;
            }
            if (!taken || skips == kMaxNumbersSkipped) {
                add(failed);
                break;
            }
            ++m_skipped;
            stem = Stem(number, saved.command);
        }
    }
    if (!saved.stagedBody.empty()) {
        bool taken = false;
        std::string failed;
        if (m_folder->Rename(saved.stagedBody, stem + ".body", &taken, &failed)) {
            saved.bodyName = stem + ".body";
        } else {
            add(failed);
        }
    }
    if (problem.empty()) return true;
    *why = problem;
    return false;
}

bool MessageSaver::Save(const std::string& bytes, const platform::SenderIdentity& sender,
                        std::string* why) {
    SavedMessage saved = Stage(bytes, sender);
    return Commit(saved, m_count.fetch_add(1) + 1, why);
}

}  // namespace tools
