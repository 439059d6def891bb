// Whole-file reads and writes for the commands that take data from a file or write it to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkactl {

// The file's bytes; false when it can't be read.
bool read_file(const std::string &path, std::vector<uint8_t> *out);
// Replaces the file with len bytes; false when it can't be written.
bool write_file(const std::string &path, const uint8_t *data, size_t len);

}  // namespace velkactl
