// Helpers of the sub-device replacement tests: the stored stage and job messages.
#pragma once

#include "dev_replace.h"
#include "kora_ws_db_kv.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace drt {

inline void stat_put(int st)
{
    char b[8] = {0};
    snprintf(b, sizeof b, "%d", st);
    ASSERT_EQ(0, wd_common_write(DEV_RPL_STAT_KEY, (const uint8_t *)b, 8));
}

// The stored stage, -1 when none is stored.
inline int stat_get()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(DEV_RPL_STAT_KEY, &d, &n) != 0)
        return -1;
    std::string t((const char *)d, n);
    wd_common_free(d);
    return atoi(t.c_str());
}

inline void jobid_put(int id) { ASSERT_EQ(0, wd_common_write(DEV_RPL_JOBID_KEY, (const uint8_t *)&id, sizeof id)); }

// A job message as the cloud link hands it over.
inline int job(const std::string &text)
{
    cJSON *j = cJSON_Parse(text.c_str());
    int rt = dev_replace_mqtt_data_handle(j);
    cJSON_Delete(j);
    return rt;
}

} // namespace drt
