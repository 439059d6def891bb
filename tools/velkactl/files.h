// Whole-file input and output for velkactl commands (--in-file, --out-file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/velkactl/decode.h"

namespace velkactl {

// The file's bytes; false when it can't be read.
bool read_file(const std::string &path, Bytes *out);
// Writes the bytes, replacing the file; false on any failure.
bool write_file(const std::string &path, const uint8_t *data, size_t len);

}  // namespace velkactl
