// The factory image of the simulated OTP fuse array, described in the board.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/devices/otp/fuse_store.h"

namespace sim::otp {

// Builds a factory image from a list of entries {"addr": bit address (a multiple of 8),
// "words": [u32...]} | {"addr": .., "hex": "bytes"} | {"bits": [bit addresses]}. Numbers
// may be JSON numbers or "0x..." strings. false with *error for a bad list.
bool factory_image_from_settings(const nlohmann::json &factory, FuseImage *out, std::string *error);

}  // namespace sim::otp
