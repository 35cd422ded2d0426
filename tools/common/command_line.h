// The command manager's line for one message: decodes the bytes of a
// connection with the library's reading side (following the body file a
// message in file form names, which the reading side then deletes) and
// writes it as JSON:
//   {"pipe": ..., "command": ..., "identity": ..., "version": N, "flags": N,
//    "result": N, "arguments": [...]
// (the caller adds its own fields and the closing brace). An argument is
// {"text": ...} when it reads as text (its terminating zero left out),
// {"hex": ...} otherwise, {"bodyFile": ...} for a body file that could not
// be read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/json_out.h"
#include "platform/sender_identity.h"

namespace tools {

// Writes the line's fields into the output given.
using LineWriter = std::function<void(ChunkedOut&)>;
// Prints one line: hands the writer an output and ends the line.
using LinePrinter = std::function<void(const LineWriter&)>;

enum class DecodeOutcome {
    kPrinted,      // the message, its body file followed
    kPrintedPath,  // a message in file form whose body file could not be read
    kRefused,      // past the size bound
    kMalformed,    // not a V2 command message
};

struct DecodeReport {
    DecodeOutcome outcome = DecodeOutcome::kMalformed;
    std::string reason;  // a sentence, for every outcome but kPrinted
};

// Decodes the bytes of one connection and, unless they are refused or
// malformed, prints them through print (once). bytes may be emptied on the
// way (a long message is not held twice). sender is the pipe client's user:
// a body file is followed only when that user owns it. maxBytes bounds the
// whole message, its body file included.
DecodeReport DecodeCommandMessage(const char* pipe, std::string& bytes,
                                  const platform::SenderIdentity& sender, std::uint64_t maxBytes,
                                  const LinePrinter& print);

}  // namespace tools
