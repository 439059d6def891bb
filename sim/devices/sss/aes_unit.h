// AES unit of the SSS engine model, with the engine's DMA front end: control word, key, IV,
// length and tag registers (0x400 to 0x4ff, except while the key manager runs its PRF
// through them), the descriptor table fetched by DMA (0x30 to 0x3c; writing the table
// length at 0x38 starts a run), the DMA control word (0x14) and the interrupt status
// (0x18c, write 1 to clear; bits 0, 6 and 24 signal a completed run, bit 15 a refused one).
//
// A run computes AES-CBC or AES-GCM with BoringSSL, range by range, reading and writing
// the caller's memory in place through host::dma_translate: no gather copy, except for a
// CBC block that straddles a range boundary. The key is the key manager's AES key when it
// holds one (a black key's red key), else the key registers (a plain key right-aligned in
// the eight words). The whole table and every range are checked before any byte moves; a
// range outside a live DMA mapping, or one that does not allow the direction, refuses the
// run: bit 15 is raised and the completion bits stay clear.
//
// Fault switches: "aes_never_completes" (bool: a run does nothing), "aes_dma_refused"
// (bool: every run is refused), "aes_error_bits" (u32: raised in place of completion),
// "aes_busy" (bool: status bit 2 stays set), "aes_irq_stuck" (u32: interrupt bits that
// never clear).
//
// Not modelled: ECB (refused like a bad control word), timing (a run finishes inside the
// write that starts it), the DMA control word's bits (kept, never acted on), partial runs
// (a run either completes or changes no memory), descriptor formats other than 0x40, text
// and AAD lengths above 32 bits, and the CBC IV registers' contents after a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/sss/sss_engine.h"

namespace sim::sss {

class AesUnit : public SssUnit {
public:
    AesUnit(SssCore &core, const nlohmann::json &settings) : SssUnit(core) {}

    const char *name() const override {
        return "aes";
    }
    bool owns(uint32_t offset, uint32_t aes_ctrl) const override;
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    bool set_fault(const std::string &name, const nlohmann::json &value) override;
    void reset() override;

    // Test backdoor: the runs started, and the descriptor table as the last run fetched it.
    uint32_t runs() const {
        return runs_;
    }
    const std::vector<uint8_t> &last_table() const {
        return last_table_;
    }

private:
    void start_run();
    bool run();

    uint32_t status_ = 0;  // done bit; busy is the fault switch
    uint32_t irq_ = 0;

    bool never_completes_ = false;
    bool dma_refused_ = false;
    uint32_t error_bits_ = 0;
    bool busy_ = false;
    uint32_t irq_stuck_ = 0;

    uint32_t runs_ = 0;
    std::vector<uint8_t> last_table_;
};

}  // namespace sim::sss
