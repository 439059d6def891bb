// Feeds one datagram, as a hostile peer would send it, to the receiving end of a channel
// and takes it the way a program does: wait, get_msg, read_msg with handles, retire.
// Input: byte 0 says how many memory descriptors ride along (0..3), the rest is the
// datagram itself (header and payload, well-formed or not).
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <velka/ipc.h>
#include <velka/mem.h>

#include "platform/host/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return 0;
    }
    int shared = memfd_create("fuzz-chan", MFD_CLOEXEC);
    if (shared < 0 || ftruncate(shared, 4096) != 0) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    handle_t chan = host::internal::channel_from_fds(host::UniqueFd(sv[1]), host::UniqueFd(shared),
                                                     1, 4, 256, 0);
    int fds[3];
    size_t nfds = data[0] % 4;
    for (size_t i = 0; i < nfds; i++) {
        fds[i] = memfd_create("fuzz-mem", MFD_CLOEXEC);
    }
    host::wire::send_packet(sv[0], data + 1, size - 1, fds, nfds, MSG_DONTWAIT);
    for (size_t i = 0; i < nfds; i++) {
        close(fds[i]);
    }
    close(sv[0]);  // the peer hangs up after its datagram

    for (int round = 0; round < 3; round++) {
        wait_event ev{};
        if (wait_handle(chan, &ev, 0) != 0) {
            break;
        }
        pending_msg_info info{};
        if (get_msg(chan, &info) != 0) {
            break;
        }
        uint8_t buf[300];
        handle_t hs[4];
        iov_entry iov[2] = {{buf, 7}, {buf + 7, sizeof(buf) - 7}};
        msg_desc msg{2, iov, 4, hs};
        int n = read_msg(chan, info.msg_id, 0, &msg);
        if (n >= 0) {
            for (uint32_t i = 0; i < 4 && i < info.num_handles; i++) {
                void *p = mmap(nullptr, 4096, MMAP_READ, hs[i], 0);
                if (p != MMAP_FAILED) {
                    munmap(p, 4096u);
                }
                close_handle(hs[i]);
            }
        }
        retire_msg(chan, info.msg_id);
    }
    close_handle(chan);
    return 0;
}
