// Group-membership file. Every read-rewrite-copy runs under one lock; the new content goes to the
// working copy, which is flushed and synced, then copied over the file with file-system calls.
#include "kora_z3_grpfile.h"

#include "kora_app_config.h"
#include "kora_z3_msg.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "subdev_grp_scene.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_mu;
std::string s_file, s_work;

void paths(std::string *file, std::string *work)
{
    if (s_file.empty()) {
        const KORA_APP_CONFIG_S *c = kora_app_config_get();
        s_file = std::string(c->storage_path ? c->storage_path : "/") + Z3_GRP_FILE_NAME;
        s_work = std::string(c->cache_path ? c->cache_path : "/tmp/") + Z3_GRP_FILE_NAME;
    }
    *file = pkl_path_s(s_file);
    *work = pkl_path_s(s_work);
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// The file's tokens in order; characters outside the token alphabet and the comma are skipped.
bool read_tokens(const std::string &path, std::vector<std::string> *out)
{
    PR_DEBUG("open %s", path.c_str());
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        PR_ERR("%s failed.\r\n", path.c_str());
        return false;
    }
    std::string cur;
    int ch;
    while ((ch = fgetc(f)) != EOF) {
        bool tok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
        if (tok) {
            if (cur.size() < 40)
                cur += (char)ch;
            continue;
        }
        if (ch == ',') {
            if (!cur.empty())
                out->push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        out->push_back(cur);
    fclose(f);
    return true;
}

bool write_synced(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f) {
        PR_ERR("%s failed.\r\n", path.c_str());
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    return fclose(f) == 0 && ok;
}

// Working copy first, then copied over the file.
int rewrite(const std::string &file, const std::string &work, const std::vector<std::string> &keep)
{
    std::string text;
    for (const std::string &t : keep)
        text += t + ",";
    if (!write_synced(work, text))
        return -1;
    return write_synced(file, text) ? 0 : -1;
}

} // namespace

void kora_z3_grp_file_paths_set(const char *file, const char *work)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_file = file ? file : "";
    s_work = work ? work : "";
}

int kora_z3_group_cmd_send(const char *dev_id, uint8_t cmd, const uint16_t *gids, uint8_t cnt, const char *,
                           uint8_t dst_ep)
{
    if (cmd != 3 || !gids || cnt < 1)
        return -4; // only Remove Group is needed here
    uint8_t buf[2] = {(uint8_t)gids[0], (uint8_t)(gids[0] >> 8)};
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (dev_id && strlen(dev_id) == 16)
        for (int i = 0; i < 8; i++) {
            unsigned b = 0;
            sscanf(dev_id + 2 * i, "%2x", &b);
            m.eui64[7 - i] = (uint8_t)b;
        }
    else
        m.broadcast = 1;
    m.profile_id = 0x0104;
    m.cluster_id = 0x0004;
    m.cmd_type = 2;
    m.cmd_id = cmd;
    m.src_endpoint = 1;
    m.dst_endpoint = dst_ep;
    m.group_id = gids[0];
    m.data = buf;
    m.data_len = sizeof buf;
    return kora_z3_zcl_send(&m);
}

int kora_z3_grp_file_dev_gid_get(uint16_t *gid, const char *dev_id)
{
    if (!gid || !dev_id)
        return -1;
    std::lock_guard<std::mutex> g(s_mu);
    std::string file, work;
    paths(&file, &work);
    bool found = false;
    if (exists(file)) {
        std::vector<std::string> toks;
        if (!read_tokens(file, &toks))
            return -1;
        size_t n = strlen(dev_id);
        for (const std::string &t : toks)
            if (t.compare(0, n, dev_id) == 0 && t.size() > n + 1) {
                *gid = (uint16_t)strtoul(t.c_str() + n + 1, nullptr, 10);
                found = true;
                break;
            }
        if (!found)
            PR_DEBUG("can not find grp info:%s", dev_id);
    }
    if (!found) {
        uint16_t gs = 0, ss = 0;
        if (kora_iot_get_dev_group_scene(&gs, &ss, 1, dev_id) > 0 && gs)
            *gid = gs;
        else
            PR_DEBUG("can not find grp info:%s", dev_id);
    }
    return 0;
}

namespace {

int has_locked(const char *dev_id, uint16_t gid, int *found)
{
    *found = 0;
    std::string file, work;
    paths(&file, &work);
    if (!exists(file))
        return 0;
    std::vector<std::string> toks;
    if (!read_tokens(file, &toks))
        return -1;
    std::string want = std::string(dev_id) + "_" + std::to_string(gid);
    for (const std::string &t : toks)
        if (t == want) {
            PR_DEBUG("find grp info:%s", want.c_str());
            *found = 1;
            return 0;
        }
    PR_DEBUG("can not find grp info:%s", want.c_str());
    return 0;
}

} // namespace

int kora_z3_grp_file_has(const char *dev_id, uint16_t gid, int *found)
{
    if (!dev_id || !found)
        return -1;
    std::lock_guard<std::mutex> g(s_mu);
    return has_locked(dev_id, gid, found);
}

int kora_z3_grp_file_token_del(const char *dev_id, uint16_t gid)
{
    if (!dev_id)
        return -1;
    PR_DEBUG("dev_id:%s grp_id:%d", dev_id, gid);
    std::lock_guard<std::mutex> g(s_mu);
    int found = 0;
    if (has_locked(dev_id, gid, &found) != 0)
        return -1;
    if (!found) {
        PR_DEBUG("Device is not in grp, device_id:%s grp:%d", dev_id, gid);
        return 0;
    }
    std::string file, work;
    paths(&file, &work);
    std::vector<std::string> toks, keep;
    if (!read_tokens(file, &toks))
        return -1;
    std::string gone = std::string(dev_id) + "_" + std::to_string(gid);
    for (const std::string &t : toks)
        if (t != gone)
            keep.push_back(t);
    return rewrite(file, work, keep);
}

int kora_z3_grp_file_dev_del(const char *dev_id, int remove)
{
    if (!dev_id)
        return -1;
    PR_DEBUG(" dev_id:%s .", dev_id);
    std::vector<uint16_t> drop;
    {
        std::lock_guard<std::mutex> g(s_mu);
        std::string file, work;
        paths(&file, &work);
        if (exists(file)) {
            std::vector<std::string> toks, keep;
            if (!read_tokens(file, &toks))
                return -1;
            for (const std::string &t : toks) {
                if (t.find(dev_id) == std::string::npos) {
                    keep.push_back(t);
                    continue;
                }
                size_t us = t.find('_');
                std::string gid = us == std::string::npos ? "" : t.substr(us + 1);
                if (gid.size() < 2 || gid.size() > 5 || gid.find_first_not_of("0123456789") != std::string::npos) {
                    PR_ERR("gid err.");
                    continue;
                }
                if (remove)
                    drop.push_back((uint16_t)strtoul(gid.c_str(), nullptr, 10));
            }
            if (rewrite(file, work, keep) != 0)
                return -1;
        }
    }
    // Network removals outside the lock: each is followed by its pause.
    for (uint16_t gid : drop) {
        kora_z3_group_cmd_send(nullptr, 3, &gid, 1, nullptr, 0xFF);
        pal_system_sleep(200);
    }
    if (!remove)
        return 0;
    for (int guard = 0; guard < 256; guard++) {
        uint16_t gs = 0, ss = 0;
        if (kora_iot_get_dev_group_scene(&gs, &ss, 1, dev_id) <= 0 || gs == 0)
            break;
        PR_DEBUG("Broadcast del gid = %d", gs);
        const uint16_t ids[3] = {gs, (uint16_t)(gs + 1), (uint16_t)(gs + 9)};
        kora_z3_group_cmd_send(nullptr, 3, &ids[0], 1, nullptr, 0xFF);
        kora_iot_group_del(gs);
        kora_z3_group_cmd_send(nullptr, 3, &ids[1], 1, nullptr, 0xFF);
        kora_z3_group_cmd_send(nullptr, 3, &ids[2], 1, nullptr, 0xFF);
        pal_system_sleep(150);
    }
    return 0;
}

int kora_z3_grp_file_remove(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    std::string file, work;
    paths(&file, &work);
    if (exists(file))
        unlink(file.c_str());
    return 0;
}
