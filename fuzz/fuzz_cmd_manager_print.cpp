// Arbitrary bytes as one connection's message to the command manager: the
// decode-and-print that turns them into a JSON line, from a sender that owns
// no file here (a body path in the bytes is then refused on its handle). A
// line must never hold a raw control character, and a refusal must say why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/command_line.h"
#include "common/json_out.h"
#include "platform/sender_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) return 0;
    // A user id that no account has: nothing the bytes may name is its own.
    static const platform::SenderIdentity stranger("4294967294");
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string line;
    int lines = 0;
    const tools::DecodeReport report = tools::DecodeCommandMessage(
        "pipe", bytes, stranger, 1u << 20, [&](const tools::LineWriter& write) {
            ++lines;
            tools::ChunkedOut out(
                [&](const char* chunk, std::size_t n) {
                    line.append(chunk, n);
                    return true;
                },
                16);
            write(out);
        });
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    const bool printed = report.outcome == tools::DecodeOutcome::kPrinted ||
                         report.outcome == tools::DecodeOutcome::kPrintedPath;
    if (lines != (printed ? 1 : 0)) std::abort();
    if (report.outcome != tools::DecodeOutcome::kPrinted && report.reason.empty()) std::abort();
    return 0;
}
