// Name resolution: dynamic cache, the local host table, the system resolver, the static table of
// the DNS regions and the HTTP DNS, chosen by a process-wide priority and region.
#include "uni_network.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

// A slot is taken exactly while host is non-null. The text is a heap copy made in
// uni_dns_cache_add and owned by the slot; uni_dns_cache_del and uni_dns_cache_clear free it and
// zero addr.
struct dns_entry {
    char *host; // null: free slot
    uint32_t addr;
};

// A null mutex also means that init_dns_cache has not run: adding, deleting and clearing then
// return -1, while priority and region are still usable without a lock. The zeroed storage gives
// priority 0 and region 0 until then, so early lookups go by region.
struct dns_cache {
    MUTEX_HANDLE mutex;
    int priority;
    int region;
    dns_entry slots[DNS_CACHE_SLOTS];
};
dns_cache s_dns;
// Atomic because it is set and read without the cache mutex, so the callback can be exchanged
// while another thread resolves a name.
std::atomic<UNW_HTTP_DNS_QUERY_CB> s_http_dns{nullptr};

// Regions of the static table's entries, in table order.
const int STATIC_REGIONS[DNS_STATIC_SLOTS] = {1, 2, 2, 2, 3, 3, 3, 4, 5, 5, 6};

struct static_entry {
    int region;
    char host[128]; // "" when the entry is not configured
    uint32_t addr;
};

// Splits an address with the first group in the highest byte: 0xC0A80102 prints as 192.168.1.2.
// The argument is evaluated four times, so it must have no side effects.
#define IP4_ARGS(a) (int)(((a) >> 24) & 0xFF), (int)(((a) >> 16) & 0xFF), (int)(((a) >> 8) & 0xFF), (int)((a)&0xFF)

// True for a text of four dot-separated decimal groups.
bool is_dotted(const char *host) {
    // Checks the shape only, one to three digits per group, not the value of a group. "1..2.3"
    // stops at the second dot because no digit precedes it; "1.2.3." gets through the loop and
    // fails the final test on digits.
    int dots = 0, digits = 0;
    for (const char *p = host; *p; p++) {
        if (*p == '.') {
            if (digits == 0) return false;
            dots++;
            digits = 0;
        } else if (*p >= '0' && *p <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// The host part (without ":port") of a DNS host setting into out; false when not set.
bool dns_host_name(const char *key, char *out, uint32_t size) {
    if (kora_cloud_cfg_get_str(key, out, size) <= 0) return false;
    // Cutting comes before the test for empty, so a setting such as ":443" counts as not set,
    // while "dns.example:443/d" yields "dns.example".
    out[strcspn(out, ":/")] = 0;
    return out[0] != 0;
}

// The static table from the settings: the DNS hosts and their addresses.
void load_static(static_entry tbl[DNS_STATIC_SLOTS]) {
    char def_host[128], we_host[128];
    bool have_def = dns_host_name(KORA_CFG_DNS_HOST, def_host, sizeof def_host);
    bool have_we = dns_host_name(KORA_CFG_DNS_HOST_WE, we_host, sizeof we_host);
    cJSON *ips = kora_cloud_cfg_dup(KORA_CFG_DNS_STATIC_IPS);
    for (int i = 0; i < DNS_STATIC_SLOTS; i++) {
        tbl[i].region = STATIC_REGIONS[i];
        tbl[i].host[0] = 0;
        tbl[i].addr = 0;
        // A missing setting or a list shorter than the table gives a null item here, which fails
        // the string test below, so these entries stay unconfigured.
        cJSON *ip = cJSON_GetArrayItem(ips, i);
        // The region 6 entry belongs to the second DNS host, all others to the first. Either host
        // may be missing without disabling the entries of the other.
        bool we = STATIC_REGIONS[i] == 6;
        if (!cJSON_IsString(ip) || !is_dotted(ip->valuestring) || !(we ? have_we : have_def)) continue;
        // Fits because source and destination are both 128 bytes. The condition above has also
        // made sure that the chosen buffer was filled.
        strcpy(tbl[i].host, we ? we_host : def_host);
        tbl[i].addr = pal_net_str2addr(ip->valuestring);
    }
    cJSON_Delete(ips);
}

// Under the mutex: the first entry whose host contains text, or -1.
int find_locked(const char *text) {
    for (int i = 0; i < DNS_CACHE_SLOTS; i++) {
        if (s_dns.slots[i].host && strstr(s_dns.slots[i].host, text)) return i;
    }
    return -1;
}

int lookup_dynamic(const char *host, uint32_t *addr) {
    if (!s_dns.mutex) return -1;
    pal_mutex_lock(s_dns.mutex);
    int i = find_locked(host);
    // The address is copied out while the lock is held, since the slot may be cleared or reused
    // right after. On a miss *addr keeps its value.
    if (i >= 0) *addr = s_dns.slots[i].addr;
    pal_mutex_unlock(s_dns.mutex);
    return i >= 0 ? 0 : -1;
}

// The local host table ("dns_static"), consulted where the system resolver would read its hosts
// file.
int lookup_hosts(const char *host, uint32_t *addr) {
    cJSON *tbl = kora_cloud_cfg_dup(KORA_CFG_DNS_STATIC);
    int ret = -1;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, tbl) {
        // Names match regardless of case. An entry whose value is no dotted address is passed over
        // and the search goes on, so a later entry of the same name can still answer.
        if (it->string && strcasecmp(it->string, host) == 0 && cJSON_IsString(it) && is_dotted(it->valuestring)) {
            *addr = pal_net_str2addr(it->valuestring);
            ret = 0;
            break;
        }
    }
    cJSON_Delete(tbl);
    return ret;
}

int resolve_by_region(const char *host, int region, uint32_t *addr) {
    static_entry tbl[DNS_STATIC_SLOTS];
    // Read from the settings on each call, so changed settings count from the next lookup, and
    // done before the mutex is taken to keep the lock short.
    load_static(tbl);
    if (s_dns.mutex) pal_mutex_lock(s_dns.mutex);
    for (int i = 0; i < DNS_STATIC_SLOTS; i++) {
        if (!tbl[i].host[0] || tbl[i].region != region || !strstr(host, tbl[i].host)) continue;
        // Counts the neighbours of the same region from entry i on, which relies on STATIC_REGIONS
        // keeping equal regions adjacent. For region 2 with entry 1 configured, run is 3 and the
        // pick falls on entries 1 to 3.
        int run = 1;
        while (i + run < DNS_STATIC_SLOTS && tbl[i + run].region == region) run++;
        // Several addresses of one region spread the load: a random one of them (configured ones).
        int pick = run == 1 ? i : i + (int)(uni_random_u31() % (uint32_t)run);
        // The run may include entries that are not configured, whose address is 0. Entry i has
        // passed the host test, so it stands in for them.
        if (!tbl[pick].addr) pick = i;
        *addr = tbl[pick].addr;
        if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
        PR_DEBUG("use static dns ip %d.%d.%d.%d for domain %s", IP4_ARGS(*addr), host);
        return 0;
    }
    int d = find_locked(host);
    if (d >= 0) {
        *addr = s_dns.slots[d].addr;
        if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
        PR_DEBUG("use dynamic dns ip %d.%d.%d.%d for domain %s", IP4_ARGS(*addr), host);
        return 0;
    }
    // Released before the query: uni_dns_cache_add below takes the same mutex itself, and other
    // threads need not wait for the name service.
    if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
    PR_DEBUG("use dns service to get ip for domain %s", host);
    char def_host[128], we_host[128];
    uint32_t a = 0;
    int ret;
    // Compares the whole name, unlike the substring match against the static table. The -6 still
    // leads to the host table below, so the DNS host can be fixed there.
    if ((dns_host_name(KORA_CFG_DNS_HOST, def_host, sizeof def_host) && strcmp(host, def_host) == 0) ||
        (dns_host_name(KORA_CFG_DNS_HOST_WE, we_host, sizeof we_host) && strcmp(host, we_host) == 0))
        ret = -6; // the DNS service cannot be asked for its own address
    else
        ret = uni_dns_query_custom(host, &a);
    if (ret != 0) {
        // The deployment's host table ("dns_static") stands where a hosts file would: names it
        // fixes stay reachable while the name service cannot answer.
        if (lookup_hosts(host, addr) == 0) {
            PR_DEBUG("use static dns ip %d.%d.%d.%d for domain %s", IP4_ARGS(*addr), host);
            return 0;
        }
        return ret;
    }
    PR_DEBUG("dns service get ip %d.%d.%d.%d for domain %s", IP4_ARGS(a), host);
    // The result is ignored on purpose of the flow: with a full cache the address is still
    // returned, and the next lookup just asks again.
    uni_dns_cache_add(host, a);
    *addr = a;
    return 0;
}

} // namespace

// A second call returns -1 and leaves cache, priority and region as they are. The mutex is stored
// last because the other functions take a non-null mutex as the sign that the rest is set up.
int init_dns_cache(void) {
    if (s_dns.mutex) return -1;
    MUTEX_HANDLE m = nullptr;
    int ret = pal_mutex_create_init(&m);
    if (ret != 0) return ret;
    memset(s_dns.slots, 0, sizeof s_dns.slots);
    s_dns.priority = 2;
    s_dns.region = 0;
    s_dns.mutex = m;
    return 0;
}

// A dotted address is converted directly whatever the priority. Priority 2 tries the dynamic
// cache, the host table and then the system resolver; priority 0 hands over to resolve_by_region.
// Bad arguments give -2 and a failed system lookup -5.
int unw_gethostbyname(const char *host, uint32_t *addr) {
    if (!host || !*host || !addr) return -2;
    int prio = get_dns_cache_priority();
    PR_DEBUG("unw_gethostbyname %s, prio %d", host, prio);
    if (is_dotted(host)) {
        *addr = pal_net_str2addr(host);
        PR_DEBUG("already ip addr");
        return 0;
    }
    if (prio == 2) {
        if (lookup_dynamic(host, addr) == 0) {
            PR_DEBUG("use dynamic dns ip:%d.%d.%d.%d for domain:%s", IP4_ARGS(*addr), host);
            return 0;
        }
        if (lookup_hosts(host, addr) == 0) {
            PR_DEBUG("use static dns ip %d.%d.%d.%d for domain %s", IP4_ARGS(*addr), host);
            return 0;
        }
        uint32_t a = 0;
        if (pal_net_gethostbyname(host, &a) != 0) {
            PR_ERR("fail to gethostbyname %d", pal_net_get_errno());
            // Switches from 2 to 0, so this call still fails with -5 but the next one goes by
            // region.
            lower_dns_cache_priority();
            return -5;
        }
        PR_DEBUG("use system dns ip %d.%d.%d.%d for domain %s", IP4_ARGS(a), host);
        uni_dns_cache_add(host, a);
        *addr = a;
        return 0;
    }
    if (prio == 0) {
        int region = s_dns.region;
        // Region 0 means that none was set, and region 2 is used for it.
        return resolve_by_region(host, region ? region : 2, addr);
    }
    PR_ERR("invalid pri %d", prio);
    // set_dns_cache_priority stores values other than 1 unchecked, so an unknown one shows up
    // here. This call fails, and the reset lets the next one go by region.
    set_dns_cache_priority(0);
    return -2;
}

// Updates the address if the host is present, else takes the first free slot. Nothing is evicted:
// a new host gets -24 while all slots are taken. If the copy of the name fails, host stays null,
// the slot stays free and -3 is returned.
int uni_dns_cache_add(const char *host, uint32_t addr) {
    if (!host || !*host || addr == 0) return -2;
    if (!s_dns.mutex) return -1;
    PR_DEBUG("cache dns [%s]<->[%d.%d.%d.%d]", host, IP4_ARGS(addr));
    pal_mutex_lock(s_dns.mutex);
    int ret = 0;
    // Only the entry of this very host is updated: a name that another host's text contains
    // ("a.com" in "api.a.com") gets an entry of its own.
    int i = -1;
    for (int k = 0; k < DNS_CACHE_SLOTS && i < 0; k++)
        if (s_dns.slots[k].host && strcmp(s_dns.slots[k].host, host) == 0) i = k;
    if (i < 0) {
        for (int k = 0; k < DNS_CACHE_SLOTS && i < 0; k++) {
            if (!s_dns.slots[k].host) i = k;
        }
        if (i < 0) {
            ret = -24;
        } else if (!(s_dns.slots[i].host = mm_strdup(host))) {
            ret = -3;
        }
    }
    if (ret == 0) s_dns.slots[i].addr = addr;
    pal_mutex_unlock(s_dns.mutex);
    return ret;
}

// Removes at most one entry, the first whose host contains the text, and returns 0 even when none
// matches.
int uni_dns_cache_del(const char *text) {
    if (!s_dns.mutex || !text) return -1;
    pal_mutex_lock(s_dns.mutex);
    int i = find_locked(text);
    if (i >= 0) {
        pal_free(s_dns.slots[i].host);
        s_dns.slots[i].host = nullptr;
        s_dns.slots[i].addr = 0;
    }
    pal_mutex_unlock(s_dns.mutex);
    return 0;
}

int uni_dns_cache_clear(void) {
    if (!s_dns.mutex) return -1;
    pal_mutex_lock(s_dns.mutex);
    for (int i = 0; i < DNS_CACHE_SLOTS; i++) {
        pal_free(s_dns.slots[i].host);
        s_dns.slots[i].host = nullptr;
        s_dns.slots[i].addr = 0;
    }
    pal_mutex_unlock(s_dns.mutex);
    return 0;
}

// A toggle: 2 becomes 0, and any other value becomes 2, so two calls starting from 2 end at 2
// again. The new value is copied to the gateway's work state only when its stat is above 1 and the
// value differs. It takes the mutex itself, so callers must not hold it.
int lower_dns_cache_priority(void) {
    if (s_dns.mutex) pal_mutex_lock(s_dns.mutex);
    s_dns.priority = s_dns.priority == 2 ? 0 : 2;
    int prio = s_dns.priority;
    GW_WORK_STAT_MAG_S *wsm = kora_iot_get_gw_wsm();
    if (wsm->stat > 1 && wsm->dns_prio != prio) {
        PR_DEBUG("save dns info now prio %d region %d", prio, s_dns.region);
        wsm->dns_prio = prio;
    }
    if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
    PR_DEBUG("lower_dns_cache_priority:%d", prio);
    return prio;
}

int set_dns_cache_priority(int prio) {
    // Priority 1 has no route of its own in unw_gethostbyname and is folded into 0.
    if (prio == 1) prio = 0;
    if (s_dns.mutex) pal_mutex_lock(s_dns.mutex);
    s_dns.priority = prio;
    if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
    PR_DEBUG("set_dns_cache_priority:%d", prio);
    return 0;
}

int get_dns_cache_priority(void) {
    if (s_dns.mutex) pal_mutex_lock(s_dns.mutex);
    int p = s_dns.priority;
    if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
    return p;
}

int set_dns_region(int region) {
    if (s_dns.mutex) pal_mutex_lock(s_dns.mutex);
    s_dns.region = region;
    if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
    PR_DEBUG("set_dns_region:%d", region);
    return 0;
}

void unw_set_http_dns_query(UNW_HTTP_DNS_QUERY_CB cb) { s_http_dns = cb; }

int uni_dns_query_custom(const char *domain, uint32_t *addr) {
    if (!domain || !addr) return -2;
    cJSON *ans = nullptr;
    UNW_HTTP_DNS_QUERY_CB query = s_http_dns.load();
    int ret = query ? query(domain, &ans) : -1;
    if (ret != 0 || !ans) {
        PR_ERR("custom dns fail.%s", domain);
        cJSON_Delete(ans);
        return ret != 0 ? ret : -1;
    }
    ret = -1;
    cJSON *obj = cJSON_GetObjectItem(ans, domain);
    cJSON *ips = obj ? cJSON_GetObjectItem(obj, "Ips") : nullptr;
    if (!obj) {
        PR_ERR("no json obj for %s", domain);
    } else if (!ips) {
        PR_ERR("no json obj for ips");
    } else {
        cJSON *ip = nullptr;
        cJSON_ArrayForEach(ip, ips) {
            if (cJSON_IsString(ip) && is_dotted(ip->valuestring)) break;
        }
        // The loop leaves ip null when it runs to its end without a break, so null means that no
        // usable address was found.
        if (!ip) {
            PR_ERR("no ip return from dns server.");
        } else {
            PR_DEBUG("get ip %s", ip->valuestring);
            *addr = pal_net_str2addr(ip->valuestring);
            ret = 0;
        }
    }
    cJSON_Delete(ans);
    return ret;
}

int unw_tcp_connect(int *fd, const char *host, uint16_t port, uint32_t retries, uint32_t send_timeout_ms) {
    if (!fd || !host) return -2;
    uint32_t addr = 0;
    int ret = 0;
    // Only names starting with a letter are resolved. Anything else must be a dotted address, or
    // addr stays 0 and the call ends with -5.
    if (uni_isalpha((unsigned char)host[0]))
        ret = unw_gethostbyname(host, &addr);
    else
        addr = is_dotted(host) ? pal_net_str2addr(host) : 0;
    if (ret != 0 || addr == 0) {
        uni_dns_cache_del(host);
        PR_ERR("Socket creation for %s:%d fail %d", host, (int)port, ret ? ret : -5);
        return ret ? ret : -5;
    }
    int s = kora_hal_net_socket_create(0);
    // retries counts the attempts after the first: with 3 the socket is requested at most four
    // times, with a pause before each repeat.
    for (uint32_t i = 0; s < 0 && i < retries; i++) {
        pal_system_sleep(1000);
        s = kora_hal_net_socket_create(0);
    }
    if (s < 0) {
        PR_ERR("create socket fail");
        return -5;
    }
    pal_net_set_timeout(s, (int)send_timeout_ms, 1);
    if (kora_hal_net_connect(s, addr, port) != 0) {
        PR_ERR("tcp connect failed %s:%d errno=%d", host, (int)port, pal_net_get_errno());
        pal_net_close(s);
        *fd = 0;
        // Drops the cached address that did not answer, so the next attempt resolves the name
        // again instead of reusing it.
        uni_dns_cache_del(host);
        return -5;
    }
    *fd = s;
    return 0;
}
