// velka_log: the log printer of every program.
#include <velka/log.h>

#include <cstdarg>
#include <cstring>

#include "platform/rt/log_format.h"
#include "platform/rt/log_stream.h"

namespace {

// One log call prints at most this much; a longer text is cut and keeps its line end.
constexpr size_t kMaxLogText = 1024;

bool ends_line(const char *fmt) {
    size_t n = fmt == nullptr ? 0 : std::strlen(fmt);
    return n > 0 && fmt[n - 1] == '\n';
}

}  // namespace

int velka_log(const char *fmt, ...) {
    char text[kMaxLogText];
    va_list ap;
    va_start(ap, fmt);
    size_t len = velka_rt::log_vformat(text, sizeof(text), fmt, ap);
    va_end(ap);
    size_t shown = len < sizeof(text) ? len : sizeof(text) - 1;
    if (shown < len && ends_line(fmt)) {
        text[shown - 1] = '\n';
    }
    velka_rt::log_stream_write(text, shown);
    return static_cast<int>(shown);
}
