// Descriptor 2 behind a line buffer. The runtime is the one place of a program that
// writes to the host's standard error, so the buffer is shared by everything it prints.
#include "platform/rt/log_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velka_rt {
namespace {

constexpr int kStderr = 2;
constexpr size_t kLineCapacity = 1024;

std::mutex g_lock;
char g_line[kLineCapacity];
size_t g_used = 0;

void write_all(const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(kStderr, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void flush_locked() {
    if (g_used > 0) {
        write_all(g_line, g_used);
        g_used = 0;
    }
}

void append_locked(const char *data, size_t len) {
    while (len > 0) {
        size_t room = kLineCapacity - g_used;
        size_t n = len < room ? len : room;
        std::memcpy(g_line + g_used, data, n);
        g_used += n;
        data += n;
        len -= n;
        if (g_used == kLineCapacity) {
            flush_locked();
        }
    }
}

void flush_at_exit() {
    log_stream_flush();
}

}  // namespace

void log_stream_write(const char *data, size_t len) {
    // exit() must not lose a line that is still in the buffer.
    static const bool flush_registered = std::atexit(flush_at_exit) == 0;
    (void)flush_registered;
    std::lock_guard<std::mutex> guard(g_lock);
    while (len > 0) {
        const char *newline = static_cast<const char *>(std::memchr(data, '\n', len));
        size_t n = newline == nullptr ? len : static_cast<size_t>(newline - data) + 1;
        if (newline != nullptr && g_used == 0) {
            write_all(data, n);  // a whole line: no copy
        } else {
            append_locked(data, n);
            if (newline != nullptr) {
                flush_locked();
            }
        }
        data += n;
        len -= n;
    }
}

void log_stream_flush() {
    std::lock_guard<std::mutex> guard(g_lock);
    flush_locked();
}

}  // namespace velka_rt

// The host's abort handler calls this, so that a line still in the buffer is not lost.
// The buffer is left alone if another thread is in the middle of a write.
extern "C" void velka_rt_log_flush_on_abort() {
    if (velka_rt::g_lock.try_lock()) {
        velka_rt::flush_locked();
        velka_rt::g_lock.unlock();
    }
}
