// Board files: what velka-sim refuses before it starts anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/host/io_region.h"
#include "sim/client/test_device.h"
#include "sim/common/board_keys.h"
#include "sim/kernel/board.h"

namespace {

// Base board for the single-fault cases: program p with one zeroed region, a normal-world client
// c, and one fault of each kind. It has to stay loadable as a whole, because the cases change one
// field of it and put the refusal down to that change.
nlohmann::json good_board() {
    return nlohmann::json::parse(R"({
      "name": "b",
      "identities": {"p": {"uuid": "00112233445566778899aabbccddeeff", "kind": "secure"},
                     "c": {"uuid": "ffeeddccbbaa99887766554433221100", "kind": "normal"}},
      "clients": ["c"],
      "programs": [{"name": "p", "identity": "p",
                    "regions": {"0x14": {"size": 4096, "zero": true}}}],
      "faults": {"ports": {"x": {"connect_status": -16}}, "regions": {"p:0x14": "map_fail"}}
    })");
}

// Catches a board parser that accepts what it can't run, or misreads what it can.
TEST(BoardTest, ParsesAndRefuses) {
    // All parses in this test share b and error, so the checks of what b holds stand right after
    // the good parse, before the refused boards are handed the same object.
    sim::Board b;
    std::string error;
    ASSERT_TRUE(sim::parse_board(good_board(), "/base", "/bin", &b, &error)) << error;
    // The board gives p no "binary", so the path is built from the directory passed in: "/bin" and
    // "p" give "/bin/p".
    EXPECT_EQ(b.programs[0].binary, "/bin/p");
    EXPECT_TRUE(b.identities["c"].normal_world);
    // The uuid text is read left to right into 16 bytes, so its last pair, "ff", lands in
    // bytes[15].
    EXPECT_EQ(b.identities["p"].uuid.bytes[15], 0xff);
    EXPECT_EQ(b.connect_faults["x"], -16);
    // Region faults are filed under the decimal region number however the board writes it:
    // "p:0x14" becomes "p:20", since 0x14 is 1 * 16 + 4. A lookup with the hex spelling would miss
    // the fault.
    EXPECT_EQ(b.map_faults.count("p:20"), 1u);

    // One change to good_board() that must turn it into a refused board. The why text is shown
    // when the parser accepts the board after all.
    struct Case {
        const char *pointer;  // JSON pointer of the field to change
        nlohmann::json value;
        const char *why;
    };
    // A value given for a whole region replaces the object, so {"size", 4096} alone also drops
    // "zero" and leaves nothing to say what the region holds. In the size case, "0102" is two
    // bytes of hex for a region of one byte.
    const Case cases[] = {
        {"/name", "../x", "name with a path"},
        {"/identities/p/uuid", "0011", "short uuid"},
        {"/identities/p/kind", "root", "unknown kind"},
        {"/clients/0", "nobody", "client without identity"},
        {"/programs/0/identity", "ghost", "unknown program identity"},
        {"/programs/0/name", "a/b", "program name with a slash"},
        {"/programs/0/regions/0x14", {{"size", 4096}}, "region without a kind"},
        {"/programs/0/regions/0x14", {{"size", 0}, {"zero", true}}, "empty region"},
        {"/faults/ports/x/connect_status", 3, "positive connect status"},
        {"/faults/regions/p:0x14", "explode", "unknown region fault"},
        {"/programs", "all", "programs not a list"},
        {"/programs/0/regions/0x14", {{"size", 4096}, {"hex", "0g"}}, "bad hex"},
        {"/programs/0/regions/0x14", {{"size", 1}, {"hex", "0102"}}, "hex beyond the size"},
        {"/programs/0/regions/0x14", {{"size", 4096}, {"file", 7}}, "file not a path"},
    };
    for (const Case &k : cases) {
        // A fresh copy for each case keeps the changes from adding up; otherwise the first bad
        // field would get all later cases refused and hide a check that no longer works.
        nlohmann::json j = good_board();
        // Indexing with a JSON pointer writes in place: a number steps into a list by position, as
        // in /programs/0, while a name steps into an object. "p:0x14" holds no slash, so it is one
        // step.
        j[nlohmann::json::json_pointer(k.pointer)] = k.value;
        EXPECT_FALSE(sim::parse_board(j, "/base", "/bin", &b, &error)) << k.why;
    }
    // The second program is an exact copy of a valid one, so the repetition is the one thing left
    // to refuse.
    nlohmann::json twice = good_board();
    twice["programs"].push_back(twice["programs"][0]);
    EXPECT_FALSE(sim::parse_board(twice, "/base", "/bin", &b, &error));
}

// A board with a region of every model and peers whose settings nest objects, lists of
// objects and maps of objects, all keys in their places.
nlohmann::json keys_board() {
    // The key test addresses these programs by position, from programs[0] for fusewarden to
    // programs[6] for anchor_peer, in its pointers and in the expected sentences. Add new programs
    // at the end, or those cases point at the wrong one. The absolute path of qrv_peer is
    // deliberate input: its settings must still be found by the last part of the path.
    return nlohmann::json::parse(R"({
      "name": "keys",
      "identities": {"p": {"uuid": "00112233445566778899aabbccddeeff", "kind": "secure"}},
      "programs": [
        {"name": "fw", "binary": "fusewarden", "identity": "p",
         "regions": {"23": {"size": 65536, "model": "otp",
                            "settings": {"factory": [{"bits": [1]}],
                                         "faults": {"program_error_bits": 1}}}}},
        {"name": "vc", "binary": "vaultcore", "identity": "p",
         "regions": {"24": {"size": 65536, "model": "sss", "settings": {"faults": {"km_busy": true}}}}},
        {"name": "cam", "binary": "irisgate", "identity": "p",
         "regions": {"0x14": {"size": 65536, "model": "camera_block", "settings": {"block": "CSI"}}}},
        {"name": "cdt", "binary": "cdt_peer", "identity": "p",
         "settings": {"clients": ["p"], "faults": {"13": {"mode": "fail"}}}},
        {"name": "chip", "binary": "/opt/velka/qrv_peer", "identity": "p",
         "settings": {"clients": ["p"], "faults": [{"mode": "hang"}]}},
        {"name": "smc", "binary": "smc_peer", "identity": "p", "settings": {"fail": [{"close": true}]}},
        {"name": "anchor", "binary": "anchor_peer", "identity": "p",
         "settings": {"faults": [{"op": 1, "mode": "tiny"}]}}
      ],
      "faults": {"ports": {"x": {"connect_status": -16}}},
      "dma": {"merge": true}
    })");
}

// Catches a key that is ignored because it stands in the wrong place or is misspelt (a
// power cut under the OTP region's settings rather than its faults never cuts anything),
// and a refusal that does not say which key, where, and what would have been taken there.
TEST(BoardTest, RefusesEveryKeyOutOfPlaceWithItsSentence) {
    sim::Board b;
    std::string error;
    // The unchanged board has to load first; if it were refused for some other reason, the cases
    // below would say nothing about the key they add.
    ASSERT_TRUE(sim::parse_board(keys_board(), "/base", "/bin", &b, &error)) << error;

    struct Case {
        const char *pointer;  // JSON pointer of the key to add
        nlohmann::json value;
        const char *sentence;
    };
    // Sentences are compared whole, so a key added to a table, or a change in its order, needs the
    // same edit here. The place is written by container: a list entry shows its index, a map entry
    // its quoted key. Hence the cdt fault is faults["13"] and the chip fault faults[0], though
    // both pointers hold a bare number.
    const Case cases[] = {
        {"/programs/0/regions/23/settings/power_cut_after_bytes", 4,
         R"(unknown key "power_cut_after_bytes" in programs[0].regions["23"].settings (the otp model's settings); accepted there: "factory", "state_dir", "faults")"},
        {"/programs/0/regions/23/settings/faults/power_cut_after_byte", 4,
         R"(unknown key "power_cut_after_byte" in programs[0].regions["23"].settings.faults (the otp model's faults); accepted there: "open_done_on_read", "open_error_bits", "open_error_with_done", "read_done_on_read", "read_error_bits", "read_error_with_done", "program_done_on_read", "program_error_bits", "program_error_with_done", "close_done_on_read", "close_error_bits", "close_error_with_done", "reload_done_on_read", "program_applied_but_failed", "state_word", "state2_word", "crash_after_programs", "crash_mode", "power_cut_after_bytes")"},
        {"/programs/0/regions/23/settings/factory/0/word", 1,
         R"(unknown key "word" in programs[0].regions["23"].settings.factory[0] (an otp factory entry); accepted there: "bits", "addr", "words", "hex")"},
        {"/programs/1/regions/24/settings/km_busy", true,
         R"(unknown key "km_busy" in programs[1].regions["24"].settings (the sss model's settings); accepted there: "hardware_key", "record_prf", "busy_reads", "faults")"},
        {"/programs/1/settings/hardware_key", "00",
         R"(unknown key "hardware_key" in programs[1].settings (the settings of vaultcore); accepted there: none)"},
        {"/programs/2/regions/0x14/settings/acces_log", "camera.log",
         R"(unknown key "acces_log" in programs[2].regions["0x14"].settings (the camera_block model's settings); accepted there: "block", "size", "name", "init", "stuck", "access_log")"},
        {"/programs/0/regions/23/model", "otp2",
         R"(unknown model "otp2" in programs[0].regions["23"]; the models are "camera_block", "otp", "sss")"},
        {"/programs/3/settings/client", nlohmann::json::array({"p"}),
         R"(unknown key "client" in programs[3].settings (the settings of cdt_peer); accepted there: "clients", "flags", "unknown_flag_status", "faults")"},
        {"/programs/3/settings/faults/13/stat", -2,
         R"(unknown key "stat" in programs[3].settings.faults["13"] (a kernel-cdt fault); accepted there: "mode", "status")"},
        {"/programs/4/settings/faults/0/delay", 10,
         R"(unknown key "delay" in programs[4].settings.faults[0] (a chip fault); accepted there: "app", "command", "mode", "count", "status", "len", "hex", "delay_ms")"},
        {"/programs/5/settings/fail/0/closed", true,
         R"(unknown key "closed" in programs[5].settings.fail[0] (an smc fail rule); accepted there: "prot_id", "op", "times", "ldfw_result", "smc_status", "reply_size", "close")"},
        {"/programs/6/settings/faults/0/payload_length", 3,
         R"(unknown key "payload_length" in programs[6].settings.faults[0] (an anchor fault); accepted there: "op", "mode", "count", "status", "payload_len", "extra")"},
        {"/programs/6/settings/fault", nlohmann::json::array(),
         R"(unknown key "fault" in programs[6].settings (the settings of anchor_peer); accepted there: "clients", "running_version", "committed_version", "device_secret", "device_private_key", "record_private_keys", "faults")"},
        {"/program", nlohmann::json::array(),
         R"(unknown key "program" at the top of the board (the board); accepted there: "name", "base_dir", "state_dir", "identities", "clients", "programs", "faults", "dma")"},
        {"/identities/p/uid", "00",
         R"(unknown key "uid" in identities["p"] (an identity); accepted there: "uuid", "kind")"},
        {"/programs/0/setings", nlohmann::json::object(),
         R"(unknown key "setings" in programs[0] (a program); accepted there: "name", "binary", "identity", "settings", "regions")"},
        {"/programs/0/regions/23/writeable", true,
         R"(unknown key "writeable" in programs[0].regions["23"] (a region); accepted there: "size", "model", "settings", "file", "writable", "zero", "hex")"},
        {"/faults/port", nlohmann::json::object(),
         R"(unknown key "port" in faults (the board's faults); accepted there: "ports", "regions")"},
        {"/faults/ports/x/status", -16,
         R"(unknown key "status" in faults.ports["x"] (a port fault); accepted there: "connect_status")"},
        {"/dma/merged", true,
         R"(unknown key "merged" in dma (the board's DMA setting); accepted there: "merge")"},
    };
    for (const Case &k : cases) {
        nlohmann::json j = keys_board();
        // Assigning through the pointer creates a missing last key, and also missing objects on
        // the way: programs[1] has no "settings" until its case adds one. The "otp2" case differs
        // in that it overwrites an existing value.
        j[nlohmann::json::json_pointer(k.pointer)] = k.value;
        // Cleared so that a refusal which sets no sentence is compared as empty text, not as what
        // the previous case left behind.
        error.clear();
        EXPECT_FALSE(sim::parse_board(j, "/base", "/bin", &b, &error)) << k.pointer;
        EXPECT_EQ(error, k.sentence) << k.pointer;
    }
    // A program the loader knows no settings of may have none, but not any.
    nlohmann::json tool = keys_board();
    // programs[2] was irisgate and has a region but no settings of its own. Under a binary name
    // the loader has no key table for, it must still load.
    tool["programs"][2]["binary"] = "camera_tool";
    EXPECT_TRUE(sim::parse_board(tool, "/base", "/bin", &b, &error)) << error;
    // "block" is a key the camera_block model takes for a region, but here it stands in the
    // program's settings. With no table to check it against, the settings are refused as a whole,
    // with a different sentence.
    tool["programs"][2]["settings"] = {{"block", "CSI"}};
    EXPECT_FALSE(sim::parse_board(tool, "/base", "/bin", &b, &error));
    EXPECT_EQ(
        error,
        R"(settings in programs[2].settings for "camera_tool", a program whose settings are unknown; programs whose settings are known: "anchor_peer", "cdt_peer", "hwrng_peer", "qrv_peer", "smc_peer", "echo", "vipc_probe", "vaultcore", "fusewarden", "irisgate")");
}

// Catches a board of the tree that the key check refuses.
TEST(BoardTest, EveryBoardOfTheTreeLoads) {
    int boards = 0;
    for (const auto &e :
         std::filesystem::directory_iterator(simclient::source_dir() + "/sim/boards")) {
        // The directory also holds BOARDS.md, which is not a board. Subdirectories are not
        // searched.
        if (e.path().extension() != ".json") {
            continue;
        }
        sim::Board b;
        std::string error;
        EXPECT_TRUE(sim::load_board_file(e.path().string(), "/bin", &b, &error))
            << e.path() << ": " << error;
        ++boards;
    }
    // Without this count the test would pass on a directory with no boards in it.
    EXPECT_GT(boards, 0);
}

// Catches a model that builds itself from settings with a key it does not know when it is
// created without the loader (a unit test's engine), and a model of the key tables that no
// program can create.
TEST(BoardTest, ModelsRefuseUnknownKeysThemselves) {
    host::IoRegionEnv env;
    env.region = 23;
    // Walks the loader's key tables and looks up each model's factory by the same name, so a model
    // added to the tables is covered here with no edit.
    for (const sim::NamedPlace &m : sim::model_places()) {
        host::IoRegionFactory make = host::find_region_model(m.name);
        // Has to be an ASSERT, as the next line calls the factory. A null result from that call is
        // how a model refuses its settings.
        ASSERT_NE(make, nullptr) << m.name;
        EXPECT_EQ(make({{"bogus", 1}}, env), nullptr) << m.name;
    }
    host::IoRegionFactory otp = host::find_region_model("otp");
    // The misspelt key sits one level down, under "faults", so checking just the top level of the
    // settings would let it through.
    EXPECT_EQ(otp({{"faults", {{"power_cut_after_byte", 4}}}}, env), nullptr);
    // The counterpart: a correct nested key does build a model, which shows that null is not
    // simply the answer to any settings with faults.
    EXPECT_NE(host::find_region_model("sss")({{"faults", {{"km_busy", true}}}}, env), nullptr);
}

// Collects the keys of a place and of the places nested in it into one flat set, so a key used at
// several depths is listed once. It only adds to out, so the caller starts with an empty set. The
// recursion ends because inner is null at the innermost keys; a table leading back to itself would
// never finish.
void keys_below(const sim::KeyPlace &place, std::set<std::string> *out) {
    for (const sim::AcceptedKey &k : place.keys) {
        out->insert(k.key);
        if (k.inner != nullptr) {
            keys_below(*k.inner, out);
        }
    }
}

// The text of BOARDS.md under the heading "### `name`", up to the next heading.
std::string doc_section(const std::string &doc, const std::string &name) {
    // The closing backtick is part of the search, so a longer name that merely starts with this
    // one does not match.
    size_t at = doc.find("### `" + name + "`");
    if (at == std::string::npos) {
        return "";
    }
    // A line starting with "#" ends the section whatever the heading level, so keys described
    // under a deeper heading are not found. The last section runs to the end of the text.
    size_t end = doc.find("\n#", at + 1);
    return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Catches a model's or program's setting or fault that BOARDS.md does not list.
TEST(BoardTest, BoardsDocListsEveryModelAndProgramKey) {
    // If the file can't be opened, the text stays empty and the section checks below fail, so a
    // moved document does not pass unnoticed.
    std::ifstream in(simclient::source_dir() + "/sim/boards/BOARDS.md");
    std::stringstream doc;
    doc << in.rdbuf();
    for (const auto *places : {&sim::model_places(), &sim::program_places()}) {
        for (const sim::NamedPlace &p : *places) {
            std::set<std::string> keys;
            keys_below(*p.place, &keys);
            // A place that takes no keys, such as the settings of vaultcore, needs no section.
            if (keys.empty()) {
                continue;
            }
            const std::string section = doc_section(doc.str(), p.name);
            EXPECT_FALSE(section.empty()) << "no section for " << p.name;
            for (const std::string &k : keys) {
                // The backticks make this a whole-word match: `smc_status` in the text does not
                // count as listing `status`.
                EXPECT_NE(section.find("`" + k + "`"), std::string::npos) << p.name << ": " << k;
            }
        }
    }
}

// Catches region numbers read in the wrong base or with trailing junk.
TEST(BoardTest, RegionNumbers) {
    uint32_t n = 0;
    EXPECT_TRUE(sim::parse_region_number("0x1a", &n));
    EXPECT_EQ(n, 26u);
    EXPECT_TRUE(sim::parse_region_number("24", &n));
    EXPECT_EQ(n, 24u);
    // A leading zero does not mean octal: "010" is 10, not 8. Only the 0x prefix changes the base,
    // as in "0x1a", which is 16 + 10 = 26.
    EXPECT_TRUE(sim::parse_region_number("010", &n));
    EXPECT_EQ(n, 10u);
    EXPECT_FALSE(sim::parse_region_number("24x", &n));
    // The C library's strtoul would accept this and the next input, wrapping the minus sign to a
    // huge number and skipping the space, so the parser has to refuse them itself.
    EXPECT_FALSE(sim::parse_region_number("-1", &n));
    EXPECT_FALSE(sim::parse_region_number(" 1", &n));
    EXPECT_FALSE(sim::parse_region_number("", &n));
    // One more than a uint32_t can hold; cut to 32 bits it would become region 0.
    EXPECT_FALSE(sim::parse_region_number("0x100000000", &n));
}

}  // namespace
