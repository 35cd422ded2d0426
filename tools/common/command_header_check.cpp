/*
 * Walks the four length-prefixed elements at the start of a message and describes the first that
 * does not fit. kHeader gives their order and the length rule of each; CommandHeaderProblem moves
 * one offset over them, and At words the place for its complaints. Bytes after the fourth element
 * are not looked at.
 */
#include "common/command_header_check.h"

#include <cstdint>

#include "platform/byte_order.h"

namespace tools {
namespace {

enum class Shape { kExactly, kWideText };

struct Expected {
    const char* name;
    Shape shape;
    std::uint32_t length;  // for kExactly
};

constexpr Expected kHeader[] = {{"version", Shape::kExactly, 4},
                                {"control-block", Shape::kExactly, 16},
                                {"command-name", Shape::kWideText, 0},
                                {"identity", Shape::kWideText, 0}};

std::string At(const Expected& e, std::size_t at) {
    return std::string("the ") + e.name + " element at byte " + std::to_string(at);
}

}  // namespace

std::string CommandHeaderProblem(const unsigned char* bytes, std::size_t size) {
    std::size_t at = 0;
    for (const Expected& e : kHeader) {
        // at never passes size, so this subtraction cannot wrap.
        if (size - at < 4) {
            return At(e, at) + " is missing: " + std::to_string(size - at) +
                   " bytes are left where its 4-byte length is needed";
        }
        const std::uint32_t length = platform::LoadLE32(bytes + at);
        if (e.shape == Shape::kExactly && length != e.length) {
            return At(e, at) + " is " + std::to_string(length) + " bytes long where " +
                   std::to_string(e.length) + " are needed";
        }
        if (e.shape == Shape::kWideText && (length < 2 || length % 2 != 0)) {
            return At(e, at) + " is " + std::to_string(length) +
                   " bytes long, which is no wide text (an even length of at least 2)";
        }
        // Compared with what is left, because adding length to at could overflow where size_t has
        // 32 bits.
        if (length > size - at - 4) {
            return At(e, at) + " is cut short: it says " + std::to_string(length) + " bytes and " +
                   std::to_string(size - at - 4) + " follow";
        }
        // Steps over prefix and content: at is 8 after the version and 28 after the control block.
        at += 4 + std::size_t{length};
    }
    return {};
}

}  // namespace tools
