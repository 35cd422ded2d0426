/*
 * Walks length-prefixed elements front to back and puts a failed read into words. Next moves the
 * offset only past a complete element. After a failure the reader therefore still holds the
 * position and length that DescribeCut reports, until Next is called again.
 */
#include "libUtilSerialization/util_element_reader.h"

namespace serialization {
namespace {

std::string Bytes(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

std::uint32_t FetchWordOnce(const unsigned char* p) {
    // Volatile loads: the compiler may neither fetch a byte twice nor fetch
    // it again later in place of the local.
    const volatile unsigned char* v = p;
    const std::uint32_t b0 = v[0];
    const std::uint32_t b1 = v[1];
    const std::uint32_t b2 = v[2];
    const std::uint32_t b3 = v[3];
    // Shifts make the result independent of host byte order: 10 02 00 00 gives 0x210.
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

ElementStatus ElementReader::Next(ElementView* payload) {
    m_length = 0;
    const std::size_t left = Remaining();
    // Remaining() is 0 both at and past the end, so this test must precede the kEnd one.
    if (m_at > m_size) return ElementStatus::kLengthCut;
    if (left == 0) return ElementStatus::kEnd;
    if (left < 4) return ElementStatus::kLengthCut;
    const std::uint32_t length = FetchWordOnce(m_bytes + m_at);
    m_length = length;
    // left is at least 4 here, so the subtraction cannot wrap: with 16 left, a claimed 500 fails
    // as 12 < 500.
    if (left - 4 < length) return ElementStatus::kPayloadCut;
    *payload = ElementView(m_bytes + m_at + 4, length);
    m_at += 4 + std::size_t{length};
    return ElementStatus::kRead;
}

std::string DescribeCut(const ElementReader& reader, ElementStatus status, const char* what) {
    const std::string at = std::string(what) + " at byte " + std::to_string(reader.Offset());
    const std::size_t left = reader.Remaining();
    switch (status) {
        case ElementStatus::kEnd:
            return std::string(what) + " is missing: the message ends at byte " +
                   std::to_string(reader.Offset());
        case ElementStatus::kLengthCut:
            return at + " is cut short: its 4-byte length has only " + Bytes(left);
        // Next gives this status only with 4 or more bytes left, which keeps left - 4 from
        // wrapping.
        case ElementStatus::kPayloadCut:
            return at + " claims " + Bytes(reader.Length()) + ", but only " +
                   std::to_string(left - 4) + (left - 4 == 1 ? " follows" : " follow");
        case ElementStatus::kRead:
            break;
    }
    return at + " was read";
}

}  // namespace serialization
