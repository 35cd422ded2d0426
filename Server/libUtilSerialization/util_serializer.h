// The serializer interface and its base implementation: every value is one
// element, a 32-bit little-endian length and that many bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "libUtilSerialization/util_ipc_msg_buffer.h"

class ISerializer;

// Serialize in slot 1, Deserialize in slot 2. A virtual destructor would take
// two slots under the Itanium C++ ABI and push them down, so slot 0 is a
// plain function that the serializer never calls, and objects are never
// deleted through this interface.
class ISerializable {
  public:
    virtual void Unused() {}
    virtual bool Serialize(ISerializer& serializer) = 0;
    virtual bool Deserialize(ISerializer& serializer) = 0;

  protected:
    ~ISerializable() = default;
};

// Nine slots, in this order; no destructor (a serializer is destroyed through
// its own type or a buffer pointer).
class ISerializer {
  public:
    virtual std::uint32_t GetSize() = 0;
    virtual ISerializer& GetSerializer() = 0;
    virtual bool ExtractBlock(void* destination, std::uint32_t* size) = 0;
    virtual bool InsertBlock(const void* source, std::uint32_t length) = 0;
    virtual ISerializer& operator>>(ISerializable& object) = 0;
    virtual ISerializer& operator<<(ISerializable& object) = 0;
    virtual bool Reset() = 0;
    virtual void LoadFromBuffer(const unsigned char* bytes, std::uint32_t length) = 0;
    virtual void AttachBuffer(unsigned char* bytes, std::uint32_t length) = 0;
};

// Fixed-size values: integers and plain structures, stored as their bytes.
template <typename T>
concept FixedSizeValue = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> &&
                         !std::is_array_v<T> && !std::is_base_of_v<ISerializable, T>;

class CSerializer : public ISerializer, public CIPCMsgBuffer {
  public:
    CSerializer();
    ~CSerializer() override = default;

    std::uint32_t GetSize() override;
    ISerializer& GetSerializer() override;
    bool ExtractBlock(void* destination, std::uint32_t* size) override;
    bool InsertBlock(const void* source, std::uint32_t length) override;
    ISerializer& operator>>(ISerializable& object) override;
    ISerializer& operator<<(ISerializable& object) override;
    bool Reset() override;
    void LoadFromBuffer(const unsigned char* bytes, std::uint32_t length) override;
    // bytes must come from CAccBuffer::AllocateStorage: the serializer owns them.
    void AttachBuffer(unsigned char* bytes, std::uint32_t length) override;

    // Narrow string, null taken as empty: length + 1, the bytes and a zero byte.
    CSerializer& operator<<(const char* text);
    // Wide string: 2c + 2 bytes of UTF-16LE units and a zero unit.
    CSerializer& operator<<(const std::wstring& text);
    // Length N taken as signed: N > 0 gives the first N/2 - 1 units (none for
    // N = 1); N <= 0 leaves text as it was. The element is consumed either way.
    CSerializer& operator>>(std::wstring& text);

    template <FixedSizeValue T>
    CSerializer& operator<<(const T& value) {
        InsertBlock(&value, sizeof(T));
        return *this;
    }
    template <FixedSizeValue T>
    CSerializer& operator>>(T& value) {
        ExtractFixed(&value, sizeof(T));
        return *this;
    }

    CSerializer& operator=(const CSerializer& other);

    void WriteHeader();

    std::uint32_t m_dwVersion = 1;

  protected:
    // Reads the version element back: one word discarded, one into m_dwVersion.
    void ReadVersion();
    void ExtractFixed(void* value, std::uint32_t size);
    // An element whose length changed between a look and its read (its file
    // was rewritten): the short-read exception, code 0.
    [[noreturn]] static void ThrowChangedLength(int line);

    // Set by a serializer whose callers keep every narrow string they insert
    // valid and unchanged until the serializer is sent, reset or destroyed: a
    // large one is then read from where it is (AppendLasting) instead of copied.
    bool m_textOutlivesBuffer = false;
};
