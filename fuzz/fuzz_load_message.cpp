// Arbitrary bytes as a message off the pipe: load them, then read every kind
// of value until the message runs out.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_extract.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) return 0;
    CMsgSerializer msg(nullptr, kStorageMemory);
    try {
        msg.LoadFromBuffer(data, static_cast<std::uint32_t>(size));
    } catch (const CIPCMsgBufferException&) {
        return 0;
    }
    fuzz::ExtractAll(msg);
    return 0;
}
