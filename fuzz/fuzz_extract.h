// Reads a loaded message to its end with every kind of extraction, in turn,
// until the message runs out or no kind makes progress any more.
#pragma once

#include <cstdint>
#include <string>

#include "libUtilSerialization/cp_CCmdProtocolV2.h"

namespace fuzz {

// Reads the payload of an element through ISerializable, as a caller's own
// object would.
class ProbeObject : public ISerializable {
  public:
    bool Serialize(ISerializer&) override { return true; }
    bool Deserialize(ISerializer& serializer) override {
        unsigned char bytes[8];
        // Passes in the room available; on return it holds what the call reports, which is not
        // looked at here.
        std::uint32_t size = sizeof bytes;
        return serializer.ExtractBlock(bytes, &size);
    }
};

// Touches every payload byte, so that a payload reaching past the storage
// shows up under AddressSanitizer.
inline unsigned Touch(const unsigned char* bytes, std::uint32_t count) {
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

inline void ExtractOne(CMsgSerializer& msg, int kind) {
    // Being volatile, the sink keeps the compiler from dropping the reads whose results end up in
    // it.
    volatile unsigned sink = 0;
    switch (kind) {
        case 0:
            sink = sink + msg.PeekLength();
            break;
        case 1: {
            std::uint32_t word = 0;
            // The cast picks the operator>> of the base buffer; case 6 reads the same type through
            // the serializer itself.
            static_cast<CIPCMsgBuffer&>(msg) >> word;
            sink = sink + word;
            break;
        }
        case 2: {
            const serialization::ElementView view = msg.ReadElementView();
            sink = sink + Touch(view.data(), static_cast<std::uint32_t>(view.size()));
            break;
        }
        case 3: {
            unsigned char bytes[16];
            std::uint32_t size = sizeof bytes;
            if (msg.ExtractBlock(bytes, &size)) sink = sink + Touch(bytes, size);
            break;
        }
        case 4: {
            std::uint32_t size = 0;
            unsigned char probe = 0;
            // Asks for the length first by offering no room, then reads again with a buffer of the
            // reported size. The 1 MiB cap keeps a huge claimed length from turning into a huge
            // allocation.
            if (!msg.ExtractBlock(&probe, &size) && size <= (1u << 20)) {
                std::string bytes(size, '\0');
                msg.ExtractBlock(bytes.data(), &size);
            }
            break;
        }
        case 5: {
            std::wstring text = L"kept";
            msg >> text;
            sink = sink + static_cast<unsigned>(text.size());
            break;
        }
        case 6: {
            std::uint32_t value = 0;
            msg >> value;
            sink = sink + value;
            break;
        }
        case 7: {
            CMD_CONTROL_BLOCK block{};
            msg >> block;
            sink = sink + block.flags;
            break;
        }
        case 8: {
            ProbeObject object;
            msg >> static_cast<ISerializable&>(object);
            break;
        }
        default: {
            std::uint64_t value = 0;
            msg >> value;
            sink = sink + static_cast<unsigned>(value);
            break;
        }
    }
}

// Must match the cases in ExtractOne, 0 to 8 plus the default. With a smaller number the last
// kinds would never run.
inline constexpr int kKinds = 10;

// Stops after ten steps in a row without progress, which means each kind has failed once on the
// same state. If step 3 moves, steps 4 to 13 try kinds 4 to 9 and then 0 to 3 before the loop
// gives up.
inline void ExtractAll(CMsgSerializer& msg) {
    int idle = 0;
    for (int step = 0; idle < kKinds; ++step) {
        const std::uint32_t pos = msg.CursorPosition();
        const std::uint32_t used = msg.BytesHeld();
        const unsigned char* data = msg.Data();
        try {
            ExtractOne(msg, step % kKinds);
        } catch (const CIPCMsgBufferException&) {
            return;
        }
        // The cursor alone is not enough: a step that changes the amount held or swaps the storage
        // is progress too, even when the cursor ends at the same offset.
        const bool moved =
            msg.CursorPosition() != pos || msg.BytesHeld() != used || msg.Data() != data;
        idle = moved ? 0 : idle + 1;
    }
}

}  // namespace fuzz
