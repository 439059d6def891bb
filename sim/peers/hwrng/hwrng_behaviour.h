// What the simulated hardware random-number service does with a request, from its
// board settings:
//
//   "mode":        "normal" (default): reply the bytes asked for, in chunks;
//                  "refuse": close the channel on every request, without a reply;
//                  "short": reply fewer bytes than asked ("short_bytes", default half),
//                           then close the channel;
//                  "oversize": reply one byte more than asked;
//                  "hang": never reply, keep the channel open.
//   "seed":        a number: bytes from a deterministic generator (for tests);
//                  absent: bytes from the host's random device.
//   "pattern_hex": bytes repeated over every reply (for tests); wins over "seed".
//   "chunk":       bytes per reply message (default and most 4096).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hwrng_peer {

enum class Mode { kNormal, kRefuse, kShort, kOversize, kHang };

constexpr uint32_t kMaxChunk = 4096;
// Requests above this count are refused: the service does not stream without end.
constexpr uint32_t kMaxRequest = 1u << 20;

struct Settings {
    Mode mode = Mode::kNormal;
    std::optional<uint64_t> seed;
    std::vector<uint8_t> pattern;
    std::optional<uint32_t> short_bytes;
    uint32_t chunk = kMaxChunk;
};

// Reads the board's settings object; false with *error for a bad one.
bool parse_settings(const nlohmann::json &j, Settings *out, std::string *error);

// The replies to one request of `count` bytes. An empty list with close_channel means a
// refusal; `hang` means the service keeps the channel and sends nothing.
struct Answer {
    std::vector<std::vector<uint8_t>> replies;
    bool close_channel = false;
    bool hang = false;
};

class ByteSource {
public:
    explicit ByteSource(const Settings &settings);
    void fill(uint8_t *out, size_t len);

private:
    std::vector<uint8_t> pattern_;
    size_t pattern_pos_ = 0;
    bool seeded_ = false;
    std::mt19937_64 prng_;
    std::random_device device_;
};

Answer answer_request(const Settings &settings, ByteSource &source, uint32_t count);

}  // namespace hwrng_peer
