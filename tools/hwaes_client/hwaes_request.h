// Client side of the AES service's wire format, for velkactl, tests, benchmarks and fuzz
// seeds: builds a request (items in the message or in shared buffers) and reads the
// outputs out of a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/vaultcore/hwaes/hwaes_msg.h"

namespace hwaes_client {

using Bytes = std::vector<uint8_t>;

enum Item { kKey, kIv, kAad, kTextIn, kTagIn, kTextOut, kTagOut, kItemCount };

class Request {
public:
    Request(uint32_t mode, bool encrypt, uint32_t key_type = HWAES_KEY_IN_REQUEST);

    // An input in the message: at offset, or (offset unset) after the previous input.
    void put(Item item, const Bytes &data, std::optional<uint64_t> offset = std::nullopt);
    // An output in the reply: at offset, or after the previous output.
    void want(Item item, uint64_t len, std::optional<uint64_t> offset = std::nullopt);
    // An item in shared buffer index, which add_shm returned.
    void in_shm(Item item, uint32_t index, uint64_t offset, uint64_t len);
    uint32_t add_shm(uint64_t size, bool write);

    // The raw fields, for requests that break the rules on purpose.
    hwaes_request_header header = {HWAES_CMD_AES, 0};
    hwaes_aes_params params = {};
    std::vector<hwaes_shared_mem_desc> shms;
    std::optional<uint32_t> num_handles;  // default: shms.size()

    Bytes build() const;
    hwaes_buffer_desc &desc(Item item);
    const hwaes_buffer_desc &desc(Item item) const;

private:
    struct Input {
        Item item;
        Bytes data;
        std::optional<uint64_t> offset;
    };
    struct Output {
        Item item;
        uint64_t len;
        std::optional<uint64_t> offset;
    };
    std::vector<Input> inputs_;
    std::vector<Output> outputs_;
};

struct Reply {
    uint32_t cmd = 0;
    uint32_t status = 0;
    Bytes text_out;  // the in-message outputs, empty when not in the reply
    Bytes tag_out;
};

// Reads the reply to req; false for a reply shorter than its header.
bool parse_reply(const Bytes &reply, const Request &req, Reply *out);

// "OK", "FAILED", "BAD_ARGS", "ACCESS", "MAP_FAILED", "UNSUPPORTED"; nullptr for any other
// value.
const char *status_name(uint32_t status);

}  // namespace hwaes_client
