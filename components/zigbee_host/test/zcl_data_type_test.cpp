// The ZCL data-type size table against the ZCL's list of data types, every type id from 0x00 to
// 0xFF; and the host core's fixed-size view of it.
#include "framework/zcl-core.h"
#include "zcl_data_type.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The ZCL's data types by id: the 8-member families (n-byte value at lo + n - 1), then the others.
std::map<int, int> zcl_list()
{
    std::map<int, int> m;
    for (int lo : {0x08, 0x18, 0x20, 0x28}) // data, bitmap, unsigned and signed integers
        for (int n = 1; n <= 8; n++)
            m[lo + n - 1] = n;
    const std::pair<int, int> others[] = {
        {0x00, 0},  {0x10, 1},  {0x30, 1},  {0x31, 2},  {0x38, 2},  {0x39, 4},  {0x3A, 8},
        {0xE0, 4},  {0xE1, 4},  {0xE2, 4},  {0xE8, 2},  {0xE9, 2},  {0xEA, 4},  {0xF0, 8},
        {0xF1, 16}, {0x41, ZCL_TYPE_SIZE_STR},      {0x42, ZCL_TYPE_SIZE_STR},
        {0x43, ZCL_TYPE_SIZE_LONG_STR},             {0x44, ZCL_TYPE_SIZE_LONG_STR},
        {0x48, ZCL_TYPE_SIZE_ARRAY},
    };
    for (const auto &o : others)
        m[o.first] = o.second;
    return m;
}

TEST(ZclDataType, EveryIdAsTheZclListsIt)
{
    const std::map<int, int> list = zcl_list();
    for (int t = 0; t <= 0xFF; t++) {
        auto it = list.find(t);
        EXPECT_EQ(it == list.end() ? ZCL_TYPE_SIZE_UNKNOWN : it->second, zcl_data_type_size((uint8_t)t))
            << "type 0x" << std::hex << t;
    }
}

TEST(ZclDataType, HostCoreSeesFixedSizesOnly)
{
    const struct {
        uint8_t type;
        int size;
    } cases[] = {{0x00, 0}, {0x20, 1}, {0x2F, 8}, {0xF1, 16}, {0x41, -1}, {0x44, -1},
                 {0x48, -1}, {0x4C, -1}, {0x07, -1}, {0xFF, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.size, zcl_type_size(c.type)) << "type 0x" << std::hex << (int)c.type;
}

} // namespace
