// Fuzzes the log printer's format parser with arbitrary format strings.
//
// The arguments are 32 pointers to one valid string and 8 doubles, and inputs with more
// than 8 conversions or 8 '*' are skipped, so no conversion can read past what was
// passed: every pointer a "%s" reads is the valid string, whatever it was meant to be.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rt/log_format.h"

namespace {

constexpr int kMaxPercents = 8;
constexpr int kMaxStars = 8;
const char kText[] = "text";

size_t format_with_args(char *out, size_t cap, const char *fmt) {
    const char *s = kText;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return velka_rt::log_format(out, cap, fmt, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s, s,
                                s, s, s, s, s, s, s, s, s, s, s, s, s, s, 1.0, 2.0, 3.0, 4.0, 5.0,
                                6.0, 7.0, 8.0);
#pragma GCC diagnostic pop
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string fmt(reinterpret_cast<const char *>(data), size);
    fmt = fmt.c_str();  // up to the first NUL
    int percents = 0;
    int stars = 0;
    for (char c : fmt) {
        percents += c == '%';
        stars += c == '*';
    }
    if (percents > kMaxPercents || stars > kMaxStars) {
        return 0;
    }
    // Small and exact-size buffers, so that a write past the end is caught.
    for (size_t cap : {size_t{0}, size_t{1}, size_t{7}, size_t{512}}) {
        char *out = static_cast<char *>(std::malloc(cap == 0 ? 1 : cap));
        size_t len = format_with_args(out, cap, fmt.c_str());
        if (cap > 0) {
            size_t shown = std::strlen(out);
            if (shown > len || shown >= cap) {
                std::abort();
            }
        }
        std::free(out);
    }
    return 0;
}
