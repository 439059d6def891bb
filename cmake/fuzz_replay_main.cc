// Replays fuzz inputs without libFuzzer: each argument is a file or a directory of files,
// and every file is passed once to LLVMFuzzerTestOneInput. Used by the normal build so
// that fuzz targets keep compiling and their seed inputs keep passing.
//
// With --rounds N first, the inputs are replayed N times, and the heap in use must not grow
// round after round in the second half: an input that leaves state behind (a registration,
// a record no later input reuses) would make a long fuzzing run grow without bound.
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
    // What an input leaves behind adds to the heap in every round; a library's one-off
    // growth (a buffer that doubles, a reseed after so many calls) in a round or two.
    long grew = 0;
    size_t before = heap_in_use(), at_warm_up = before;
    for (long r = warm_up; r < rounds; r++) {
        replay(inputs);
        size_t after = heap_in_use();
        grew += after > before ? 1 : 0;
        before = after;
    }
    long measured = rounds - warm_up;
    std::printf("replayed %zu inputs %ld times\n", inputs.size(), rounds);
    if (rounds > 1 && 2 * grew > measured) {
        std::printf("heap in use grew in %ld of the last %ld rounds, by %lld bytes in all\n", grew,
                    measured, (long long)before - (long long)at_warm_up);
        return 1;
    }
    return 0;
}
