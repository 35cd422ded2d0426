// Who takes the log pipe for one benchmark: the raw draining receiver in this
// process, or the log server program writing its lines to /dev/null.
#pragma once

#include <memory>

#include "support/peer_process.h"
#include "support/raw_pipe.h"

namespace bench {

enum class LogReceiverKind { kDraining, kLogServer };

class LogPipeReceiver {
  public:
    // threads: the draining receiver's serving threads (the log server runs
    // with its default instances).
    LogPipeReceiver(LogReceiverKind kind, int threads);
    LogPipeReceiver(const LogPipeReceiver&) = delete;
    LogPipeReceiver& operator=(const LogPipeReceiver&) = delete;
    bool Ok() const { return m_ok; }

  private:
    std::unique_ptr<DrainingReceiver> m_draining;
    PeerProcess m_server;
    bool m_ok = false;
};

}  // namespace bench
