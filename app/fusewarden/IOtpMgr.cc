// Server stub of IOtpMgr.
#include "app/fusewarden/IOtpMgr.h"

#include <velka/assert.h>

namespace {

IOtpMgr *as_impl(void *impl) {
    return static_cast<IOtpMgr *>(impl);
}

template <typename T>
T *out_as(void *result) {
    return static_cast<T *>(result);
}

template <typename T>
const T &args_as(const void *args) {
    return *static_cast<const T *>(args);
}

const vidl_method kOtpMgrMethods[OTP_MGR_METHOD_COUNT] = {
    {0, 8,
     [](void *i, const void *a, void *r) { return as_impl(i)->read_chip_id(out_as<uint64_t>(r)); }},
    {0, 2,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->read_asb_status(out_as<otp_asb_status_result>(r));
     }},
    {0, 8,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->read_check_soc_fuse_condition(out_as<otp_fuse_condition_result>(r));
     }},
    {0, 8,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->read_fuse_devinfo(out_as<uint64_t>(r));
     }},
    {0, 4,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->read_fuse_cm_status(out_as<uint32_t>(r));
     }},
    {32, 0,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->check_sw_custom_config1(args_as<otp_sw_custom_config1_args>(a));
     }},
    {52, 0,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->write_fuse_black_key(args_as<otp_black_key_args>(a));
     }},
    {0, 0,
     [](void *i, const void *a, void *r) { return as_impl(i)->write_antirbk_non_secure_ap(); }},
    {0, 0, [](void *i, const void *a, void *r) { return as_impl(i)->write_antirbk_secure_ap(); }},
    {0, 0, [](void *i, const void *a, void *r) { return as_impl(i)->write_otp_sw_block(); }},
    {0, 0, [](void *i, const void *a, void *r) { return as_impl(i)->write_fuse_cm_test_done(); }},
    {0, 0,
     [](void *i, const void *a, void *r) { return as_impl(i)->write_fuse_cm_provision_done(); }},
    {0, 0,
     [](void *i, const void *a, void *r) { return as_impl(i)->write_fuse_cm_provision_ok(); }},
    {8, 0,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->write_fuse_devinfo(args_as<otp_devinfo_args>(a));
     }},
    {0, 4,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->read_fuse_cm_version(out_as<uint32_t>(r));
     }},
    {0, 0, [](void *i, const void *a, void *r) { return as_impl(i)->revoke_devkey(); }},
    {0, 4,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->read_revoke_key_status(out_as<uint32_t>(r));
     }},
    {0, 0, [](void *i, const void *a, void *r) { return as_impl(i)->disable_marrowdale_debug(); }},
    {0, 0, [](void *i, const void *a, void *r) { return as_impl(i)->fuse_rom_patch(); }},
    {0, 4,
     [](void *i, const void *a, void *r) {
         return as_impl(i)->check_rom_patch(out_as<uint32_t>(r));
     }},
};

int on_connect(const port_def *port, handle_t chan, const app_uuid *peer, void **ctx) {
    return vidl_connect(vidl_port_server(port), ctx);
}

void on_channel_cleanup(void *ctx) {
    IOtpMgr *impl = static_cast<IOtpMgr *>(ctx);
    VASSERT(impl);
    impl->channel_cleanup();
}

int on_message(const port_def *port, handle_t chan, void *ctx) {
    IOtpMgr *impl = static_cast<IOtpMgr *>(ctx);
    VASSERT(impl);
    return vidl_handle_message(chan, vidl_port_server(port), impl, IOtpMgr_interface);
}

}  // namespace

const vidl_interface IOtpMgr_interface = {kOtpMgrMethods, OTP_MGR_METHOD_COUNT};

int OtpMgrServer::get_interface(void **out) {
    *out = static_cast<IOtpMgr *>(this);
    return 0;
}

const service_callbacks IOtpMgr_callbacks = {
    on_connect, on_message, nullptr, on_channel_cleanup, nullptr,
};
