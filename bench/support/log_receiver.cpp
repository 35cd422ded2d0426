/*
 * Takes the log pipe with a receiver in this process or with a started server program, and folds
 * either outcome into one flag.
 */
#include "support/log_receiver.h"

namespace bench {

namespace {
constexpr int kStartSeconds = 20;
}  // namespace

LogPipeReceiver::LogPipeReceiver(LogReceiverKind kind, int threads) {
    if (kind == LogReceiverKind::kDraining) {
        m_draining = std::make_unique<DrainingReceiver>(kLogPipe, threads);
        m_ok = m_draining->Ok();
    } else {
        m_ok = m_server.Start({kLogServerProgram, "--out", "/dev/null"}) &&
               m_server.WaitListening(kLogPipe, kStartSeconds);
    }
}

}  // namespace bench
