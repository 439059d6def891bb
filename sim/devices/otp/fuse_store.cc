/*
 * Keeps a fuse array in a file made of a header, the factory image and a journal with one record
 * per fuse programmed later. write_factory() creates the file, and open() locks and checks it,
 * replays the journal into memory and cuts off a torn end. program() then appends a record before
 * it sets the bit in memory, so a reopened store finds the fuses that were reported as programmed.
 * in_memory() starts from an image without opening a file.
 */
#include "sim/devices/otp/fuse_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::otp {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'T', 'P', 'F', 'U', 'S', '1'};
constexpr uint32_t kVersion = 1;
// 8 bytes of magic, 4 of version and 4 for the CRC of the factory image.
constexpr size_t kHeaderSize = 16;
constexpr size_t kRecordSize = 8;
constexpr uint16_t kRecordMagic = 0xf5b1;

// Low byte first whatever the host's byte order, so the file format doesn't depend on the machine.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string errno_text(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + strerror(errno);
}

// Moves all len bytes at offset with pread or pwrite, resuming after short transfers.
template <typename Byte, typename Transfer>
bool transfer_all(int fd, Byte *buf, size_t len, uint64_t offset, Transfer transfer) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = transfer(fd, buf + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A transfer of 0 bytes, such as a read at the end of the file, counts as failure;
        // otherwise the loop would never end.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, uint8_t *buf, size_t len, uint64_t offset) {
    return transfer_all(fd, buf, len, offset, ::pread);
}

bool write_all(int fd, const uint8_t *buf, size_t len, uint64_t offset) {
    return transfer_all(fd, buf, len, offset, ::pwrite);
}

bool is_directory(const std::string &path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts a record only if marker, checksum and address range all hold, so leftover or
// half-written bytes are not taken for a fuse.
bool decode_record(const uint8_t *rec, uint32_t *addr) {
    if ((get32(rec) >> 16) != kRecordMagic || get32(rec + 4) != crc32(rec, 4)) {
        return false;
    }
    *addr = get32(rec) & 0xffffu;
    return *addr < kFuseBits;
}

}  // namespace

uint32_t crc32(const uint8_t *data, size_t len) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // The subtraction gives a mask of all ones when the low bit is set and 0 otherwise, so
            // the polynomial is applied without a branch. This is the common reflected CRC-32:
            // "123456789" gives 0xcbf43926.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xffffffffu;
}

void FuseStore::encode_record(uint32_t addr, uint8_t out[8]) {
    // The marker fills the upper 16 bits and the address the lower: address 0x123 makes
    // 0xf5b10123, stored as 23 01 b1 f5, with the CRC of those four bytes after it.
    put32(out, static_cast<uint32_t>(kRecordMagic) << 16 | (addr & 0xffffu));
    put32(out + 4, crc32(out, 4));
}

bool FuseStore::write_factory(const std::string &state_dir, const FuseImage &image,
                              std::string *error) {
    if (!is_directory(state_dir)) {
        *error = "state directory " + state_dir + " does not exist";
        return false;
    }
    const std::string path = state_dir + "/" + kFuseFileName;
    // The file is built under a temporary name and gets its real one when complete, so an
    // interrupted run leaves no partial array for open() to find.
    const std::string tmp = path + ".factory";
    uint8_t header[kHeaderSize] = {};
    memcpy(header, kMagic, sizeof(kMagic));
    put32(header + 8, kVersion);
    put32(header + 12, crc32(image.data(), image.size()));

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno_text("cannot create", tmp);
        return false;
    }
    // The data is synced before link() below, so that the real name doesn't reach the disk ahead
    // of the contents.
    bool ok = write_all(fd, header, sizeof(header), 0) &&
              write_all(fd, image.data(), image.size(), kHeaderSize) && fsync(fd) == 0;
    close(fd);
    if (!ok) {
        *error = errno_text("cannot write", tmp);
        unlink(tmp.c_str());
        return false;
    }
    // link() fails when the array exists: a fused device is never replaced by a fresh one.
    if (link(tmp.c_str(), path.c_str()) != 0) {
        *error = errno == EEXIST ? path + " exists: this device already left the factory"
                                 : errno_text("cannot create", path);
        unlink(tmp.c_str());
        return false;
    }
    unlink(tmp.c_str());
    // Syncing the directory makes the new name itself last through a power loss.
    int dir = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

std::unique_ptr<FuseStore> FuseStore::open(const std::string &state_dir, std::string *error) {
    if (state_dir.empty() || !is_directory(state_dir)) {
        *error = "state directory '" + state_dir + "' does not exist";
        return nullptr;
    }
    const std::string path = state_dir + "/" + kFuseFileName;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ENOENT
                     ? "no fuse array " + path + " (a fresh device comes from velka-otp-factory)"
                     : errno_text("cannot open", path);
        return nullptr;
    }
    // From here the store owns fd, so each early return closes it through the destructor, which
    // also releases the lock.
    std::unique_ptr<FuseStore> store(new FuseStore());
    store->fd_ = fd;
    // Taken before the size and contents are read, since another owner could be appending records.
    // LOCK_NB makes a second owner fail at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? path + " is in use by another owner"
                                      : errno_text("cannot lock", path);
        return nullptr;
    }
    struct stat st = {};
    // This minimum also keeps size - journal below from wrapping around.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kHeaderSize + kFuseBytes) {
        *error = path + " is too short to hold a fuse array";
        return nullptr;
    }
    uint8_t header[kHeaderSize] = {};
    if (!read_all(fd, header, sizeof(header), 0) ||
        !read_all(fd, store->bits_.data(), kFuseBytes, kHeaderSize)) {
        *error = errno_text("cannot read", path);
        return nullptr;
    }
    // The header's CRC covers the factory image alone, so it must be compared before the replay
    // adds journal bits to bits_.
    if (memcmp(header, kMagic, sizeof(kMagic)) != 0 || get32(header + 8) != kVersion ||
        get32(header + 12) != crc32(store->bits_.data(), kFuseBytes)) {
        *error = path + " has a damaged header or factory image";
        return nullptr;
    }
    const uint64_t journal = kHeaderSize + kFuseBytes;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Rounds down: a journal of 20 bytes has 2 whole records, and the 4 bytes left over are cut
    // below.
    const uint64_t whole = (size - journal) / kRecordSize;
    uint64_t good_end = journal;
    for (uint64_t i = 0; i < whole; ++i) {
        uint8_t rec[kRecordSize] = {};
        uint64_t off = journal + i * kRecordSize;
        if (!read_all(fd, rec, sizeof(rec), off)) {
            *error = errno_text("cannot read", path);
            return nullptr;
        }
        uint32_t addr = 0;
        if (!decode_record(rec, &addr)) {
            // A bad record passes as torn only when it is the very end of the file. With a 24-byte
            // journal, a bad third record is cut; with 28 bytes the same record has data after it
            // and the file is refused.
            if (i + 1 != whole || size != off + kRecordSize) {
                *error = path + " has a damaged record before its end";
                return nullptr;
            }
            break;  // a torn last record
        }
        store->bits_[addr / 8] |= static_cast<uint8_t>(1u << (addr % 8));
        good_end = off + kRecordSize;
    }
    // The tail has to go before anything is appended, so that new records stay on 8-byte
    // boundaries and no damaged bytes end up in the middle of the journal.
    if (good_end != size) {
        if (ftruncate(fd, static_cast<off_t>(good_end)) != 0 || fsync(fd) != 0) {
            *error = errno_text("cannot cut the torn tail of", path);
            return nullptr;
        }
        store->cut_records_ = 1;
    }
    store->end_ = good_end;
    return store;
}

std::unique_ptr<FuseStore> FuseStore::in_memory(const FuseImage &image) {
    std::unique_ptr<FuseStore> store(new FuseStore());
    store->bits_ = image;
    return store;
}

FuseStore::~FuseStore() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// An address past the array reads as an unprogrammed fuse.
bool FuseStore::bit(uint32_t addr) const {
    return addr < kFuseBits && ((bits_[addr / 8] >> (addr % 8)) & 1u) != 0;
}

uint32_t FuseStore::word(uint32_t word_addr) const {
    // word_addr counts bits. It wraps at the array's size and is rounded down to a 4-byte
    // boundary: 100 gives byte 12, which holds bits 96 to 127.
    uint32_t byte = (word_addr % kFuseBits) / 8 & ~3u;
    return get32(&bits_[byte]);
}

// Simulates power failing after a set number of journal bytes. With cut_left_ at 12, the first
// record passes and leaves 4; the second has just its first 4 bytes written at end_ before
// power_off_() is called. The next open() finds that fragment as a torn tail.
void FuseStore::cut_power_within(const uint8_t *rec, size_t len) {
    if (power_off_ == nullptr) {
        return;
    }
    if (cut_left_ >= len) {
        cut_left_ -= len;
        return;
    }
    if (fd_ >= 0 && cut_left_ > 0) {
        (void)write_all(fd_, rec, static_cast<size_t>(cut_left_), end_);
    }
    power_off_();
}

bool FuseStore::program(uint32_t addr) {
    if (addr >= kFuseBits) {
        return false;
    }
    // A fuse that is already set needs no second record, so repeated calls don't lengthen the
    // journal.
    if (bit(addr)) {
        return true;
    }
    if (fd_ >= 0 || hook_ != nullptr) {
        uint8_t rec[kRecordSize] = {};
        encode_record(addr, rec);
        cut_power_within(rec, sizeof(rec));
        // A hook takes over both the write and the sync, and its result decides whether the record
        // counts as stored.
        bool durable = hook_ != nullptr
                           ? hook_(fd_, end_, rec, sizeof(rec), hook_arg_)
                           : write_all(fd_, rec, sizeof(rec), end_) && fdatasync(fd_) == 0;
        // end_ and the bit stay unchanged on failure, so the next attempt writes over the same
        // place.
        if (!durable) {
            return false;
        }
        end_ += sizeof(rec);
    }
    // Set last, so bit() and word() don't show a fuse whose record has not been stored.
    bits_[addr / 8] |= static_cast<uint8_t>(1u << (addr % 8));
    return true;
}

}  // namespace sim::otp
