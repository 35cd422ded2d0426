// The one reader of elements in bytes that another process wrote and may
// still be rewriting: every length word is fetched once, checked against the
// bytes held, and the payload handed out as a view of exactly that length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace serialization {

// An element's payload. A view points into the bytes it was read from and
// stays valid for as long as they do; its size never changes, whatever
// another process writes under it meanwhile.
using ElementView = std::span<const unsigned char>;

enum class ElementStatus {
    kRead,        // the view is the next element
    kEnd,         // no bytes left
    kLengthCut,   // fewer than 4 bytes left for a length word
    kPayloadCut,  // the length word claims more bytes than follow
};

class ElementReader {
  public:
    // Reads the elements of bytes[from, size); a from past size reads as cut.
    ElementReader(const unsigned char* bytes, std::size_t size, std::size_t from = 0)
        : m_bytes(bytes), m_size(bytes != nullptr ? size : 0), m_at(from) {}
    ElementReader(const std::string& bytes, std::size_t from = 0)
        : ElementReader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), from) {}

    // The next element into *payload; the reader then stands past it. Any
    // other status leaves the reader where it was, with Length() the length
    // word that was fetched (0 when none could be).
    ElementStatus Next(ElementView* payload);

    // Where the next element begins, from the start of the bytes.
    std::size_t Offset() const { return m_at; }
    // The length word that the last Next fetched.
    std::uint32_t Length() const { return m_length; }
    // The bytes left from Offset() on.
    std::size_t Remaining() const { return m_at < m_size ? m_size - m_at : 0; }
    bool AtEnd() const { return m_at == m_size; }

  private:
    const unsigned char* m_bytes;
    std::size_t m_size;
    std::size_t m_at;
    std::uint32_t m_length = 0;
};

// The 32-bit little-endian word at p, fetched from memory exactly once, so
// that a word another process rewrites cannot take two values in one check.
std::uint32_t FetchWordOnce(const unsigned char* p);

// A sentence saying why the element named what (e.g. "the command-name
// element") could not be read where reader stands after a status other than
// kRead: "the command-name element at byte 36 claims 500 bytes, but only 12
// follow".
std::string DescribeCut(const ElementReader& reader, ElementStatus status, const char* what);

}  // namespace serialization
