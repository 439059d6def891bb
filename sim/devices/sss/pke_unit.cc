/*
 * Computes x^e mod n as a chain of four Montgomery steps over number slots kept in the core's
 * register storage. A write to the command register runs one step at once: run_step checks the
 * command, operand, parameter and configuration words, then compute reads the source slots, works
 * modulo slot 0 and writes the destination slot. The constants for a modulus are built on first
 * use and cached. Configuration, operands and slots must therefore be in place before the command.
 * A refused or failed step adds a line to errors_ and clears its destination slot.
 */
#include "sim/devices/sss/pke_unit.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace sim::sss {
namespace {

constexpr uint32_t kParamsValue = 0x82440;
constexpr uint32_t kCmdBusy = 0x1;
constexpr uint32_t kExponentSlot = 1;
// A full cache is emptied as a whole; there is no eviction of single entries.
constexpr size_t kMaxCachedModuli = 16;

// The slots' words are read and written in place as one little-endian number.
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kCmdToMont = 0x3011, kCmdExp = 0x3411, kCmdFromMont = 0x3111,
                   kCmdReduce = 0x3211;

// The four steps the unit knows: a command and the operand word it runs with.
struct Step {
    uint32_t cmd;
    // From the top byte down: first source, second source, an unused byte, destination. 0x02030004
    // reads slots 2 and 3 and writes slot 4.
    uint32_t operands;
};
// Each step reads the slot the one before wrote. With x in slot 2 and r^2 mod n in slot 3, the
// slots become x * r, x^e * r, x^e and x^e mod n. For n = 7, x = 3, e = 2 and r = 2^1280, which is
// 4 mod 7: slot 3 holds 2, slot 4 becomes 3 * 2 * 2 = 5, slot 5 becomes 9 * 4 = 1, and slots 6 and
// 7 become 1 * 2 = 2, which is 9 mod 7.
constexpr Step kSteps[] = {
    {kCmdToMont, 0x02030004},
    {kCmdExp, 0x04010005},
    {kCmdFromMont, 0x05000006},
    {kCmdReduce, 0x06000007},
};

// A configuration word and its sizes: modulus bits and the Montgomery width E/2.
struct Size {
    uint32_t config;
    uint32_t modulus_bits;
    // The unit's r is 2^width_bits, wider than the modulus. It also bounds how much of a slot
    // counts as a number: 160 bytes for 0x307.
    uint32_t width_bits;
};
constexpr Size kSizes[] = {
    {0x307, 1024, 1280},
    {0x30f, 2048, 2560},
    {0x50f, 3072, 3584},
    {0x70f, 4096, 4608},
};

// Returns null for an unknown word. write32 then stores 0, so a nonzero config_ always has an
// entry here.
const Size *size_of(uint32_t config) {
    for (const Size &s : kSizes) {
        if (s.config == config) {
            return &s;
        }
    }
    return nullptr;
}

std::string hex32(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

std::unique_ptr<SssUnit> make_pke_unit(SssCore &core, const nlohmann::json &settings) {
    return std::make_unique<PkeUnit>(core, settings);
}

uint32_t slot_offset(uint32_t slot) {
    return kPkeSlots + kPkeSlotSize * slot;
}

}  // namespace

SSS_REGISTER_UNIT("pke", make_pke_unit);

// One modulus and its constants for the configured width, in BoringSSL's own Montgomery
// domain (R = 2^(64 * words of n)), so that each step is a few of BoringSSL's Montgomery
// products: r^-1 * R, r^-1 * R^2 and r mod n.
struct PkeUnit::Modulus {
    std::vector<uint8_t> key;  // slot 0's bytes
    bssl::UniquePtr<BIGNUM> n{BN_new()};
    // Stays null for the modulus 1, which compute handles before any use of it.
    bssl::UniquePtr<BN_MONT_CTX> mont;
    bssl::UniquePtr<BIGNUM> rinv_r{BN_new()};
    bssl::UniquePtr<BIGNUM> rinv_r2{BN_new()};
    bssl::UniquePtr<BIGNUM> r{BN_new()};
};

PkeUnit::PkeUnit(SssCore &core, const nlohmann::json &settings)
    : SssUnit(core), bn_ctx_(BN_CTX_new()) {
    if (settings.is_object() && settings.contains("busy_reads")) {
        set_fault("busy_reads", settings["busy_reads"]);
    }
}

// Defined here because destroying the cached Modulus objects needs the complete type.
PkeUnit::~PkeUnit() = default;

// The unit's registers, the unused words after them (plain storage) and its slots: one block.
bool PkeUnit::owns(uint32_t offset, uint32_t aes_ctrl) const {
    return offset >= kPkeConfig && offset < slot_offset(kPkeSlotCount);
}

// The bounds are half-open and are set even when the offset lies outside them. Passing 0 as the
// control word is fine, since owns ignores it.
bool PkeUnit::fixed_block(uint32_t offset, uint32_t *lo, uint32_t *hi) const {
    *lo = kPkeConfig;
    *hi = slot_offset(kPkeSlotCount);
    return owns(offset, 0);
}

bool PkeUnit::set_fault(const std::string &name, const nlohmann::json &value) {
    if (name != "busy_reads") {
        return false;
    }
    // Anything but a positive integer, such as true, 2.5 or -1, means no busy reads; larger values
    // are capped at UINT32_MAX.
    busy_reads_ = value.is_number_integer() && value.get<int64_t>() > 0
                      ? (uint32_t)std::min<int64_t>(value.get<int64_t>(), UINT32_MAX)
                      : 0;
    return true;
}

// Keeps busy_reads_ and the cached moduli, whose constants depend on nothing that is reset.
void PkeUnit::reset() {
    config_ = 0;
    cmd_ = 0;
    busy_left_ = 0;
    steps_ = 0;
    errors_.clear();
}

uint32_t PkeUnit::read32(uint32_t offset) {
    if (offset == kPkeConfig) {
        return config_;
    }
    if (offset == kPkeCmd) {
        uint32_t busy = busy_left_ > 0 ? kCmdBusy : 0;
        if (busy_left_ > 0) {
            busy_left_--;
        }
        // Bit 0 of the stored command must be masked, because 0x3011 has it set and would look
        // busy forever. With busy_reads at 2, that command reads back as 0x3011 twice and then as
        // 0x3010.
        return (cmd_ & ~kCmdBusy) | busy;
    }
    return core_.reg(offset);
}

void PkeUnit::write32(uint32_t offset, uint32_t value) {
    if (offset == kPkeConfig) {
        config_ = size_of(value) ? value : 0;
        return;
    }
    if (offset == kPkeCmd) {
        cmd_ = value;
        run_step(value);
        return;
    }
    core_.set_reg(offset, value);
}

// Returns the number padded with leading zeros to len bytes, or an empty vector if it does not
// fit.
std::vector<uint8_t> PkeUnit::slot_be(uint32_t slot, size_t len) const {
    bssl::UniquePtr<BIGNUM> v(BN_new());
    slot_number(slot, v.get());
    std::vector<uint8_t> out(len);
    if (!BN_bn2bin_padded(out.data(), len, v.get())) {
        out.clear();
    }
    return out;
}

// Points into the core's register words, so a change through it is visible to register reads at
// once.
uint8_t *PkeUnit::slot_bytes(uint32_t slot) const {
    return reinterpret_cast<uint8_t *>(&core_.regs[slot_offset(slot) / 4]);
}

BIGNUM *PkeUnit::slot_number(uint32_t slot, BIGNUM *out) const {
    const Size *size = size_of(config_);
    // Bytes above the configured width are ignored; without a configuration the whole slot counts.
    size_t len = size ? size->width_bits / 8 : kPkeSlotSize;
    const uint8_t *p = slot_bytes(slot);
    // Without its zero top bytes: BoringSSL sizes a number by the bytes it was read from,
    // and multiplies numbers wider than the modulus the slow way.
    while (len > 0 && p[len - 1] == 0) {
        len--;
    }
    return BN_le2bn(p, len, out);
}

// Fills the whole slot, so no high bytes of an earlier, longer number remain. A null value clears
// it.
void PkeUnit::write_slot(uint32_t slot, const BIGNUM *value) {
    uint8_t *p = slot_bytes(slot);
    if (value == nullptr || !BN_bn2le_padded(p, kPkeSlotSize, value)) {
        memset(p, 0, kPkeSlotSize);
    }
}

void PkeUnit::run_step(uint32_t cmd) {
    // Refused steps count as well, and show busy like the others.
    busy_left_ = busy_reads_;
    steps_++;
    uint32_t operands = core_.reg(kPkeOperands);
    uint32_t dst = operands & 0xff;
    std::string error;
    bool known = false;
    for (const Step &s : kSteps) {
        // Command and operands must come from the same entry: a known command with another step's
        // operands is refused.
        known = known || (s.cmd == cmd && s.operands == operands);
    }
    if (!known) {
        error = "unknown command/operand pair";
    } else if (core_.reg(kPkeParams) != kParamsValue) {
        error = "parameter word " + hex32(core_.reg(kPkeParams)) + " is not 0x82440";
    } else if (config_ == 0) {
        error = "no configuration";
    } else if (compute(cmd, (operands >> 24) & 0xff, (operands >> 16) & 0xff, dst, &error)) {
        return;
    }
    errors_.push_back("step " + hex32(cmd) + " (operands " + hex32(operands) + "): " + error);
    // The destination byte comes from software and can be as high as 255 on a refused step, so it
    // is checked before use. Clearing the slot keeps an old result from passing for this step's.
    if (dst < kPkeSlotCount) {
        write_slot(dst, nullptr);
    }
}

// The inverse exists because n is odd and r is a power of two. Each BN_to_montgomery multiplies by
// R, so the first call gives r^-1 * R and the second r^-1 * R^2. R and r differ: for a full
// 2048-bit modulus R is 2^2048 while r is 2^2560.
bool PkeUnit::montgomery_constants(Modulus *m, uint32_t width_bits) {
    BN_CTX *ctx = bn_ctx_.get();
    bssl::UniquePtr<BIGNUM> rinv(BN_new());
    m->mont.reset(BN_MONT_CTX_new_for_modulus(m->n.get(), ctx));
    return m->mont && rinv && BN_set_bit(m->r.get(), (int)width_bits) &&
           BN_nnmod(m->r.get(), m->r.get(), m->n.get(), ctx) &&
           BN_mod_inverse(rinv.get(), m->r.get(), m->n.get(), ctx) &&
           BN_to_montgomery(m->rinv_r.get(), rinv.get(), m->mont.get(), ctx) &&
           BN_to_montgomery(m->rinv_r2.get(), m->rinv_r.get(), m->mont.get(), ctx);
}

// Needs a nonzero config_. The result stays valid until a later call empties the cache.
PkeUnit::Modulus *PkeUnit::modulus(std::string *error) {
    size_t len = size_of(config_)->modulus_bits / 8;
    const uint8_t *slot0 = slot_bytes(0);
    if (last_ != nullptr && last_->key.size() == len &&
        memcmp(last_->key.data(), slot0, len) == 0) {
        return last_;
    }
    // The key holds no width, since its length implies one: every entry of kSizes has its own
    // modulus length. An entry that repeated a length with another width would be served the wrong
    // constants.
    std::vector<uint8_t> key(slot0, slot0 + len);
    auto it = moduli_.find(key);
    if (it != moduli_.end()) {
        last_ = it->second.get();
        return last_;
    }
    auto m = std::make_unique<Modulus>();
    m->key = key;
    if (BN_le2bn(key.data(), key.size(), m->n.get()) == nullptr) {
        *error = "big-number failure on the modulus";
        return nullptr;
    }
    // A zero modulus is refused here too.
    if (!BN_is_odd(m->n.get())) {
        *error = "the modulus is even: it has no Montgomery form";
        return nullptr;
    }
    // Modulo 1 every result is 0 (compute): no constants.
    if (!BN_is_one(m->n.get()) && !montgomery_constants(m.get(), size_of(config_)->width_bits)) {
        *error = "big-number failure on the modulus";
        return nullptr;
    }
    if (moduli_.size() >= kMaxCachedModuli) {
        // This leaves last_ dangling until the assignment below, so nothing may read it in
        // between.
        moduli_.clear();
    }
    last_ = moduli_.emplace(std::move(key), std::move(m)).first->second.get();
    return last_;
}

// Square and multiply from the top bit down, with base and result in BoringSSL's Montgomery form.
// The copy of base accounts for the top bit. For e = 5, binary 101, out goes from x to x^2, then
// is squared to x^4 and multiplied to x^5. base is read in every round with a set bit, so out must
// be a different number.
bool PkeUnit::power(BIGNUM *out, const BIGNUM *base, const BIGNUM *e, const Modulus &m) {
    BN_CTX *ctx = bn_ctx_.get();
    if (BN_is_zero(e)) {
        // The power is 1, which in Montgomery form is R mod n.
        return BN_to_montgomery(out, BN_value_one(), m.mont.get(), ctx);
    }
    bssl::BN_CTXScope scope(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t == nullptr || !BN_copy(out, base)) {
        return false;
    }
    for (int bit = BN_num_bits(e) - 2; bit >= 0; bit--) {
        if (!BN_mod_mul_montgomery(t, out, out, m.mont.get(), ctx) ||
            !(BN_is_bit_set(e, bit) ? BN_mod_mul_montgomery(out, t, base, m.mont.get(), ctx)
                                    : BN_copy(out, t) != nullptr)) {
            return false;
        }
    }
    return true;
}

bool PkeUnit::compute(uint32_t cmd, uint32_t src1, uint32_t src2, uint32_t dst,
                      std::string *error) {
    Modulus *m = modulus(error);
    if (m == nullptr) {
        return false;
    }
    if (BN_is_one(m->n.get())) {
        // Modulo 1 the result is 0, and the step succeeds.
        write_slot(dst, nullptr);
        return true;
    }
    BN_CTX *ctx = bn_ctx_.get();
    const BN_MONT_CTX *mont = m->mont.get();
    const BIGNUM *n = m->n.get();
    bssl::BN_CTXScope scope(ctx);
    BIGNUM *a = BN_CTX_get(ctx), *b = BN_CTX_get(ctx), *t = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls fail too, so checking this last one covers a, b and t.
    BIGNUM *out = BN_CTX_get(ctx);
    // Sources are reduced first, so that BoringSSL's Montgomery products may take them.
    auto source = [&](uint32_t slot, BIGNUM *v) {
        return slot_number(slot, v) && (BN_ucmp(v, n) < 0 || BN_nnmod(v, v, n, ctx));
    };
    // In BoringSSL's domain (R = 2^(64 * words of n)): mont(x, y) = x * y * R^-1.
    bool ok = out && source(src1, a);
    switch (cmd) {
        case kCmdToMont:  // a * b * r^-1 = mont(mont(a, b), r^-1 * R^2)
            ok = ok && source(src2, b) && BN_mod_mul_montgomery(t, a, b, mont, ctx) &&
                 BN_mod_mul_montgomery(out, t, m->rinv_r2.get(), mont, ctx);
            break;
        case kCmdExp: {  // a = x * r: x * R = mont(a, r^-1 * R^2), its power, then * r
            // The exponent is read from its whole slot, not through source: reducing it modulo n
            // would change the power.
            ok = ok && BN_le2bn(slot_bytes(kExponentSlot), kPkeSlotSize, b) &&
                 BN_mod_mul_montgomery(t, a, m->rinv_r2.get(), mont, ctx) && power(a, t, b, *m) &&
                 BN_mod_mul_montgomery(out, a, m->r.get(), mont, ctx);
            break;
        }
        case kCmdFromMont:  // a * r^-1 = mont(a, r^-1 * R)
            ok = ok && BN_mod_mul_montgomery(out, a, m->rinv_r.get(), mont, ctx);
            break;
        default:  // kCmdReduce: a mod n
            // source has already reduced a, so a copy is enough.
            ok = ok && BN_copy(out, a);
            break;
    }
    if (!ok) {
        *error = "big-number failure";
        return false;
    }
    // The destination is written only after all the arithmetic, so the sources are read intact
    // even if a step were to name the same slot for both.
    write_slot(dst, out);
    return true;
}

}  // namespace sim::sss
