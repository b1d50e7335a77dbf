// FastLZ streams. A stream is a chain of instructions; the first is a literal run whose first byte
// carries the level in its top three bits (0: level 1, 1: level 2). An instruction byte below 32
// copies the next byte + 1 literals; otherwise its top three bits give the match length - 2 (7:
// more length follows), its low five bits the high part of the distance - 1, and a further byte
// the low part. Level 2 chains length bytes while they are 255 and takes a 16-bit far distance
// after the distance byte 255 with the high part 31.
#include "kora_fastlz.h"

#include <stdlib.h>
#include <string.h>

namespace {

const size_t kMaxCopy = 32;    // literals in one run
const size_t kMaxLen = 264;    // match length at level 1
const size_t kMaxDist = 8192;  // match distance at level 1
const uint32_t kL2Far = 8191;  // level 2: base of the far distances
const int kHashLog = 13;

uint32_t hash3(const uint8_t *p)
{
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
    return (v * 2654435761u) >> (32 - kHashLog);
}

struct writer {
    uint8_t *out;
    size_t cap, n;
    bool ok;
    void put(uint8_t b)
    {
        if (n < cap)
            out[n++] = b;
        else
            ok = false;
    }
};

void literals(writer &w, const uint8_t *p, size_t cnt)
{
    while (cnt && w.ok) {
        size_t k = cnt < kMaxCopy ? cnt : kMaxCopy;
        w.put((uint8_t)(k - 1));
        for (size_t i = 0; i < k; i++)
            w.put(p[i]);
        p += k;
        cnt -= k;
    }
}

} // namespace

size_t kora_fastlz_compress(const uint8_t *in, size_t len, uint8_t *out, size_t cap)
{
    if (!in || !out || !len)
        return 0;
    writer w{out, cap, 0, true};
    // the last position of each hash, on the heap: the callers' threads have small stacks
    size_t *table = (size_t *)malloc(sizeof(size_t) << kHashLog);
    if (!table)
        return 0;
    for (size_t i = 0; i < (1u << kHashLog); i++)
        table[i] = (size_t)-1;
    size_t anchor = 0, ip = 1; // the first byte is always a literal
    while (ip + 3 <= len && w.ok) {
        uint32_t h = hash3(in + ip);
        size_t ref = table[h];
        table[h] = ip;
        if (ref == (size_t)-1 || ip - ref > kMaxDist || memcmp(in + ref, in + ip, 3) != 0) {
            ip++;
            continue;
        }
        size_t m = 3;
        while (ip + m < len && m < kMaxLen && in[ref + m] == in[ip + m])
            m++;
        literals(w, in + anchor, ip - anchor);
        uint32_t d = (uint32_t)(ip - ref - 1);
        if (m - 2 < 7) {
            w.put((uint8_t)(((m - 2) << 5) + (d >> 8)));
        } else {
            w.put((uint8_t)((7 << 5) + (d >> 8)));
            w.put((uint8_t)(m - 2 - 7));
        }
        w.put((uint8_t)(d & 255));
        ip += m;
        anchor = ip;
        // the matched bytes' positions feed the table for later matches
        for (size_t k = ip - m + 1; k < ip && k + 3 <= len; k++)
            table[hash3(in + k)] = k;
    }
    literals(w, in + anchor, len - anchor);
    free(table);
    return w.ok ? w.n : 0;
}

int kora_fastlz_decompress(const uint8_t *in, size_t len, uint8_t *out, size_t cap)
{
    if (!in || !out || !len)
        return -1;
    const int level = (in[0] >> 5) + 1;
    if (level != 1 && level != 2)
        return -1;
    size_t ip = 1, op = 0;
    uint32_t ctrl = in[0] & 31;
    for (;;) {
        if (ctrl >= 32) {
            size_t mlen = (ctrl >> 5) - 1;
            uint32_t ofs = (ctrl & 31) << 8;
            if (mlen == 6) {
                if (level == 1) {
                    if (ip >= len)
                        return -1;
                    mlen += in[ip++];
                } else {
                    uint8_t code;
                    do {
                        if (ip >= len)
                            return -1;
                        code = in[ip++];
                        mlen += code;
                    } while (code == 255);
                }
            }
            if (ip >= len)
                return -1;
            uint8_t code = in[ip++];
            size_t dist = (size_t)ofs + code + 1;
            if (level == 2 && code == 255 && ofs == (31u << 8)) {
                if (len - ip < 2)
                    return -1;
                dist = ((size_t)in[ip] << 8 | in[ip + 1]) + kL2Far + 1;
                ip += 2;
            }
            mlen += 3;
            if (dist > op || mlen > cap - op)
                return -1;
            for (size_t i = 0; i < mlen; i++, op++)
                out[op] = out[op - dist]; // overlapping copies repeat the pattern
        } else {
            size_t k = ctrl + 1;
            if (k > len - ip || k > cap - op)
                return -1;
            memcpy(out + op, in + ip, k);
            ip += k;
            op += k;
        }
        if (ip >= len)
            break;
        ctrl = in[ip++];
    }
    return (int)op;
}
