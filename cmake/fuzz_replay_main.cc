// Replays fuzz inputs without libFuzzer: each argument is a file or a directory of files,
// and every file is passed once to LLVMFuzzerTestOneInput. Used by the normal build so
// that fuzz targets keep compiling and their seed inputs keep passing.
//
// With --rounds N first, the inputs are replayed N times, and the heap in use must not grow
// over the second half of the rounds: an input that leaves state behind (a registration, a
// record no later input reuses) would make a long fuzzing run grow without bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKA_REPLAY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELKA_REPLAY_ASAN 1
#endif

#ifdef VELKA_REPLAY_ASAN
// The sanitizer's allocator keeps its own count (sanitizer/allocator_interface.h).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

Input read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every input named by the arguments, in one fixed order.
std::vector<Input> collect(int first, int argc, char **argv) {
    std::vector<Input> inputs;
    for (int i = first; i < argc; i++) {
        std::filesystem::path arg(argv[i]);
        if (!std::filesystem::is_directory(arg)) {
            inputs.push_back(read_file(arg));
            continue;
        }
        for (const auto &entry : std::filesystem::recursive_directory_iterator(arg)) {
            if (entry.is_regular_file()) {
                inputs.push_back(read_file(entry.path()));
            }
        }
    }
    return inputs;
}

// Bytes the program holds from the allocator.
size_t heap_in_use() {
#ifdef VELKA_REPLAY_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

void replay(std::vector<Input> &inputs) {
    for (Input &in : inputs) {
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    long rounds = 1;
    if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    std::vector<Input> inputs = collect(first, argc, argv);
    // The first half of the rounds is warm-up: caches and containers reach their size.
    long warm_up = rounds / 2 > 0 ? rounds / 2 : 1;
    for (long r = 0; r < warm_up; r++) {
        replay(inputs);
    }
    size_t after_warm_up = heap_in_use();
    for (long r = warm_up; r < rounds; r++) {
        replay(inputs);
    }
    size_t after_last = heap_in_use();
    std::printf("replayed %zu inputs %ld times\n", inputs.size(), rounds);
    if (rounds > 1 && after_last > after_warm_up) {
        std::printf("heap in use grew by %zu bytes over the last %ld rounds\n",
                    after_last - after_warm_up, rounds - warm_up);
        return 1;
    }
    return 0;
}
