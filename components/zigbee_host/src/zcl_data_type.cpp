// The ZCL data-type size table: its rows, expanded once at compile time into a lookup by type id.
#include "zcl_data_type.h"

namespace {

struct type_row {
    uint8_t type;
    int8_t size;
};

constexpr type_row k_rows[] = {
    {0x00, 0}, // no data
    // data8-64, bitmap8-64, unsigned and signed integers 8-64 bits, enum8
    {0x08, 1}, {0x09, 2}, {0x0A, 3}, {0x0B, 4}, {0x0C, 5}, {0x0D, 6}, {0x0E, 7}, {0x0F, 8},
    {0x10, 1}, // boolean
    {0x18, 1}, {0x19, 2}, {0x1A, 3}, {0x1B, 4}, {0x1C, 5}, {0x1D, 6}, {0x1E, 7}, {0x1F, 8},
    {0x20, 1}, {0x21, 2}, {0x22, 3}, {0x23, 4}, {0x24, 5}, {0x25, 6}, {0x26, 7}, {0x27, 8},
    {0x28, 1}, {0x29, 2}, {0x2A, 3}, {0x2B, 4}, {0x2C, 5}, {0x2D, 6}, {0x2E, 7}, {0x2F, 8},
    {0x30, 1}, {0x31, 2}, // enum8, enum16
    {0x38, 2}, {0x39, 4}, {0x3A, 8}, // semi, single and double precision
    {0x41, ZCL_TYPE_SIZE_STR}, {0x42, ZCL_TYPE_SIZE_STR},
    {0x43, ZCL_TYPE_SIZE_LONG_STR}, {0x44, ZCL_TYPE_SIZE_LONG_STR},
    {0x48, ZCL_TYPE_SIZE_ARRAY},
    {0xE0, 4}, {0xE1, 4}, {0xE2, 4}, // time of day, date, UTC time
    {0xE8, 2}, {0xE9, 2}, {0xEA, 4}, // cluster id, attribute id, BACnet OID
    {0xF0, 8}, {0xF1, 16},           // IEEE address, 128-bit security key
};

struct type_sizes {
    int8_t size[256];
};

constexpr type_sizes expand()
{
    type_sizes t{};
    for (int i = 0; i < 256; i++)
        t.size[i] = ZCL_TYPE_SIZE_UNKNOWN;
    for (const type_row &r : k_rows)
        t.size[r.type] = r.size;
    return t;
}

constexpr type_sizes k_sizes = expand();

} // namespace

int zcl_data_type_size(uint8_t type) { return k_sizes.size[type]; }
