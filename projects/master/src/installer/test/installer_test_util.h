// Helpers of the installer tests: the Python test peer, hex texts and a board-like root with a
// registered "dc_cfg".
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "test_fixtures.h"

namespace it {

inline std::string peer_script()
{
    return fx::source_dir() + "/projects/master/src/installer/test/installer_peer.py";
}

// Single-quoted for the shell.
inline std::string q(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs the peer to its end; its standard output lines.
inline std::vector<std::string> peer(const std::string &args)
{
    std::string out;
    int rc = fx::sh(fx::python() + " " + peer_script() + " " + args, &out);
    EXPECT_EQ(rc, 0) << "peer " << args;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        if (end > start)
            lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A peer running in the background whose lines are read one at a time.
class BgPeer {
public:
    explicit BgPeer(const std::string &args)
    {
        fp_ = popen((fx::python() + " " + peer_script() + " " + args).c_str(), "r");
    }
    ~BgPeer()
    {
        if (fp_)
            pclose(fp_);
    }
    BgPeer(const BgPeer &) = delete;
    BgPeer &operator=(const BgPeer &) = delete;
    // The next line without its newline; "EOF" when the peer ended.
    std::string line()
    {
        char buf[4096];
        if (!fp_ || !fgets(buf, sizeof(buf), fp_))
            return "EOF";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }

private:
    FILE *fp_ = nullptr;
};

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A hex text written with blanks for reading ("aa 55 12 00") as the peer prints it ("aa551200").
inline std::string compact(const std::string &spaced)
{
    std::string s;
    for (char c : spaced)
        if (c != ' ')
            s += c;
    return s;
}

inline std::vector<uint8_t> unhex(const std::string &spaced)
{
    std::string h = compact(spaced);
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace it
