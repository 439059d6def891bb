// Builds a board (the JSON object of sim/boards/BOARDS.md) in C++, for tests and
// benchmarks that boot a device of their own:
//
//   simclient::BoardBuilder b("hwkey-bench");
//   b.identity("vaultcore", kVaultcoreUuid).client("client2", kClient2Uuid);
//   b.program("vaultcore", "vaultcore", "vaultcore")
//       .region("24", simclient::region_model(65536, "sss"))
//       .region("25", simclient::region_bytes(4096, ctx));
//   b.port_fault("com.corvale.velka.kernel.smc", -16);
//   simclient::TestDevice dev(b.build());
//
// Programs start in the order they were added; adding a region or setting twice replaces
// the first.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simclient {

// A region of a device model created in the program's process.
nlohmann::json region_model(uint32_t size, const std::string &model,
                            const nlohmann::json &settings = nlohmann::json::object());
// Memory starting with bytes, zeros after (writable, as the kernel takes it by default).
nlohmann::json region_bytes(uint32_t size, const std::vector<uint8_t> &bytes, bool writable = true);
// Zeroed memory.
nlohmann::json region_zero(uint32_t size, bool writable = true);
// A file mapped shared (absolute, relative to base_dir, "state:NAME" or "run:NAME").
nlohmann::json region_file(uint32_t size, const std::string &path, bool writable = false);

class BoardBuilder {
public:
    class Program {
    public:
        Program &settings(const nlohmann::json &settings);
        // number as the program passes it to mmap, decimal or 0x hex.
        Program &region(const std::string &number, const nlohmann::json &region);
        nlohmann::json build() const {
            return json_;
        }

    private:
        friend class BoardBuilder;
        explicit Program(nlohmann::json json) : json_(std::move(json)) {}
        nlohmann::json json_;
    };

    explicit BoardBuilder(const std::string &name);

    // An identity of a program or peer; kind "secure" or "normal".
    BoardBuilder &identity(const std::string &label, const std::string &uuid_hex,
                           const std::string &kind = "secure");
    // An identity that outside clients (tests, tools) may claim when they join.
    BoardBuilder &client(const std::string &label, const std::string &uuid_hex,
                         const std::string &kind = "secure");
    // A program running binary under the identity label; its regions and settings follow.
    Program &program(const std::string &name, const std::string &binary,
                     const std::string &identity,
                     const nlohmann::json &settings = nlohmann::json::object());
    // The program added as name (throws std::out_of_range when there is none).
    Program &program(const std::string &name);
    // Every connect_port to port fails with status.
    BoardBuilder &port_fault(const std::string &port, int status);
    // Every mmap of the program's region fails.
    BoardBuilder &region_fault(const std::string &program, const std::string &number);
    // Whether the device merges adjacent pages into one DMA range.
    BoardBuilder &dma_merge(bool merge);

    nlohmann::json build() const;

private:
    nlohmann::json board_;
    std::deque<Program> programs_;  // a deque keeps the references program() returns
};

}  // namespace simclient
