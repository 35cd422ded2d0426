// Arbitrary bytes as a saved message for the comparer and the saved-message
// tools: split into elements, checked as a command message, masked, and
// named, all through the one element reader. Whatever the bytes, a masked
// message must split again into as many whole elements as the bytes had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/msg_compare.h"
#include "common/msg_elements.h"
#include "common/msg_save.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> elements;
    tools::SplitElements(bytes, &elements);
    std::vector<std::string> leading;
    tools::SplitElements(bytes, &leading, 5, false);
    volatile std::size_t sink = tools::WhyNotV2CommandMessage(bytes).size();
    sink = sink + tools::SavedNameOf(bytes).size() + tools::BodyFilePathOf(bytes).size();

    std::string why;
    const std::optional<std::string> masked = tools::MaskVolatileParts(bytes, &why);
    if (!masked) return 0;
    std::vector<std::string> again;
    if (!tools::SplitElements(*masked, &again) || again.size() != elements.size()) {
        std::abort();  // masking must rewrite elements, never add, drop or cut one
    }
    return 0;
}
