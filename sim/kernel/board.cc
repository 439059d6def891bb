#include "sim/kernel/board.h"

#include <fstream>
#include <sstream>

#include "platform/host/internal.h"
#include "sim/common/board_keys.h"
#include "sim/common/hex.h"

namespace sim {
namespace {

bool safe_name(const std::string &s) {
    if (s.empty() || s.size() > 64 || s[0] == '.') {
        return false;
    }
    for (char c : s) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

struct Fail {
    std::string msg;
};

void check(bool ok, const std::string &msg) {
    if (!ok) {
        throw Fail{msg};
    }
}

}  // namespace

bool parse_region_number(const std::string &text, uint32_t *out) {
    if (text.empty()) {
        return false;
    }
    try {
        size_t used = 0;
        bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (!isdigit(static_cast<unsigned char>(text[hex ? 2 : 0]))) {
            if (!(hex && isxdigit(static_cast<unsigned char>(text[2])))) {
                return false;
            }
        }
        // Decimal or 0x hex, never octal: "010" is ten.
        unsigned long v = std::stoul(text, &used, hex ? 16 : 10);
        if (used != text.size() || v > 0xffffffffu) {
            return false;
        }
        *out = static_cast<uint32_t>(v);
        return true;
    } catch (...) {
        return false;
    }
}

bool parse_board(const nlohmann::json &j, const std::string &base_dir, const std::string &bin_dir,
                 Board *out, std::string *error) {
    try {
        Board b;
        check(j.is_object(), "a board is a JSON object");
        std::string keys_error;
        check(check_board_keys(j, &keys_error), keys_error);
        b.name = j.value("name", std::string());
        check(safe_name(b.name), "\"name\" must be a plain name (letters, digits, _ - .)");
        b.base_dir = j.value("base_dir", base_dir);
        b.state_dir = j.value("state_dir", std::string());
        if (!b.state_dir.empty() && b.state_dir[0] != '/') {
            b.state_dir = b.base_dir + "/" + b.state_dir;
        }
        const nlohmann::json identities = j.value("identities", nlohmann::json::object());
        check(identities.is_object(), "\"identities\" is an object");
        for (auto &[label, id] : identities.items()) {
            Identity ident;
            ident.label = label;
            check(id.is_object(), "identity " + label + " must be an object");
            check(host::internal::uuid_from_hex(id.value("uuid", std::string()), &ident.uuid),
                  "identity " + label + ": \"uuid\" must be 32 hex digits");
            std::string kind = id.value("kind", std::string("secure"));
            check(kind == "secure" || kind == "normal",
                  "identity " + label + ": \"kind\" must be \"secure\" or \"normal\"");
            ident.normal_world = kind == "normal";
            b.identities[label] = ident;
        }
        std::set<std::string> names;
        const nlohmann::json programs = j.value("programs", nlohmann::json::array());
        check(programs.is_array(), "\"programs\" is an array");
        for (const auto &p : programs) {
            ProgramSpec spec;
            check(p.is_object(), "each program is an object");
            spec.name = p.value("name", std::string());
            check(safe_name(spec.name), "program name \"" + spec.name + "\" is not a plain name");
            check(names.insert(spec.name).second, "program " + spec.name + " appears twice");
            std::string binary = p.value("binary", spec.name);
            check(!binary.empty(), "program " + spec.name + ": empty \"binary\"");
            spec.binary = binary[0] == '/' ? binary : bin_dir + "/" + binary;
            spec.identity = p.value("identity", std::string());
            check(b.identities.count(spec.identity) == 1,
                  "program " + spec.name + ": unknown identity \"" + spec.identity + "\"");
            spec.settings = p.value("settings", nlohmann::json::object());
            spec.regions = p.value("regions", nlohmann::json::object());
            check(spec.regions.is_object(), "program " + spec.name + ": \"regions\" is an object");
            for (auto &[num, r] : spec.regions.items()) {
                uint32_t n = 0;
                check(parse_region_number(num, &n),
                      "program " + spec.name + ": bad region number \"" + num + "\"");
                check(r.is_object() && r.contains("size") && r["size"].is_number_unsigned() &&
                          r["size"].get<uint64_t>() > 0 && r["size"].get<uint64_t>() <= (1u << 30),
                      "program " + spec.name + " region " + num + ": needs a \"size\" (1..1 GiB)");
                int kinds = r.contains("model") + r.contains("file") +
                            (r.contains("zero") || r.contains("hex"));
                check(kinds == 1,
                      "program " + spec.name + " region " + num +
                          ": give exactly one of \"model\", \"file\", \"zero\"/\"hex\"");
                if (r.contains("hex")) {
                    const auto &h = r["hex"];
                    std::vector<uint8_t> bytes;
                    bool ok = h.is_string() && sim::from_hex(h.get<std::string>(), &bytes) &&
                              bytes.size() <= r["size"].get<uint64_t>();
                    check(ok, "program " + spec.name + " region " + num +
                                  ": \"hex\" is an even number of hex digits within the size");
                }
                if (r.contains("file")) {
                    check(r["file"].is_string() && !r["file"].get<std::string>().empty(),
                          "program " + spec.name + " region " + num + ": \"file\" is a path");
                }
                if (r.contains("model")) {
                    check(r["model"].is_string(),
                          "program " + spec.name + " region " + num + ": \"model\" is a name");
                }
            }
            b.programs.push_back(std::move(spec));
        }
        const nlohmann::json clients = j.value("clients", nlohmann::json::array());
        check(clients.is_array(), "\"clients\" is an array");
        for (const auto &c : clients) {
            check(c.is_string() && b.identities.count(c.get<std::string>()) == 1,
                  "clients: every entry names an identity");
            b.clients.insert(c.get<std::string>());
        }
        const nlohmann::json faults = j.value("faults", nlohmann::json::object());
        const nlohmann::json port_faults = faults.value("ports", nlohmann::json::object());
        const nlohmann::json region_faults = faults.value("regions", nlohmann::json::object());
        for (auto &[port, f] : port_faults.items()) {
            check(f.is_object() && f.contains("connect_status") &&
                      f["connect_status"].is_number_integer() && f["connect_status"].get<int>() < 0,
                  "faults.ports." + port + ": needs a negative \"connect_status\"");
            b.connect_faults[port] = f["connect_status"].get<int>();
        }
        for (auto &[key, f] : region_faults.items()) {
            check(f == "map_fail", "faults.regions." + key + ": the only fault is \"map_fail\"");
            size_t colon = key.find(':');
            uint32_t n = 0;
            check(colon != std::string::npos && parse_region_number(key.substr(colon + 1), &n),
                  "faults.regions: keys are \"program:number\"");
            b.map_faults.insert(key.substr(0, colon) + ":" + std::to_string(n));
        }
        b.dma_merge = j.value("dma", nlohmann::json::object()).value("merge", false);
        *out = std::move(b);
        return true;
    } catch (const Fail &f) {
        *error = f.msg;
    } catch (const std::exception &e) {
        *error = e.what();
    }
    return false;
}

bool load_board_file(const std::string &path, const std::string &bin_dir, Board *out,
                     std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "can't read " + path;
        return false;
    }
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded()) {
        *error = path + " is not valid JSON";
        return false;
    }
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    return parse_board(j, dir, bin_dir, out, error);
}

}  // namespace sim
