// vidl service runtime: the request/reply framing of the vidl ports, the base class of every
// vidl service object and the dispatcher that the generated stubs share.
#pragma once

#include <cstdint>

#include <velka/vipc.h>

// Request: header, then the method's argument struct (1 empty byte when it has none).
struct VidlRequestHeader {
    uint32_t cmd;
    uint32_t reserved;  // never read
};

// Reply: header, then the method's result struct only when rc is 0.
struct VidlResponseHeader {
    uint32_t cmd;  // request cmd | 1
    uint32_t reserved;
    int32_t rc;
};

static_assert(sizeof(VidlRequestHeader) == 8);
static_assert(sizeof(VidlResponseHeader) == 12);

struct vidl_handle_list {
    const void *items;
    uint32_t count;
};

struct vidl_message_record {
    uint64_t value;
    uint32_t extra;
};

// Base of every vidl service object: its port, its channel limit and its callbacks.
class VidlService {
public:
    VidlService(const char *port_name, uint32_t max_msg_size, const port_access *acl,
                const service_callbacks *cb);

    virtual int handle_list_hook(const vidl_handle_list &list);
    virtual void message_done_hook(const vidl_message_record &record);
    virtual int get_interface(void **out) = 0;
    virtual ~VidlService() = default;

    port_def port;
    uint32_t channel_limit;
    const service_callbacks *callbacks;
};

// One method of an interface, found by its id / 2.
struct vidl_method {
    uint32_t arg_size;  // 0: no arguments
    uint32_t result_size;
    int (*invoke)(void *impl, const void *args, void *result);
};

struct vidl_interface {
    const vidl_method *methods;
    uint32_t method_count;
};

// The largest argument and result structs of any interface.
#define VIDL_MAX_ARG_SIZE 64u
#define VIDL_MAX_RESULT_SIZE 16u

// The service object behind a stub's port (the port's context pointer); a port without one
// ends the program.
VidlService *vidl_port_server(const port_def *port);

// The stubs' on_connect after their checks: the server's interface becomes the channel's
// context. Returns get_interface's status.
int vidl_connect(VidlService *server, void **ctx);

// Handles one request on chan for the implementation impl of server: the stubs' on_message.
int vidl_handle_message(handle_t chan, VidlService *server, void *impl, const vidl_interface &itf);
