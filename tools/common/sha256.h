// SHA-256 of a byte stream, for naming large saved messages by their content
// in a reference file instead of committing their bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

class Sha256 {
  public:
    Sha256();
    void Update(const void* data, std::size_t n);
    // The digest as 64 lowercase hex digits; the object is spent afterwards.
    std::string HexDigest();

  private:
    void Block(const unsigned char* block);

    std::array<std::uint32_t, 8> m_state;
    std::array<unsigned char, 64> m_pending{};
    std::size_t m_pendingSize = 0;
    std::uint64_t m_totalBytes = 0;
};

std::string Sha256Hex(const std::string& bytes);

}  // namespace tools
