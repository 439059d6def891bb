/*
 * Carries one protobuf call to a chip app: the request is serialised into a heap buffer, the proxy
 * exchanges it for reply bytes, and those are parsed into the caller's message. The call owns both
 * buffers, and every return after an allocation succeeds releases them through free_call_buffer.
 */
#include "base/lib/qrv/app_call.h"

#include <new>

#include <openssl/mem.h>
#include <velka/assert.h>

namespace {

// A zero-filled buffer of len bytes (at least one, so that an empty request still has an
// address), or null when the heap is exhausted.
uint8_t *new_call_buffer(size_t len) {
    return new (std::nothrow) uint8_t[len == 0 ? 1 : len]();
}

void free_call_buffer(uint8_t *buf, size_t len) {
    if (buf != nullptr) {
        // len must be the value given to new_call_buffer; the same zero case then covers the
        // single byte of an empty buffer.
        OPENSSL_cleanse(buf, len == 0 ? 1 : len);
        delete[] buf;
    }
}

}  // namespace

uint32_t qrv_app_call(MirrakProxy *proxy, uint32_t app_id, uint16_t command, size_t max_request,
                      uint32_t reply_size, const google::protobuf::MessageLite &request,
                      google::protobuf::MessageLite *reply) {
    VASSERT(proxy);
    size_t request_len = request.ByteSizeLong();
    if (request_len > max_request) {
        return QRV_STATUS_TOO_LARGE;
    }
    uint8_t *request_buf = new_call_buffer(request_len);
    if (request_buf == nullptr) {
        return QRV_STATUS_LINK_FAILED;
    }
    if (!request.SerializeToArray(request_buf, (int)request_len)) {
        free_call_buffer(request_buf, request_len);
        return QRV_STATUS_CODEC_FAILED;
    }

    uint8_t *reply_buf = nullptr;
    uint32_t reply_len = reply_size;
    if (reply != nullptr) {
        reply_buf = new_call_buffer(reply_size);
        if (reply_buf == nullptr) {
            free_call_buffer(request_buf, request_len);
            return QRV_STATUS_LINK_FAILED;
        }
    }

    uint32_t status = proxy->Exchange(app_id, command, request_buf, request_len, reply_buf,
                                      reply != nullptr ? &reply_len : nullptr);
    if (reply != nullptr && status == QRV_STATUS_OK) {
        reply->Clear();
        if (!reply->ParseFromArray(reply_buf, (int)reply_len)) {
            status = QRV_STATUS_CODEC_FAILED;
        }
    }
    free_call_buffer(request_buf, request_len);
    // Takes the allocated size, not reply_len, which the exchange can change: with 640 bytes
    // allocated and a 2-byte reply, the wipe still covers all 640.
    free_call_buffer(reply_buf, reply_size);
    return status;
}
