// Whether bytes begin as a V2 command message does: a version element of 4
// bytes, a control-block element of 16, then the command-name and identity
// elements as wide strings (an even length of at least 2, the zero unit
// included), each whole. The manager prints nothing that fails this, so that
// no header it would make up itself (a name "NULL", its own identity) ever
// reaches a line.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

// Empty when the header is whole; otherwise one sentence naming the element
// and the byte at which it fails, e.g. "the control-block element at byte 8
// is 11 bytes long where 16 are needed".
std::string CommandHeaderProblem(const unsigned char* bytes, std::size_t size);

}  // namespace tools
