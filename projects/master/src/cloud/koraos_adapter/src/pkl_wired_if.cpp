/*
 * Decides which network interface counts as the wired one and supplies a hardware address when the
 * interface reports all zeros. Both answers come from one small JSON file that is parsed again at
 * each query, with nothing cached; with an empty root it is not consulted and the default name
 * stands. In PC builds pkl_wired_prepare creates the file once, from the routing table, the
 * interface flags and random bytes. Queries made under a root before that get the default name.
 */
#include "pkl_wired_if.h"

#include "pkl_root.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The setting file's text, or "" when it cannot be read (at most 4 KiB are looked at).
std::string read_small(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return text;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    text.assign(buf, n);
    return text;
}

// The two flags are independent: a setting may carry only a name or only an address, and a field
// counts only when its flag is set.
struct wired_setting {
    char ifname[PKL_IFNAME_MAX];
    uint8_t mac[6];
    bool has_if;
    bool has_mac;
};

// The trailing %c catches excess text: six groups alone convert 6 items, one more character makes
// 7 and is refused. mac is written only on success.
bool parse_mac(const char *text, uint8_t mac[6])
{
    unsigned b[6];
    char tail;
    if (!text || sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        mac[i] = (uint8_t)b[i];
    return true;
}

wired_setting read_setting()
{
    wired_setting s;
    // Zeroing makes both flags false, so each early return means "no setting".
    memset(&s, 0, sizeof(s));
    if (pkl_root_get()[0] == '\0')
        return s; // the board: no setting
    std::string text = read_small(pkl_path_s(PKL_WIRED_SETTINGS_FILE));
    cJSON *root = text.empty() ? nullptr : cJSON_Parse(text.c_str());
    if (!root)
        return s;
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(root, "interface");
    // The strings belong to the cJSON tree, so they are copied out before cJSON_Delete. A valid
    // name fits ifname without being cut.
    if (cJSON_IsString(name) && pkl_ifname_valid(name->valuestring)) {
        snprintf(s.ifname, sizeof(s.ifname), "%s", name->valuestring);
        s.has_if = true;
    }
    const cJSON *mac = cJSON_GetObjectItemCaseSensitive(root, "mac");
    s.has_mac = cJSON_IsString(mac) && parse_mac(mac->valuestring, s.mac);
    cJSON_Delete(root);
    return s;
}

// Creates each prefix in turn: "/a/b" makes "/a", then the whole path once no further slash is
// found. Existing directories are accepted.
int mkdir_p(const std::string &path)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string cur = path.substr(0, pos);
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

// A locally administered unicast address: random bytes with bit 1 of the first byte set, bit 0
// clear.
bool make_mac(uint8_t mac[6])
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, mac, 6);
    close(fd);
    if (n != 6)
        return false;
    // For example, 0xff becomes 0xfe and 0x01 becomes 0x02.
    mac[0] = (uint8_t)((mac[0] & 0xfc) | 0x02);
    return true;
}

} // namespace

bool pkl_ifname_valid(const char *name)
{
    if (!name || !*name || strlen(name) >= PKL_IFNAME_MAX || !strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    // The name becomes part of a /sys path, where a slash would lead elsewhere. The unsigned casts
    // make bytes from 0x80 up compare as large even where char is signed.
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == ':' || (unsigned char)*p <= ' ' || (unsigned char)*p >= 0x7f)
            return false;
    return true;
}

void pkl_wired_ifname(char out[PKL_IFNAME_MAX])
{
    wired_setting s = read_setting();
    snprintf(out, PKL_IFNAME_MAX, "%s", s.has_if ? s.ifname : PKL_WIRED_IF_DEFAULT);
}

std::string pkl_wired_carrier_file(void)
{
    char name[PKL_IFNAME_MAX];
    pkl_wired_ifname(name);
    return std::string("/sys/class/net/") + name + "/carrier";
}

bool pkl_wired_mac_fallback(const char *ifname, uint8_t mac[6])
{
    if (!ifname || !mac)
        return false;
    for (int i = 0; i < 6; i++)
        if (mac[i])
            return false;
    wired_setting s = read_setting();
    // A setting with only a "mac" applies to the default interface.
    if (!s.has_mac || strcmp(ifname, s.has_if ? s.ifname : PKL_WIRED_IF_DEFAULT) != 0)
        return false;
    memcpy(mac, s.mac, 6);
    return true;
}

void pkl_wired_choose(const char *route_text, const pkl_if_flags_t *ifs, size_t n, char out[PKL_IFNAME_MAX])
{
    // /proc/net/route: a header line, then "Iface Destination Gateway Flags RefCnt Use Metric Mask
    // ..." with the addresses in hexadecimal.
    std::string best;
    unsigned long best_metric = 0;
    const char *p = route_text ? strchr(route_text, '\n') : nullptr; // past the header
    while (p && *p) {
        p++;
        const char *end = strchr(p, '\n');
        std::string line(p, end ? (size_t)(end - p) : strlen(p));
        // Advancing before the checks lets every continue below move on to the next line; a null
        // end stops the loop.
        p = end;
        char name[64];
        unsigned long dest, gw, flags, refcnt, use, metric, mask;
        if (sscanf(line.c_str(), "%63s %lx %lx %lx %lu %lu %lu %lx", name, &dest, &gw, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            continue;
        if (dest != 0 || mask != 0 || !(flags & 0x1) || !pkl_ifname_valid(name))
            continue; // not a default route, or not up (RTF_UP)
        // The comparison is strict, so the first of several routes with equal metrics stays.
        if (best.empty() || metric < best_metric) {
            best = name;
            best_metric = metric;
        }
    }
    if (best.empty()) {
        std::vector<std::string> up;
        for (size_t i = 0; ifs && i < n; i++)
            if ((ifs[i].flags & IFF_UP) && !(ifs[i].flags & IFF_LOOPBACK) && pkl_ifname_valid(ifs[i].name))
                up.push_back(ifs[i].name);
        // Sorting makes the choice independent of the order of ifs. It goes by bytes, so "eth10"
        // comes before "eth2".
        std::sort(up.begin(), up.end());
        if (!up.empty())
            best = up.front();
    }
    snprintf(out, PKL_IFNAME_MAX, "%s", best.empty() ? "lo" : best.c_str());
}

void pkl_wired_choose_here(char out[PKL_IFNAME_MAX])
{
    std::string routes;
    if (FILE *f = fopen("/proc/net/route", "re")) {
        char buf[4096];
        size_t got;
        // Files in /proc report no usable size, so this reads until nothing comes, with a cap of
        // about 1 MiB.
        while ((got = fread(buf, 1, sizeof(buf), f)) > 0 && routes.size() < (1u << 20))
            routes.append(buf, got);
        fclose(f);
    }
    std::vector<pkl_if_flags_t> ifs;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct if_nameindex *names = if_nameindex();
    // The array ends at an entry with index 0. Without a socket the list stays empty, leaving the
    // routes or "lo" to decide.
    for (struct if_nameindex *i = names; sock >= 0 && i && i->if_index; i++) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", i->if_name);
        if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0)
            continue;
        pkl_if_flags_t e;
        snprintf(e.name, sizeof(e.name), "%s", i->if_name);
        // ifr_flags is a signed short; without the unsigned short step, 0x8000 would widen to
        // 0xffff8000.
        e.flags = (unsigned)(unsigned short)ifr.ifr_flags;
        ifs.push_back(e);
    }
    if (names)
        if_freenameindex(names);
    if (sock >= 0)
        close(sock);
    pkl_wired_choose(routes.c_str(), ifs.data(), ifs.size(), out);
}

int pkl_wired_prepare(void)
{
#ifndef PANEL_PC_BUILD
    return 0;
#else
    if (pkl_root_get()[0] == '\0')
        return 0; // never over the real machine
    std::string path = pkl_path_s(PKL_WIRED_SETTINGS_FILE);
    // An existing file is kept whatever it holds, so the address does not change between runs.
    if (access(path.c_str(), F_OK) == 0)
        return 0;
    char name[PKL_IFNAME_MAX];
    pkl_wired_choose_here(name);
    uint8_t m[6];
    if (!make_mac(m))
        return -1;
    char text[160];
    snprintf(text, sizeof(text), "{\n  \"interface\": \"%s\",\n  \"mac\": \"%02x:%02x:%02x:%02x:%02x:%02x\"\n}\n", name,
             m[0], m[1], m[2], m[3], m[4], m[5]);
    if (mkdir_p(path.substr(0, path.rfind('/'))) != 0)
        return -1;
    // This call takes the logical path, while access and mkdir_p worked on the one already mapped
    // under the root.
    return pkl_root_write_new(PKL_WIRED_SETTINGS_FILE, text, 0644);
#endif
}
