// velka_assert_fail: the end of a program whose assertion failed.
#include <velka/assert.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rt/log_stream.h"

namespace {

constexpr int kAssertExitStatus = 127;

// The source file as the message names it: no directory, no extension.
void source_name(const char *path, char *out, size_t cap) {
    const char *base = path == nullptr ? "" : path;
    const char *slash = std::strrchr(base, '/');
    if (slash != nullptr) {
        base = slash + 1;
    }
    const char *dot = std::strrchr(base, '.');
    size_t n = dot == nullptr || dot == base ? std::strlen(base) : static_cast<size_t>(dot - base);
    if (n >= cap) {
        n = cap - 1;
    }
    std::memcpy(out, base, n);
    out[n] = '\0';
}

}  // namespace

void velka_assert_fail(const char *cond, const char *file, const char *func, int line) {
    char name[128];
    source_name(file, name, sizeof(name));
    char text[1024];
    // Formatted without the log printer's rules: the line number must always show.
    int n = std::snprintf(text, sizeof(text), "Assert fail: %s (%s: %s: %d)\n",
                          cond == nullptr ? "" : cond, name, func == nullptr ? "" : func, line);
    if (n > 0) {
        size_t len =
            static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
        text[len - 1] = '\n';  // a cut message still ends its line
        velka_rt::log_stream_flush();
        velka_rt::log_stream_write(text, len);
    }
    velka_rt::log_stream_flush();
    std::fflush(nullptr);
    std::_Exit(kAssertExitStatus);
}
