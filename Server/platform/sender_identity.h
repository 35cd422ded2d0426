// Who sent a message: the user account at the client end of a pipe, as the
// server end saw it. Body files that a message names are trusted only when
// that user owns them.
#pragma once

#include <string>
#include <utility>

namespace platform {

// An opaque user identity. Empty ("none") when the receiver could not tell
// or gave none; the reading side then keeps its rule for callers that name
// no sender. POSIX: the user id as decimal text; Windows: the user's SID in
// its binary form. Copyable; any thread.
class SenderIdentity {
  public:
    SenderIdentity() = default;
    explicit SenderIdentity(std::string token) : m_token(std::move(token)) {}

    bool Known() const { return !m_token.empty(); }
    // The platform's encoding above; for the platform code and for tests.
    const std::string& Token() const { return m_token; }

  private:
    std::string m_token;
};

// The identity of the user the calling process runs as (POSIX: the effective
// user id; Windows: the user of the process token). None when it cannot be told.
SenderIdentity CurrentUserIdentity();

// The identity as text for display: POSIX the user id, Windows the SID in its
// string form ("S-1-5-21-..."); empty for none.
std::string UserText(const SenderIdentity& identity);

}  // namespace platform
