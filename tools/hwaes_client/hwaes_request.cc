/*
 * Gathers inputs, wanted outputs and shared buffers, and lays them out as one message only when
 * build runs: header, parameters, shared-buffer table, then input bytes. Building works on a copy,
 * so the same request gives the same bytes each time, and parse_reply builds it again to learn
 * where the outputs lie. Input offsets count from the start of the request, in-message output
 * offsets from the start of the reply.
 */
#include "tools/hwaes_client/hwaes_request.h"

#include <cstring>

namespace hwaes_client {
namespace {

void put_bytes(Bytes *out, uint64_t offset, const void *data, size_t len) {
    // An empty input neither grows the message, whatever its offset, nor hands memcpy a null
    // pointer.
    if (len == 0) {
        return;
    }
    if (out->size() < offset + len) {
        out->resize(offset + len);
    }
    memcpy(out->data() + offset, data, len);
}

}  // namespace

Request::Request(uint32_t mode, bool encrypt, uint32_t key_type) {
    params.mode = mode;
    params.encrypt = encrypt ? 1 : 0;
    params.key_type = key_type;
    // Index 0 is what add_shm returns for the first buffer, so a zeroed descriptor would point
    // there; an unset item is marked as in the message instead.
    for (int i = 0; i < kItemCount; i++) {
        desc(static_cast<Item>(i)).shm_index = HWAES_IN_MESSAGE;
    }
}

hwaes_buffer_desc &Request::desc(Item item) {
    // Indexed by Item, so the order here must match the enum.
    hwaes_buffer_desc *all[] = {&params.key,    &params.iv,       &params.aad,    &params.text_in,
                                &params.tag_in, &params.text_out, &params.tag_out};
    return *all[item];
}

const hwaes_buffer_desc &Request::desc(Item item) const {
    return const_cast<Request *>(this)->desc(item);
}

void Request::put(Item item, const Bytes &data, std::optional<uint64_t> offset) {
    inputs_.push_back({item, data, offset});
}

void Request::want(Item item, uint64_t len, std::optional<uint64_t> offset) {
    outputs_.push_back({item, len, offset});
}

void Request::in_shm(Item item, uint32_t index, uint64_t offset, uint64_t len) {
    // Takes effect at once, while put and want wait for build; for the same item, a put or want
    // therefore wins in either call order.
    desc(item) = {offset, len, index, 0};
}

uint32_t Request::add_shm(uint64_t size, bool write) {
    shms.push_back({size, write ? 1u : 0u, 0});
    return static_cast<uint32_t>(shms.size() - 1);
}

Bytes Request::build() const {
    Request copy = *this;
    // Overriding num_handles changes only the declared count; the table and the start of the
    // inputs still follow shms.size().
    copy.params.num_handles = num_handles.value_or(static_cast<uint32_t>(shms.size()));
    Bytes msg(HWAES_INPUTS_START(shms.size()), 0);
    uint64_t pos = msg.size();
    for (const Input &in : inputs_) {
        uint64_t off = in.offset.value_or(pos);
        copy.desc(in.item) = {off, in.data.size(), HWAES_IN_MESSAGE, 0};
        put_bytes(&msg, off, in.data.data(), in.data.size());
        // An explicit offset moves the following inputs too: 16 bytes put at 1000 make the next
        // default offset 1016. The gap before them is zero-filled by the resize.
        pos = off + in.data.size();
    }
    uint64_t out_pos = sizeof(hwaes_reply_header);
    for (const Output &out : outputs_) {
        uint64_t off = out.offset.value_or(out_pos);
        copy.desc(out.item) = {off, out.len, HWAES_IN_MESSAGE, 0};
        out_pos = off + out.len;
    }
    // Written after the inputs, so an input whose explicit offset falls in this area is
    // overwritten by the header, parameters and table.
    put_bytes(&msg, 0, &copy.header, sizeof(copy.header));
    put_bytes(&msg, sizeof(copy.header), &copy.params, sizeof(copy.params));
    for (size_t i = 0; i < shms.size(); i++) {
        put_bytes(&msg, HWAES_INPUTS_START(i), &shms[i], sizeof(shms[i]));
    }
    return msg;
}

bool parse_reply(const Bytes &reply, const Request &req, Reply *out) {
    if (reply.size() < sizeof(hwaes_reply_header)) {
        return false;
    }
    memcpy(&out->cmd, reply.data(), 4);
    memcpy(&out->status, reply.data() + 4, 4);
    // The outputs' offsets as the request placed them.
    Bytes msg = req.build();
    hwaes_aes_params params;
    memcpy(&params, msg.data() + sizeof(hwaes_request_header), sizeof(params));
    // An output in a shared buffer or of length zero comes back empty, and parsing still succeeds.
    auto take = [&reply](const hwaes_buffer_desc &d, Bytes *to) {
        to->clear();
        if (d.shm_index == HWAES_IN_MESSAGE && d.len != 0 && d.offset + d.len <= reply.size()) {
            to->assign(reply.begin() + d.offset, reply.begin() + d.offset + d.len);
        }
    };
    take(params.text_out, &out->text_out);
    take(params.tag_out, &out->tag_out);
    return true;
}

const char *status_name(uint32_t status) {
    static const char *const names[] = {"OK",     "FAILED",     "BAD_ARGS",
                                        "ACCESS", "MAP_FAILED", "UNSUPPORTED"};
    if (status < sizeof(names) / sizeof(names[0])) {
        return names[status];
    }
    return nullptr;
}

}  // namespace hwaes_client
