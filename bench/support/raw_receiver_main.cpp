// The raw draining receiver as a program of its own, so that it runs where a
// peer program runs (another process) and can be traced as one:
//   cmpexa-bench-receiver PIPE THREADS [MESSAGES]
// owns pipe PIPE with THREADS serving threads and drains every connection;
// exits after MESSAGES connections that carried bytes, or on SIGTERM/SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/raw_pipe.h"

namespace {

void StopNow() {
    ::kill(::getpid(), SIGTERM);
}

bool Count(const char* text, long long low, long long* value) {
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || n < low) return false;
    *value = n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long long threads = 0;
    long long messages = 0;
    if (argc < 3 || argc > 4 || !Count(argv[2], 1, &threads) ||
        (argc == 4 && !Count(argv[3], 1, &messages))) {
        std::fputs("usage: cmpexa-bench-receiver PIPE THREADS [MESSAGES]\n", stderr);
        return 2;
    }
    // Blocked before any thread starts: only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    bench::DrainingReceiver receiver(argv[1], static_cast<int>(threads), 0);
    if (!receiver.Ok()) {
        std::fprintf(stderr, "cmpexa-bench-receiver: cannot own pipe %s\n", argv[1]);
        return 1;
    }
    if (messages > 0) receiver.OnMessages(static_cast<std::uint64_t>(messages), StopNow);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
