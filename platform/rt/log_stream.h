// The runtime's standard error stream: descriptor 2, line-buffered, one write per line.
#pragma once

#include <cstddef>

namespace velka_rt {

// Appends to the stream; every completed line goes out in one write. A line longer than
// the stream's buffer goes out in buffer-sized writes.
void log_stream_write(const char *data, size_t len);
// Writes whatever part of a line is still buffered.
void log_stream_flush();

}  // namespace velka_rt

// Writes the buffered part of a line from the host's abort handler, which finds it by this
// name (weakly: a program without the runtime has no buffer).
extern "C" void velka_rt_log_flush_on_abort();
