// File and byte helpers shared by the storage tests (key-value store and record databases).
#pragma once

#include "test_fixtures.h"

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace stt {

inline std::string slurp(const std::string &path)
{
    std::string s;
    fx::read_file(path, &s);
    return s;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The little-endian word at off, or 0 past the end.
inline uint32_t u32_at(const std::string &s, size_t off)
{
    uint32_t v = 0;
    if (s.size() >= off + 4)
        memcpy(&v, s.data() + off, 4);
    return v;
}

inline std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

} // namespace stt
