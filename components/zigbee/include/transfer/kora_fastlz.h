// FastLZ streams (the public format of the FastLZ library): written at level 1, read at levels 1
// and 2, every read and write bounds-checked.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Worst-case size of the level-1 stream of len bytes.
#define KORA_FASTLZ_BOUND(len) ((len) + (len) / 32 + 1)

// Compresses len bytes into out (cap bytes): the stream's length, 0 for no input or when the
// stream does not fit.
size_t kora_fastlz_compress(const uint8_t *in, size_t len, uint8_t *out, size_t cap);

// Decompresses a level-1 or level-2 stream into out (cap bytes): the number of bytes written, or
// -1 for an unknown level, a cut stream, a match before the output's start or a result past cap.
int kora_fastlz_decompress(const uint8_t *in, size_t len, uint8_t *out, size_t cap);
