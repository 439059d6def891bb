// The AES unit of the SSS engine model and the engine's DMA front end: control word, key,
// IV, length and tag registers, the descriptor table fetched by DMA, the interrupt status
// with its completion bits, and fault switches. The engine model owns the register window
// and hands the offsets that `owns` accepts to this unit.
//
// Computation: AES-CBC and AES-GCM with BoringSSL, range by range, reading and writing the
// caller's memory in place through host::dma_translate. A range outside a live DMA mapping
// (or one that does not allow the direction) refuses the whole run before any byte moves:
// the error bit 15 is raised and the completion bits stay clear.
//
// Not modelled: ECB (refused like a bad control word), timing (a run finishes inside the
// write that starts it), the DMA control word's bits (kept, never acted on), partial runs
// (a run either completes or changes no memory), byte swapping options of the descriptor
// format (only format 0x40 is accepted), AES text lengths above 32 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::sss {

// Register offsets into the engine window.
inline constexpr uint32_t kDmaCtrl = 0x0014;
inline constexpr uint32_t kDmaTableHi = 0x0030;
inline constexpr uint32_t kDmaTableLo = 0x0034;
inline constexpr uint32_t kDmaTableLen = 0x0038;  // writing it starts the run
inline constexpr uint32_t kDmaDescFormat = 0x003c;
inline constexpr uint32_t kIrqStatus = 0x018c;  // write 1 to clear
inline constexpr uint32_t kAesCtrl = 0x0400;
inline constexpr uint32_t kAesStatus = 0x0404;
inline constexpr uint32_t kAesTextLenLo = 0x0408;
inline constexpr uint32_t kAesTextLenHi = 0x040c;
inline constexpr uint32_t kAesDataIn = 0x0410;   // four words
inline constexpr uint32_t kAesDataOut = 0x0420;  // four words: GCM tag, PRF block
inline constexpr uint32_t kAesCbcIv = 0x0430;    // four words
inline constexpr uint32_t kAesGcmIv = 0x0440;    // three words
inline constexpr uint32_t kAesKey = 0x0480;      // eight words
inline constexpr uint32_t kAesAadLenLo = 0x04a0;
inline constexpr uint32_t kAesAadLenHi = 0x04a4;
inline constexpr uint32_t kAesEnd = 0x04a8;

inline constexpr uint32_t kAesStatusInputReady = 1u << 1;
inline constexpr uint32_t kAesStatusBusy = 1u << 2;
inline constexpr uint32_t kAesStatusDone = 1u << 3;

inline constexpr uint32_t kIrqAesDone = 1u << 0;
inline constexpr uint32_t kIrqDmaInDone = 1u << 6;
inline constexpr uint32_t kIrqDmaError = 1u << 15;
inline constexpr uint32_t kIrqDmaOutDone = 1u << 24;
inline constexpr uint32_t kIrqComplete = kIrqAesDone | kIrqDmaInDone | kIrqDmaOutDone;

inline constexpr uint32_t kDescFormat = 0x40;
inline constexpr uint32_t kDescTableMax = 4096;

// Control word: 0xf88 | key size (0x00, 0x10, 0x20) | mode (0x2 CBC, 0x4004 GCM) | decrypt.
inline constexpr uint32_t kCtrlBase = 0xf88;
inline constexpr uint32_t kCtrlDecrypt = 0x1;
inline constexpr uint32_t kCtrlCbc = 0x2;
inline constexpr uint32_t kCtrlGcm = 0x4004;
inline constexpr uint32_t kCtrlKeySizeMask = 0x30;
// The key manager's PRF runs through the data registers with this control word.
inline constexpr uint32_t kCtrlPrf = 0x4ea0;

// What the AES unit needs from the key manager of the same engine.
class AesKeyManagerLink {
public:
    virtual ~AesKeyManagerLink() = default;
    // The 256-bit key the key manager has loaded into the AES unit, when one is present. A
    // present key takes the place of the key registers.
    virtual bool loaded_aes_key(std::array<uint8_t, 32> &out) = 0;
    // One PRF block: the 16 output bytes for the message fed under the loaded key. False
    // when no key is loaded (the block then never completes).
    virtual bool prf_block(const uint8_t *msg, size_t len, uint8_t out[16]) = 0;
};

class AesUnit {
public:
    // Whether an offset of the engine window belongs to this unit.
    static bool owns(uint32_t offset);

    void set_key_manager(AesKeyManagerLink *km) {
        km_ = km;
    }
    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    void reset();

    // Fault switches: "aes_never_completes" (bool), "aes_dma_refused" (bool),
    // "aes_error_bits" (u32 raised in the interrupt status in place of completion),
    // "aes_busy" (bool: status bit 2 stays set), "aes_irq_stuck" (u32: interrupt bits
    // that do not clear). False for a name this unit does not know.
    bool set_fault(const std::string &name, const nlohmann::json &value);

    // Test backdoor.
    uint32_t runs() const {
        return runs_;
    }
    void set_data_out(const std::array<uint32_t, 4> &words) {
        data_out_ = words;
    }
    // The descriptor table as the last run fetched it.
    const std::vector<uint8_t> &last_table() const {
        return last_table_;
    }

private:
    void start_dma_run();
    bool run(std::string &why);
    void prf_feed(uint32_t word_index, uint32_t value);

    AesKeyManagerLink *km_ = nullptr;

    uint32_t dma_ctrl_ = 0;
    uint32_t table_hi_ = 0;
    uint32_t table_lo_ = 0;
    uint32_t table_len_ = 0;
    uint32_t desc_format_ = 0;
    uint32_t irq_ = 0;

    uint32_t ctrl_ = 0;
    uint32_t status_ = 0;
    uint32_t text_len_lo_ = 0;
    uint32_t text_len_hi_ = 0;
    std::array<uint32_t, 4> data_in_{};
    std::array<uint32_t, 4> data_out_{};
    std::array<uint32_t, 4> cbc_iv_{};
    std::array<uint32_t, 3> gcm_iv_{};
    std::array<uint32_t, 8> key_{};
    uint32_t aad_len_lo_ = 0;
    uint32_t aad_len_hi_ = 0;

    // PRF message being fed, 16 bytes per four input words.
    std::array<uint8_t, 512> prf_msg_{};
    size_t prf_fed_ = 0;

    bool never_completes_ = false;
    bool dma_refused_ = false;
    uint32_t error_bits_ = 0;
    bool busy_ = false;
    uint32_t irq_stuck_ = 0;

    uint32_t runs_ = 0;
    std::vector<uint8_t> last_table_;
};

}  // namespace sim::sss
