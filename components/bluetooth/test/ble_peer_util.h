// Helpers of the central's tests: hex texts and the Python kit device (v4_peer.py).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_fixtures.h"

namespace blepeer {

using Bytes = std::vector<uint8_t>;

inline Bytes unhex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return b;
}

inline std::string hex(const uint8_t *p, size_t n) { return fx::hex_of(std::string((const char *)p, n)); }
inline std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

// Runs the kit device over the request lines, one answer a line; empty when it cannot run.
inline std::vector<std::string> peer(const std::vector<std::string> &lines)
{
    fx::TempDir d;
    std::string in;
    for (auto &l : lines)
        in += l + "\n";
    fx::write_file(d / "in", in);
    std::string out;
    if (fx::sh(fx::python() + " " + fx::source_dir() + "/components/bluetooth/test/v4_peer.py < " + (d / "in"), &out))
        return {};
    std::vector<std::string> r;
    size_t p = 0, q;
    while ((q = out.find('\n', p)) != std::string::npos) {
        r.push_back(out.substr(p, q - p));
        p = q + 1;
    }
    return r;
}

inline bool peer_ready() { return fx::sh(fx::python() + " -c 'import crccheck, cryptography' 2>/dev/null") == 0; }

} // namespace blepeer

#define NEED_PEER()                                                                                    \
    if (!blepeer::peer_ready())                                                                        \
    GTEST_SKIP() << "python3-crccheck or python3-cryptography is missing (scripts/install-deps.sh)"
