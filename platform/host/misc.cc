// The clock, and the exit paths: an abort ends the program with status 127, as on the
// device, after the streams are flushed.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <velka/time.h>

// The runtime's log line buffer (platform/rt/log_stream.cc), when the program links it.
extern "C" void velka_rt_log_flush_on_abort() __attribute__((weak));

namespace {

void on_abort(int) {
    if (velka_rt_log_flush_on_abort != nullptr) {
        velka_rt_log_flush_on_abort();
    }
    std::fflush(nullptr);
    _exit(127);
}

__attribute__((constructor)) void install_abort_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_abort;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);
}

}  // namespace

int velka_gettime(uint32_t clock_id, uint32_t flags, int64_t *out_ns) {
    (void)clock_id;
    (void)flags;
    if (out_ns == nullptr) {
        return ERR_BAD_ARGS;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *out_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return 0;
}
