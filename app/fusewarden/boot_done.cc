#include "app/fusewarden/boot_done.h"

#include <new>

bool boot_done_flag = false;

namespace {

const port_access kBootDoneAccess = {PORT_FROM_NORMAL_WORLD, 0, nullptr, nullptr};

}  // namespace

BootDoneImpl::BootDoneImpl()
    : BootDoneServer("com.corvale.velka.boot_done.vidl", 13, &kBootDoneAccess,
                     &IBootDone_callbacks) {}

int BootDoneImpl::boot_done() {
    boot_done_flag = true;
    return 0;
}

void BootDoneImpl::channel_cleanup() {}

BootDoneImpl *boot_done_service() {
    alignas(BootDoneImpl) static unsigned char storage[sizeof(BootDoneImpl)];
    static BootDoneImpl *object = nullptr;
    if (object == nullptr) {
        object = new (storage) BootDoneImpl();
    }
    return object;
}
