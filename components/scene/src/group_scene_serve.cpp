// Group-scene service, kept in memory.
#include "group_scene_serve.h"

#include "group_scene_store.h"
#include "pal_system.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct dev_cmd {
    std::string dev_id;
    std::string extra;
};

std::mutex s_mu;
std::map<std::pair<uint16_t, uint8_t>, std::vector<dev_cmd>> s_entries;
std::map<uint16_t, std::vector<std::string>> s_flags;

} // namespace

int group_scene_serve_cmd_add(const char *dev_id, uint16_t grp_id, const char *extra, uint8_t sce_id)
{
    if (!dev_id || !*dev_id)
        return -2;
    std::string id(dev_id, strnlen(dev_id, GRP_SCE_DEV_ID_LEN));
    std::lock_guard<std::mutex> g(s_mu);
    auto &v = s_entries[{grp_id, sce_id}];
    for (auto &c : v)
        if (c.dev_id == id) {
            c.extra = extra ? extra : "";
            return 0;
        }
    v.push_back({id, extra ? extra : ""});
    return 0;
}

int group_scene_serve_dev_get_by_index(uint16_t grp_id, uint8_t sce_id, uint32_t index, char *dev_id)
{
    if (!dev_id)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_entries.find({grp_id, sce_id});
    if (it == s_entries.end() || index >= it->second.size())
        return -6;
    const std::string &id = it->second[index].dev_id;
    memcpy(dev_id, id.c_str(), id.size() + 1);
    return 0;
}

int group_scene_serve_grp_sce_get_by_dev(uint16_t *grp_ids, uint16_t *sce_ids, uint32_t count, const char *dev_id)
{
    if (!grp_ids || !sce_ids || !dev_id)
        return -2;
    std::string id(dev_id, strnlen(dev_id, GRP_SCE_DEV_ID_LEN));
    std::lock_guard<std::mutex> g(s_mu);
    uint32_t n = 0;
    for (auto &e : s_entries) {
        if (n >= count)
            break;
        for (auto &c : e.second)
            if (c.dev_id == id) {
                grp_ids[n] = e.first.first;
                sce_ids[n] = e.first.second;
                n++;
                break;
            }
    }
    return (int)n;
}

int group_scene_serve_grp_del(uint16_t grp_id)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (auto it = s_entries.begin(); it != s_entries.end();)
        it = it->first.first == grp_id ? s_entries.erase(it) : std::next(it);
    s_flags.erase(grp_id);
    return 0;
}

int group_scene_serve_grp_flag_add(uint16_t grp_id, const char *flag)
{
    if (!flag || !*flag)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    auto &v = s_flags[grp_id];
    if (std::find(v.begin(), v.end(), flag) == v.end())
        v.push_back(flag);
    return 0;
}

char **group_scene_serve_grp_flag_get(uint16_t grp_id, uint32_t *count)
{
    if (count)
        *count = 0;
    if (!count)
        return nullptr;
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_flags.find(grp_id);
    if (it == s_flags.end() || it->second.empty())
        return nullptr;
    const auto &v = it->second;
    char **out = (char **)pal_calloc(v.size(), sizeof(char *));
    if (!out)
        return nullptr;
    for (size_t i = 0; i < v.size(); i++) {
        out[i] = (char *)pal_malloc(v[i].size() + 1);
        if (!out[i]) {
            group_scene_serve_grp_flag_free(out, (uint32_t)i);
            return nullptr;
        }
        memcpy(out[i], v[i].c_str(), v[i].size() + 1);
    }
    *count = (uint32_t)v.size();
    return out;
}

void group_scene_serve_grp_flag_free(char **flags, uint32_t count)
{
    if (!flags)
        return;
    for (uint32_t i = 0; i < count; i++)
        pal_free(flags[i]);
    pal_free(flags);
}

void group_scene_serve_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_entries.clear();
    s_flags.clear();
}

int group_scene_del_store_by_dev(const char *dev_id)
{
    if (!dev_id)
        return -2;
    std::string id(dev_id, strnlen(dev_id, GRP_SCE_DEV_ID_LEN));
    std::lock_guard<std::mutex> g(s_mu);
    for (auto it = s_entries.begin(); it != s_entries.end();) {
        auto &v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const dev_cmd &c) { return c.dev_id == id; }), v.end());
        it = v.empty() ? s_entries.erase(it) : std::next(it);
    }
    return 0;
}
