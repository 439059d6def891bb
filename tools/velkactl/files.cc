#include "tools/velkactl/files.h"

#include <fstream>
#include <iterator>

namespace velkactl {

bool read_file(const std::string &path, Bytes *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string &path, const uint8_t *data, size_t len) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(len));
    return static_cast<bool>(f);
}

}  // namespace velkactl
