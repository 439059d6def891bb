// Registers the camera block model under the name boards use, "camera_block".
#include "sim/devices/camera/camera_block.h"

namespace sim {

static std::unique_ptr<DeviceModel> make_camera_block(const nlohmann::json &settings,
                                                      const ModelEnv &env) {
    if (!model_settings_accepted("camera_block", settings, env)) {
        return nullptr;
    }
    return std::make_unique<CameraBlockModel>(settings, env);
}

SIM_REGISTER_MODEL("camera_block", make_camera_block);

}  // namespace sim
