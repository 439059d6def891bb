/*
 * Assembles a board description as a JSON tree through chained calls. The region helpers return
 * standalone objects that a Program stores under a region number, while the builder keeps
 * identities, clients and faults in one tree and the programs in a separate list. Nothing is
 * cross-checked on the way: labels, program names and region numbers are stored as given. The two
 * parts are joined only when the board is built, so programs may still be changed through their
 * references until then.
 */
#include "sim/client/board_builder.h"

#include <stdexcept>

#include "sim/client/client.h"

namespace simclient {

using nlohmann::json;

json region_model(uint32_t size, const std::string &model, const json &settings) {
    json r = {{"size", size}, {"model", model}};
    if (!settings.empty()) {
        r["settings"] = settings;
    }
    return r;
}

json region_bytes(uint32_t size, const std::vector<uint8_t> &bytes, bool writable) {
    return {{"size", size}, {"hex", hex(bytes)}, {"writable", writable}};
}

json region_zero(uint32_t size, bool writable) {
    return {{"size", size}, {"zero", true}, {"writable", writable}};
}

json region_file(uint32_t size, const std::string &path, bool writable) {
    return {{"size", size}, {"file", path}, {"writable", writable}};
}

BoardBuilder::Program &BoardBuilder::Program::settings(const json &settings) {
    json_["settings"] = settings;
    return *this;
}

BoardBuilder::Program &BoardBuilder::Program::region(const std::string &number,
                                                     const json &region) {
    // Keyed by the text of number, so "24" and "0x18" make two entries; the regions object appears
    // with the first one.
    json_["regions"][number] = region;
    return *this;
}

BoardBuilder::BoardBuilder(const std::string &name)
    : board_({{"name", name},
              {"identities", json::object()},
              {"clients", json::array()},
              {"faults", json::object()}}) {}

BoardBuilder &BoardBuilder::identity(const std::string &label, const std::string &uuid_hex,
                                     const std::string &kind) {
    board_["identities"][label] = {{"uuid", uuid_hex}, {"kind", kind}};
    return *this;
}

BoardBuilder &BoardBuilder::client(const std::string &label, const std::string &uuid_hex,
                                   const std::string &kind) {
    identity(label, uuid_hex, kind);
    board_["clients"].push_back(label);
    return *this;
}

BoardBuilder::Program &BoardBuilder::program(const std::string &name, const std::string &binary,
                                             const std::string &identity, const json &settings) {
    json p = {{"name", name}, {"binary", binary}, {"identity", identity}};
    if (!settings.empty()) {
        p["settings"] = settings;
    }
    programs_.push_back(Program(std::move(p)));
    return programs_.back();
}

BoardBuilder::Program &BoardBuilder::program(const std::string &name) {
    // Linear search in insertion order, so with duplicate names the first one added is returned.
    for (Program &p : programs_) {
        if (p.json_["name"] == name) {
            return p;
        }
    }
    throw std::out_of_range("board has no program " + name);
}

BoardBuilder &BoardBuilder::port_fault(const std::string &port, int status) {
    board_["faults"]["ports"][port] = {{"connect_status", status}};
    return *this;
}

BoardBuilder &BoardBuilder::region_fault(const std::string &program, const std::string &number) {
    // The key joins both names, e.g. program "vaultcore" and number "24" give "vaultcore:24".
    board_["faults"]["regions"][program + ":" + number] = "map_fail";
    return *this;
}

BoardBuilder &BoardBuilder::dma_merge(bool merge) {
    board_["dma"] = {{"merge", merge}};
    return *this;
}

json BoardBuilder::build() const {
    // Works on a copy, so the builder can be extended and built again.
    nlohmann::json b = board_;
    // The constructor puts in an empty faults object; without any fault call the key is dropped
    // from the result.
    if (b["faults"].empty()) {
        b.erase("faults");
    }
    b["programs"] = nlohmann::json::array();
    for (const Program &p : programs_) {
        b["programs"].push_back(p.build());
    }
    return b;
}

}  // namespace simclient
