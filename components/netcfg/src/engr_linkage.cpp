// The check of the cloud's linkage-rule list that the installer's tool hands over: the stored
// rules of the linkage type are replaced when the list's modify time differs from the stored one.
#include "gw_engineer_files.h"

#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_rule_sync.h"

#include <string.h>

namespace {

void err_set(char **err, const char *text)
{
    if (!err)
        return;
    size_t n = strlen(text);
    *err = (char *)pal_malloc(n + 1);
    if (*err)
        memcpy(*err, text, n + 1);
}

} // namespace

int engr_linkage_sync_check(int linkage_type, const cJSON *answer, char **err)
{
    if (err)
        *err = nullptr;
    uint8_t type = (uint8_t)linkage_type;
    const cJSON *total = cJSON_GetObjectItem(answer, "totalCount");
    if (!cJSON_IsNumber(total)) {
        err_set(err, "do not have totalCount");
        PR_ERR("do not have totalCount, can not happen");
        return -9;
    }
    PR_DEBUG("get linkage totalcnt:%d", total->valueint);
    if (total->valueint == 0) {
        scene_linkage_engr_rule_clear(type);
        return 0;
    }
    const cJSON *gmt = cJSON_GetObjectItem(answer, "gmtModified");
    if (!cJSON_IsNumber(gmt)) {
        err_set(err, "do not have lastGmtModified");
        PR_ERR("resp do not have lastGmtModified, can not happen");
        return -9;
    }
    uint32_t modified = (uint32_t)gmt->valuedouble;
    if (scene_linkage_engr_modify_time_check(type, modified) != 1) {
        PR_DEBUG("scene no changed.");
        return 0;
    }
    PR_DEBUG("modify time not match. reset and download");
    scene_linkage_engr_rule_clear(type);
    int rt = scene_linkage_engr_update(type, (uint32_t)total->valueint, modified, answer);
    if (rt != 0) {
        scene_linkage_engr_rule_clear(type);
        err_set(err, "update scene error");
        return -1;
    }
    scene_linkage_engr_rule_load(type);
    return 0;
}
