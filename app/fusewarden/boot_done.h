// The boot-done service: once the normal world says boot is done, the OTP manager closes.
#pragma once

#include "app/fusewarden/IBootDone.h"

// Set by boot_done, never cleared; read by every gated OTP manager method.
extern bool boot_done_flag;

class BootDoneImpl : public BootDoneServer {
public:
    BootDoneImpl();
    int boot_done() override;
    void channel_cleanup() override;
};

// The one boot-done object, built on the first call.
BootDoneImpl *boot_done_service();
