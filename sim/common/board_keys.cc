/*
 * Refuses unknown keys in a board's JSON, using tables that list the accepted keys of each place.
 * The tables point to one another, and check_keys() and check_nested() call each other to follow
 * them down from the top of the board, building the path that the error message shows. Settings of
 * programs and models can't be reached that way, because their table depends on a name, so
 * check_board_keys() makes a second pass that picks the table by binary or model name. The first
 * unknown key sets *error and ends the check. Values of the wrong type are let through.
 */
#include "sim/common/board_keys.h"

namespace sim {
namespace {

// The board's own fields.
const KeyPlace kIdentity = {"an identity", {{"uuid"}, {"kind"}}};
// "settings" has no nested table here because its keys depend on "model"; check_model_settings()
// looks into it.
const KeyPlace kRegion = {
    "a region", {{"size"}, {"model"}, {"settings"}, {"file"}, {"writable"}, {"zero"}, {"hex"}}};
// A table that is pointed to has to be declared above its user, so the inner ones come first.
// "settings" stays open here as well and is checked by binary name in check_program_settings().
const KeyPlace kProgram = {
    "a program",
    {{"name"}, {"binary"}, {"identity"}, {"settings"}, {"regions", Nest::kEachInMap, &kRegion}}};
const KeyPlace kPortFault = {"a port fault", {{"connect_status"}}};
// The entries under "ports" are checked one by one, while "regions" is accepted with whatever it
// contains.
const KeyPlace kFaults = {"the board's faults",
                          {{"ports", Nest::kEachInMap, &kPortFault}, {"regions"}}};
const KeyPlace kDma = {"the board's DMA setting", {{"merge"}}};
// "clients" is accepted as a key, but its content is not looked into.
const KeyPlace kBoard = {"the board",
                         {{"name"},
                          {"base_dir"},
                          {"state_dir"},
                          {"identities", Nest::kEachInMap, &kIdentity},
                          {"clients"},
                          {"programs", Nest::kEachInList, &kProgram},
                          {"faults", Nest::kObject, &kFaults},
                          {"dma", Nest::kObject, &kDma}}};

// Device models.
const KeyPlace kOtpFactoryEntry = {"an otp factory entry",
                                   {{"bits"}, {"addr"}, {"words"}, {"hex"}}};
const KeyPlace kOtpFaults = {"the otp model's faults",
                             {{"open_done_on_read"},
                              {"open_error_bits"},
                              {"open_error_with_done"},
                              {"read_done_on_read"},
                              {"read_error_bits"},
                              {"read_error_with_done"},
                              {"program_done_on_read"},
                              {"program_error_bits"},
                              {"program_error_with_done"},
                              {"close_done_on_read"},
                              {"close_error_bits"},
                              {"close_error_with_done"},
                              {"reload_done_on_read"},
                              {"program_applied_but_failed"},
                              {"state_word"},
                              {"state2_word"},
                              {"crash_after_programs"},
                              {"crash_mode"},
                              {"power_cut_after_bytes"}}};
// An unknown key in the third factory entry is reported at a path such as
// programs[0].regions["1"].settings.factory[2].
const KeyPlace kOtp = {"the otp model's settings",
                       {{"factory", Nest::kEachInList, &kOtpFactoryEntry},
                        {"state_dir"},
                        {"faults", Nest::kObject, &kOtpFaults}}};
const KeyPlace kSssFaults = {"the sss model's faults",
                             {{"aes_never_completes"},
                              {"aes_dma_refused"},
                              {"aes_error_bits"},
                              {"aes_busy"},
                              {"aes_irq_stuck"},
                              {"km_busy"},
                              {"km_no_done"},
                              {"km_root_error"},
                              {"km_import_error"},
                              {"km_red_key_error"},
                              {"km_red_key_missing"},
                              {"km_prf_key_missing"},
                              {"km_destroy_fails"},
                              {"prf_never_ready"},
                              {"prf_never_done"},
                              {"busy_reads"}}};
// "busy_reads" is accepted both here and under "faults". The two lists are independent, so a key
// added to one is still refused in the other.
const KeyPlace kSss = {
    "the sss model's settings",
    {{"hardware_key"}, {"record_prf"}, {"busy_reads"}, {"faults", Nest::kObject, &kSssFaults}}};
const KeyPlace kCameraBlock = {
    "the camera_block model's settings",
    {{"block"}, {"size"}, {"name"}, {"init"}, {"stuck"}, {"access_log"}}};

// Programs. Every peer takes "clients" (sim/peers/common/peer_runtime.h).
const KeyPlace kCdtFault = {"a kernel-cdt fault", {{"mode"}, {"status"}}};
// "faults" is a map here, so the names of its entries are free and only the keys inside each entry
// are checked. The faults of anchor_peer and qrv_peer are lists instead.
const KeyPlace kCdt = {
    "the settings of cdt_peer",
    {{"clients"}, {"flags"}, {"unknown_flag_status"}, {"faults", Nest::kEachInMap, &kCdtFault}}};
const KeyPlace kHwrng = {
    "the settings of hwrng_peer",
    {{"clients"}, {"mode"}, {"seed"}, {"pattern_hex"}, {"short_bytes"}, {"chunk"}}};
const KeyPlace kSmcRule = {
    "an smc fail rule",
    {{"prot_id"}, {"op"}, {"times"}, {"ldfw_result"}, {"smc_status"}, {"reply_size"}, {"close"}}};
const KeyPlace kSmc = {"the settings of smc_peer",
                       {{"clients"}, {"record_file"}, {"fail", Nest::kEachInList, &kSmcRule}}};
const KeyPlace kAnchorFault = {
    "an anchor fault", {{"op"}, {"mode"}, {"count"}, {"status"}, {"payload_len"}, {"extra"}}};
const KeyPlace kAnchor = {"the settings of anchor_peer",
                          {{"clients"},
                           {"running_version"},
                           {"committed_version"},
                           {"device_secret"},
                           {"device_private_key"},
                           {"record_private_keys"},
                           {"faults", Nest::kEachInList, &kAnchorFault}}};
const KeyPlace kChipAnswer = {"a chip answer", {{"app"}, {"command"}, {"status"}, {"payload"}}};
const KeyPlace kChipFault = {
    "a chip fault",
    {{"app"}, {"command"}, {"mode"}, {"count"}, {"status"}, {"len"}, {"hex"}, {"delay_ms"}}};
const KeyPlace kChip = {"the settings of qrv_peer",
                        {{"clients"},
                         {"production"},
                         {"result_code"},
                         {"record_file"},
                         {"answers", Nest::kEachInList, &kChipAnswer},
                         {"faults", Nest::kEachInList, &kChipFault}}};
const KeyPlace kEcho = {"the settings of echo",
                        {{"mode"},
                         {"port"},
                         {"kinds"},
                         {"queue_len"},
                         {"max_size"},
                         {"after"},
                         {"pause_ms"},
                         {"target"},
                         {"count"}}};
const KeyPlace kVipcProbe = {
    "the settings of vipc_probe",
    {{"refuse_connect"}, {"null_context"}, {"acl"}, {"kinds"}, {"ports"}, {"max_channels"}}};
// The secure-world programs read no settings.
const KeyPlace kVaultcore = {"the settings of vaultcore", {}};
// An empty table refuses every key, and the message then ends in "accepted there: none".
const KeyPlace kFusewarden = {"the settings of fusewarden", {}};
const KeyPlace kIrisgate = {"the settings of irisgate", {}};

// The names are matched against a region's "model". A model without a row here is refused, even
// when its region has no settings.
const std::vector<NamedPlace> kModels = {
    {"camera_block", &kCameraBlock}, {"otp", &kOtp}, {"sss", &kSss}};
// The names are those of the binaries without their directory, since check_program_settings()
// strips it before the lookup. A program without a row may still run on a board, but only without
// settings.
const std::vector<NamedPlace> kPrograms = {{"anchor_peer", &kAnchor},    {"cdt_peer", &kCdt},
                                           {"hwrng_peer", &kHwrng},      {"qrv_peer", &kChip},
                                           {"smc_peer", &kSmc},          {"echo", &kEcho},
                                           {"vipc_probe", &kVipcProbe},  {"vaultcore", &kVaultcore},
                                           {"fusewarden", &kFusewarden}, {"irisgate", &kIrisgate}};

// Two names a and b come out as "a", "b" with the quotes. An empty list gives the word none, so
// that a message doesn't break off after its colon.
std::string quoted_list(const std::vector<std::string> &names) {
    if (names.empty()) {
        return "none";
    }
    std::string out;
    for (const std::string &n : names) {
        out += (out.empty() ? "\"" : ", \"") + n + "\"";
    }
    return out;
}

std::string accepted(const KeyPlace &place) {
    std::vector<std::string> keys;
    for (const AcceptedKey &k : place.keys) {
        keys.push_back(k.key);
    }
    return quoted_list(keys);
}

std::string names_of(const std::vector<NamedPlace> &places) {
    std::vector<std::string> names;
    for (const NamedPlace &p : places) {
        names.push_back(p.name);
    }
    return quoted_list(names);
}

// where is empty only for the board itself, which has no path to name.
std::string place_text(const std::string &where) {
    return where.empty() ? "at the top of the board" : "in " + where;
}

// Returns a pointer into the static table, or null for a key the place does not accept.
const AcceptedKey *find_key(const KeyPlace &place, const std::string &key) {
    for (const AcceptedKey &k : place.keys) {
        if (key == k.key) {
            return &k;
        }
    }
    return nullptr;
}

const KeyPlace *find_place(const std::vector<NamedPlace> &places, const std::string &name) {
    for (const NamedPlace &p : places) {
        if (name == p.name) {
            return p.place;
        }
    }
    return nullptr;
}

// where is the path of value itself, and each list or map entry adds its own index or name to it.
// key.inner is dereferenced unchecked, so a table entry with any nesting but kNone must name an
// inner place.
bool check_nested(const nlohmann::json &value, const AcceptedKey &key, const std::string &where,
                  std::string *error) {
    switch (key.nest) {
        case Nest::kNone:
            return true;
        case Nest::kObject:
            return check_keys(value, *key.inner, where, error);
        case Nest::kEachInList:
            if (!value.is_array()) {
                // Indexing anything but an array would throw, so a wrong type is passed over here,
                // as check_keys() does for a value that is not an object.
                return true;
            }
            for (size_t i = 0; i < value.size(); ++i) {
                if (!check_keys(value[i], *key.inner, where + "[" + std::to_string(i) + "]",
                                error)) {
                    return false;
                }
            }
            return true;
        case Nest::kEachInMap:
            // items() walks arrays too, with the indexes as names, so a list in place of a map has
            // to be let through before the loop.
            if (!value.is_object()) {
                return true;
            }
            for (const auto &[name, entry] : value.items()) {
                if (!check_keys(entry, *key.inner, where + "[\"" + name + "\"]", error)) {
                    return false;
                }
            }
            return true;
    }
    // Each Nest value named above returns inside the switch. Without a default case there, a
    // compiler can warn when a new Nest value has no case.
    return true;
}

}  // namespace

// A value that is not an object is left to its reader, which knows the type it wants.
bool check_keys(const nlohmann::json &value, const KeyPlace &place, const std::string &where,
                std::string *error) {
    if (!value.is_object()) {
        return true;
    }
    // A board with {"dma": {"mrge": 1}} passes the top level, recurses with where = "dma" and
    // stops with: unknown key "mrge" in dma (the board's DMA setting); accepted there: "merge".
    // nlohmann::json keeps object keys sorted by default, so of several unknown keys in one object
    // the alphabetically first is a candidate before the others.
    for (const auto &[key, inner] : value.items()) {
        const AcceptedKey *k = find_key(place, key);
        if (k == nullptr) {
            *error = "unknown key \"" + key + "\" " + place_text(where) + " (" + place.what +
                     "); accepted there: " + accepted(place);
            return false;
        }
        // At the top the path is the bare key; a leading dot would appear if the empty where were
        // joined as well.
        if (!check_nested(inner, *k, where.empty() ? key : where + "." + key, error)) {
            return false;
        }
    }
    return true;
}

namespace {

// The settings of program i of a board, and of its model regions.
bool check_program_keys(const nlohmann::json &p, size_t i, std::string *error) {
    // An entry that is not an object has no keys to check, and value() below would throw on it.
    if (!p.is_object()) {
        return true;
    }
    const std::string at = "programs[" + std::to_string(i) + "]";
    // A program without "binary" is looked up by its name, so {"name": "echo"} gets the table of
    // echo. With neither field the result is null, which fails the is_string() test, and the
    // settings go unchecked.
    const nlohmann::json binary = p.value("binary", p.value("name", nlohmann::json()));
    if (binary.is_string() && !check_program_settings(binary.get<std::string>(),
                                                      p.value("settings", nlohmann::json::object()),
                                                      at + ".settings", error)) {
        return false;
    }
    // Missing regions become an empty object, so the loop below simply does nothing.
    const nlohmann::json regions = p.value("regions", nlohmann::json::object());
    if (!regions.is_object()) {
        return true;
    }
    // Only regions with a string "model" have settings to check. The path passed on ends at the
    // region, without ".settings", because check_model_settings() reports an unknown model at the
    // region and appends the suffix itself; for a program the caller above has already added it.
    for (const auto &[num, r] : regions.items()) {
        if (r.is_object() && r.contains("model") && r["model"].is_string() &&
            !check_model_settings(r["model"].get<std::string>(),
                                  r.value("settings", nlohmann::json::object()),
                                  at + ".regions[\"" + num + "\"]", error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool check_board_keys(const nlohmann::json &board, std::string *error) {
    // The general pass comes first, so a misspelt field of a program or region is reported before
    // anything inside its settings.
    if (!check_keys(board, kBoard, "", error)) {
        return false;
    }
    const nlohmann::json programs = board.value("programs", nlohmann::json::array());
    if (!programs.is_array()) {
        return true;
    }
    // The index goes into the path, so a bad key in the third program's settings is reported under
    // programs[2].settings.
    for (size_t i = 0; i < programs.size(); ++i) {
        if (!check_program_keys(programs[i], i, error)) {
            return false;
        }
    }
    return true;
}

// The table is filled during static initialization, so a static initializer in another source file
// may run before it and must not rely on its content.
const std::vector<NamedPlace> &model_places() {
    return kModels;
}

const std::vector<NamedPlace> &program_places() {
    return kPrograms;
}

bool check_model_settings(const std::string &model, const nlohmann::json &settings,
                          const std::string &region, std::string *error) {
    const KeyPlace *place = find_place(kModels, model);
    // An unknown model is an error in itself, whatever its settings; an unknown program is refused
    // only for having some.
    if (place == nullptr) {
        *error = "unknown model \"" + model + "\" " + place_text(region) + "; the models are " +
                 names_of(kModels);
        return false;
    }
    return check_keys(settings, *place, region + ".settings", error);
}

bool check_program_settings(const std::string &binary, const nlohmann::json &settings,
                            const std::string &where, std::string *error) {
    // "bin/echo" has its last slash at 3, so the name starts at 4 and is "echo". Without a slash
    // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    const std::string name = binary.substr(binary.rfind('/') + 1);
    const KeyPlace *place = find_place(kPrograms, name);
    if (place != nullptr) {
        return check_keys(settings, *place, where, error);
    }
    // No table can check these settings, so any key is refused rather than silently accepted. An
    // empty object passes, which is also what check_program_keys() hands in when a program has no
    // "settings".
    if (settings.is_object() && !settings.empty()) {
        *error = "settings " + place_text(where) + " for \"" + name +
                 "\", a program whose settings are unknown; programs whose settings are known: " +
                 names_of(kPrograms);
        return false;
    }
    return true;
}

}  // namespace sim
