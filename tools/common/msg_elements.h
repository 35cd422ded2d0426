// Taking a V2 message's bytes apart for the tools that keep, compare and
// print raw messages: every element goes through the serialization layer's
// one checked element reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "libUtilSerialization/util_element_reader.h"
#include "platform/byte_order.h"

namespace tools {

// The 32-bit little-endian word at byte at of an element's data, which must
// hold at + 4 bytes.
inline std::uint32_t Le32At(const std::string& data, std::size_t at) {
    return platform::LoadLE32(data.data() + at);
}

inline std::string ElementData(serialization::ElementView view) {
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// The first n elements' data (all of them for n = SIZE_MAX). False when
// fewer than n come before the end or an element is cut short, or, with
// whole set, when the bytes do not end with the last element read.
inline bool SplitElements(const std::string& bytes, std::vector<std::string>* elements,
                          std::size_t n = SIZE_MAX, bool whole = true) {
    serialization::ElementReader reader(bytes);
    serialization::ElementView view;
    serialization::ElementStatus status = serialization::ElementStatus::kRead;
    while (elements->size() < n &&
           (status = reader.Next(&view)) == serialization::ElementStatus::kRead) {
        elements->push_back(ElementData(view));
    }
    if (n == SIZE_MAX) return status == serialization::ElementStatus::kEnd;
    return elements->size() == n && (!whole || reader.AtEnd());
}

// Empty when the bytes begin as a V2 command message does: a version element
// of 4 bytes, then whole control-block, command-name and identity elements.
// Otherwise a sentence that names the element and the byte where it fails.
inline std::string WhyNotV2CommandMessage(const unsigned char* bytes, std::size_t size) {
    static const char* const kHeader[] = {"the version element", "the control-block element",
                                          "the command-name element", "the identity element"};
    serialization::ElementReader reader(bytes, size);
    for (const char* what : kHeader) {
        serialization::ElementView view;
        const std::size_t at = reader.Offset();
        const serialization::ElementStatus status = reader.Next(&view);
        if (status != serialization::ElementStatus::kRead) {
            return "not a V2 command message: " + serialization::DescribeCut(reader, status, what);
        }
        if (at == 0 && view.size() != 4) {
            return "not a V2 command message: the version element at byte 0 has length " +
                   std::to_string(view.size()) + ", not 4";
        }
    }
    return {};
}

inline std::string WhyNotV2CommandMessage(const std::string& bytes) {
    return WhyNotV2CommandMessage(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
}

// The UTF-16LE units of an element's data (an odd last byte is left out).
inline std::u16string Utf16Units(const std::string& data) {
    return platform::Utf16LeUnits(data.data(), data.size());
}

inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
    const auto* p = reinterpret_cast<const char8_t*>(utf8.data());
    return std::filesystem::path(std::u8string(p, p + utf8.size()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace tools
