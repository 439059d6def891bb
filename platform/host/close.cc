// close_handle: the one kernel call that reaches all three parts of the handle code (it
// takes the handle out of its sets, tears a channel down and frees the table entry), so it
// sits above them.
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <velka/ipc.h>

#include "platform/host/handle_table.h"
#include "platform/host/messages.h"
#include "platform/host/waits.h"

using host::ipc::Entry;
using host::ipc::Kind;

int close_handle(handle_t handle) {
    std::lock_guard<std::mutex> lock(host::ipc::g_mu);
    Entry *e = host::ipc::lookup(handle);
    if (e == nullptr) {
        return ERR_BAD_HANDLE;
    }
    host::ipc::leave_sets(handle, *e);
    if (e->kind == Kind::Channel) {
        host::ipc::destroy_channel(*e);
        std::erase(host::ipc::g_ready, handle);
    }
    ::close(e->fd);
    e->fd = -1;
    e->kind = Kind::Free;
    host::ipc::g_free.push_back(handle);
    return 0;
}
