// The value sizes of the ZCL attribute data types: one table for the host's ZCL core and the
// gateway core's attribute parsers above it.
#pragma once

#include <stdint.h>

// What a value of a type without a fixed size is.
#define ZCL_TYPE_SIZE_UNKNOWN (-1)  // unknown or reserved type (also structure, set and bag: not read)
#define ZCL_TYPE_SIZE_STR (-2)      // octet or character string (0x41, 0x42): one length byte, then the bytes
#define ZCL_TYPE_SIZE_LONG_STR (-3) // long octet or character string (0x43, 0x44): two length bytes (LE)
#define ZCL_TYPE_SIZE_ARRAY (-4)    // array (0x48): element type, then its own element count

// The size in bytes of a value of data type `type`: 1 to 16 for fixed sizes, 0 for no data (0x00),
// else one of the negative kinds above.
int zcl_data_type_size(uint8_t type);
