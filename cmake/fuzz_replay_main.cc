// Replays fuzz inputs without libFuzzer: each argument is a file or a directory of files,
// and every file is passed once to LLVMFuzzerTestOneInput. Used by the normal build so
// that fuzz targets keep compiling and their seed inputs keep passing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void replay_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

}  // namespace

int main(int argc, char **argv) {
    size_t count = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    replay_file(entry.path());
                    count++;
                }
            }
        } else {
            replay_file(arg);
            count++;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
