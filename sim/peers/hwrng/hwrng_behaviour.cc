/*
 * Works out the replies to one random-number request without touching a channel. parse_settings
 * fills a Settings, a ByteSource built from it supplies the bytes, and answer_request picks the
 * mode and cuts the bytes into messages. The ByteSource keeps its position from request to
 * request, so with a seed or pattern the bytes of a reply depend on the requests before it.
 */
#include "sim/peers/hwrng/hwrng_behaviour.h"

#include <algorithm>

#include "sim/common/hex.h"

namespace hwrng_peer {
namespace {

bool parse_mode(const std::string &name, Mode *out) {
    static const std::pair<const char *, Mode> kModes[] = {
        {"normal", Mode::kNormal},     {"refuse", Mode::kRefuse}, {"short", Mode::kShort},
        {"oversize", Mode::kOversize}, {"hang", Mode::kHang},
    };
    for (const auto &[n, m] : kModes) {
        if (name == n) {
            *out = m;
            return true;
        }
    }
    return false;
}

// Cuts count bytes into messages of at most chunk: 34 with chunk 10 gives 10, 10, 10 and 4, and 0
// gives an empty list. chunk must be above 0, or left would never shrink.
std::vector<std::vector<uint8_t>> chunked(ByteSource &source, uint32_t count, uint32_t chunk) {
    std::vector<std::vector<uint8_t>> replies;
    for (uint32_t left = count; left > 0;) {
        uint32_t n = std::min(left, chunk);
        std::vector<uint8_t> reply(n);
        source.fill(reply.data(), n);
        replies.push_back(std::move(reply));
        left -= n;
    }
    return replies;
}

}  // namespace

bool parse_settings(const nlohmann::json &j, Settings *out, std::string *error) {
    *out = Settings{};
    if (j.is_null()) {
        return true;
    }
    if (!j.is_object()) {
        *error = "settings must be an object";
        return false;
    }
    if (j.contains("mode")) {
        if (!j["mode"].is_string() || !parse_mode(j["mode"].get<std::string>(), &out->mode)) {
            *error = "mode must be normal, refuse, short, oversize or hang";
            return false;
        }
    }
    if (j.contains("seed")) {
        if (!j["seed"].is_number_unsigned()) {
            *error = "seed must be a non-negative number";
            return false;
        }
        out->seed = j["seed"].get<uint64_t>();
    }
    if (j.contains("pattern_hex")) {
        // An empty pattern is refused because fill reads an empty pattern_ as no pattern at all.
        if (!j["pattern_hex"].is_string() ||
            !sim::from_hex(j["pattern_hex"].get<std::string>(), &out->pattern) ||
            out->pattern.empty()) {
            *error = "pattern_hex must be a non-empty string of hex byte pairs";
            return false;
        }
    }
    if (j.contains("short_bytes")) {
        if (!j["short_bytes"].is_number_unsigned()) {
            *error = "short_bytes must be a non-negative number";
            return false;
        }
        out->short_bytes = j["short_bytes"].get<uint32_t>();
    }
    if (j.contains("chunk")) {
        // Compared as 64 bits before the narrowing below, so 4294967297 is refused rather than
        // becoming 1.
        if (!j["chunk"].is_number_unsigned() || j["chunk"].get<uint64_t>() == 0 ||
            j["chunk"].get<uint64_t>() > kMaxChunk) {
            *error = "chunk must be 1 to 4096";
            return false;
        }
        out->chunk = j["chunk"].get<uint32_t>();
    }
    return true;
}

ByteSource::ByteSource(const Settings &settings)
    : pattern_(settings.pattern), seeded_(settings.seed.has_value()) {
    if (seeded_) {
        prng_.seed(*settings.seed);
    }
}

// Takes one step of the source per byte, so the chunk size does not change the stream of a pattern
// or seed.
void ByteSource::fill(uint8_t *out, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (!pattern_.empty()) {
            out[i] = pattern_[pattern_pos_];
            pattern_pos_ = (pattern_pos_ + 1) % pattern_.size();
        } else if (seeded_) {
            out[i] = static_cast<uint8_t>(prng_());
        } else {
            out[i] = static_cast<uint8_t>(device_());
        }
    }
}

Answer answer_request(const Settings &settings, ByteSource &source, uint32_t count) {
    Answer answer;
    // Checked ahead of the mode, so even hang closes the channel on a count above 1048576.
    if (count > kMaxRequest) {
        answer.close_channel = true;
        return answer;
    }
    switch (settings.mode) {
        case Mode::kNormal:
            answer.replies = chunked(source, count, settings.chunk);
            break;
        case Mode::kRefuse:
            answer.close_channel = true;
            break;
        case Mode::kShort: {
            // For 34 bytes the default is 17; a short_bytes of 40 is capped to 34, then lowered to
            // 33 below. A count of 0 stays 0 and just closes the channel.
            uint32_t n = std::min(settings.short_bytes.value_or(count / 2), count);
            if (n == count && n > 0) {
                n--;  // short means short
            }
            answer.replies = chunked(source, n, settings.chunk);
            answer.close_channel = true;
            break;
        }
        case Mode::kOversize:
            // One byte too many in the first reply, which the client must refuse.
            answer.replies = chunked(source, count, settings.chunk);
            // A count of 0 has no first reply to lengthen, so an empty one is added and goes out
            // as a single byte.
            if (answer.replies.empty()) {
                answer.replies.emplace_back();
            }
            answer.replies.front().push_back(0xa5);
            break;
        case Mode::kHang:
            answer.hang = true;
            break;
    }
    return answer;
}

}  // namespace hwrng_peer
