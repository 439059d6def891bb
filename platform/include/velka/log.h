// The runtime's log printer. Integer and pointer arguments outside -4096..4096 print as
// "***" unless the letter 'x' directly follows the conversion ("%dx", "%px"; that 'x' is
// not printed); floating-point and wide-character conversions print "(disabled)".
// Output goes to descriptor 2, line-buffered.
#pragma once

#include <velka/types.h>

int velka_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Every log line starts with the component's tag and the source line. A file defines
// LOG_TAG before using VLOG.
#define VLOG(fmt, ...) velka_log("%s: %d: " fmt, LOG_TAG, __LINE__, ##__VA_ARGS__)
