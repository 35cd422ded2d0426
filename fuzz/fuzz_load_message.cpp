// Arbitrary bytes as a message off the pipe: load them, with no sender named
// and from a sender that owns no file here (a path in the bytes is then
// refused on its handle), then read every kind of value until the message
// runs out.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_extract.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "platform/sender_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) return 0;
    // A user id that no account has: nothing the bytes may name is its own.
    static const platform::SenderIdentity stranger("4294967294");
    for (const platform::SenderIdentity* sender :
         {static_cast<const platform::SenderIdentity*>(nullptr), &stranger}) {
        CMsgSerializer msg(nullptr, kStorageMemory);
        try {
            if (sender == nullptr) {
                msg.LoadFromBuffer(data, static_cast<std::uint32_t>(size));
            } else {
                msg.LoadFromBuffer(data, static_cast<std::uint32_t>(size), *sender);
            }
        } catch (const CIPCMsgBufferException&) {
            continue;
        }
        fuzz::ExtractAll(msg);
    }
    return 0;
}
