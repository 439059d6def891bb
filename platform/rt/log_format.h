// The log printer's formatter, apart from its output so that it can be tested and fuzzed.
//
// printf-style conversions, with two rules that keep addresses and large values out of
// the log: an integer or pointer argument outside -4096..4096 prints as "***" unless the
// letter 'x' directly follows the conversion ("%dx", "%px"; that 'x' is never printed),
// and floating-point and wide-character conversions print "(disabled)". "%n" writes
// nothing and prints nothing.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace velka_rt {

// Formats into out (cap bytes; NUL-terminated when cap > 0) and returns the length of the
// whole output, which may exceed cap - 1 (then the output is cut), as vsnprintf does.
size_t log_vformat(char *out, size_t cap, const char *fmt, va_list ap);
size_t log_format(char *out, size_t cap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace velka_rt
