// Link-quality test data: node ids, their EUI-64s, the host's 0x20F4 route-table packages, and a
// pause hook that stands for the host's link-quality reports.
#pragma once

#include "z3_core_fixture.h"

#include "kora_iot_sdk_api.h"
#include "kora_z3_lqi.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

namespace zcf {

inline std::string node(int i)
{
    char id[17];
    snprintf(id, sizeof id, "00124b00c%07x", i);
    return id;
}

// The EUI-64 of a node, least significant byte first.
inline void eui(int i, uint8_t *out)
{
    std::string id = node(i);
    for (int k = 0; k < 8; k++)
        out[7 - k] = (uint8_t)std::stoul(id.substr(2 * k, 2), nullptr, 16);
}

// One 0x20F4 package: page count, index, nodes in it, nodes in the table (its low byte), EUI-64s.
inline std::vector<uint8_t> package(int pages, int index, int first, int cnt, int total)
{
    std::vector<uint8_t> p = {(uint8_t)pages, (uint8_t)index, (uint8_t)cnt, (uint8_t)total};
    for (int i = 0; i < cnt; i++) {
        uint8_t e[8];
        eui(first + i, e);
        p.insert(p.end(), e, e + 8);
    }
    return p;
}

// While set, the first pause of the refresh wait stands for the host's link-quality reports:
// every online node's cache gets 77.
inline std::atomic<bool> g_lqi_fill{false};
inline std::vector<std::string> g_nodes;
inline void lqi_pause(uint32_t ms)
{
    hook(ms);
    if (ms != 1000 || !g_lqi_fill || kora_z3_lqi_all_stat() != Z3_LQI_STAT_CYCLE)
        return;
    g_lqi_fill = false;
    for (const std::string &id : g_nodes) {
        int on = 0;
        if (kora_iot_get_dev_online_stat(id.c_str(), &on) == 0 && on)
            kora_iot_get_dev_if(id.c_str())->lqi = 77;
    }
}

} // namespace zcf
