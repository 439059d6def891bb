// Decoding helpers shared by every velkactl command: hex in and out, little-endian
// fields, and the names of the Velka status codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkactl {

using Bytes = std::vector<uint8_t>;

// Parses hex digits; spaces, ':' and '_' between byte pairs and a leading "0x" are
// allowed. nullopt for an odd digit count or any other character.
std::optional<Bytes> parse_hex(std::string_view text);
// Lower-case hex, no separators.
std::string to_hex(const uint8_t *data, size_t len);
std::string to_hex(const Bytes &data);

// Little-endian reads; nullopt when the field lies past the end.
std::optional<uint32_t> read_u32(const Bytes &data, size_t offset);
std::optional<int32_t> read_i32(const Bytes &data, size_t offset);
std::optional<uint64_t> read_u64(const Bytes &data, size_t offset);
void append_u32(Bytes *out, uint32_t value);
void append_u64(Bytes *out, uint64_t value);

// Parses a decimal or 0x-prefixed number that fits in 32 bits (a leading '-' allowed
// for signed use: the value is then the two's complement).
std::optional<uint32_t> parse_u32(std::string_view text);

// How every command prints a status: "NAME (N)", or the bare N when it has no name.
std::string named_status(const char *name, const std::string &number);
std::string named_status(const char *name, int64_t number);

// "ERR_NOT_FOUND" for -4, "OK" for 0; nullptr for a value that is no Velka status.
const char *status_name(int32_t status);
// "ERR_NOT_FOUND (-4)", or the bare number.
std::string describe_status(int32_t status);

}  // namespace velkactl
