// Little-endian fields of NCP packets, and a BGAPI byte array (a length byte, then the bytes).
#pragma once

#include <stdint.h>

inline uint16_t ncp_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

inline uint32_t ncp_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The array at off of a payload of n bytes, when the payload holds all of it.
inline bool ncp_array_at(const uint8_t *p, uint32_t n, uint32_t off, const uint8_t **data, uint8_t *len)
{
    if (off >= n || off + 1u + p[off] > n)
        return false;
    *len = p[off];
    *data = p + off + 1;
    return true;
}
