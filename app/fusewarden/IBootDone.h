// IBootDone: the boot-done interface, its server stub and the class shape of its service.
#pragma once

#include "app/fusewarden/vidl.h"

class IBootDone {
public:
    virtual ~IBootDone() = default;
    virtual int boot_done() = 0;  // id 0
    virtual void channel_cleanup() = 0;
};

class BootDoneServer : public VidlService, public IBootDone {
public:
    using VidlService::VidlService;
    int get_interface(void **out) override;
};

// The stub's IPC callbacks: on_connect, on_message and on_channel_cleanup.
extern const service_callbacks IBootDone_callbacks;
