// Name-resolution cache: dynamic entries, the settings' static table and the system resolver.
#include "dns_cache.h"

#include <string.h>
#include <strings.h>

#include "kora_cloud_cfg.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

struct dns_entry {
    char *host; // null: free slot
    uint32_t addr;
};

struct dns_cache {
    MUTEX_HANDLE mutex;
    int priority;
    dns_entry slots[DNS_CACHE_SLOTS];
};
dns_cache s_dns;

#define IP4_ARGS(a) (int)(((a) >> 24) & 0xFF), (int)(((a) >> 16) & 0xFF), (int)(((a) >> 8) & 0xFF), (int)((a)&0xFF)

// True for a text of four dot-separated decimal groups.
bool is_dotted(const char *host) {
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
    if (i >= 0) *addr = s_dns.slots[i].addr;
    pal_mutex_unlock(s_dns.mutex);
    return i >= 0 ? 0 : -1;
}

int lookup_static(const char *host, uint32_t *addr) {
    cJSON *tbl = kora_cloud_cfg_dup(KORA_CFG_DNS_STATIC);
    int ret = -1;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, tbl) {
        if (it->string && strcasecmp(it->string, host) == 0 && cJSON_IsString(it) && is_dotted(it->valuestring)) {
            *addr = pal_net_str2addr(it->valuestring);
            ret = 0;
            break;
        }
    }
    cJSON_Delete(tbl);
    return ret;
}

} // namespace

int init_dns_cache(void) {
    if (s_dns.mutex) return -1;
    MUTEX_HANDLE m = nullptr;
    int ret = pal_mutex_create_init(&m);
    if (ret != 0) return ret;
    memset(s_dns.slots, 0, sizeof s_dns.slots);
    s_dns.priority = 2;
    s_dns.mutex = m;
    return 0;
}

int unw_gethostbyname(const char *host, uint32_t *addr) {
    if (!host || !*host || !addr) return -2;
    PR_DEBUG("unw_gethostbyname %s, prio %d", host, s_dns.priority);
    if (is_dotted(host)) {
        *addr = pal_net_str2addr(host);
        PR_DEBUG("already ip addr");
        return 0;
    }
    if (lookup_dynamic(host, addr) == 0) {
        PR_DEBUG("use dynamic dns ip:%d.%d.%d.%d for domain:%s", IP4_ARGS(*addr), host);
        return 0;
    }
    if (lookup_static(host, addr) == 0) {
        PR_DEBUG("use static dns ip %d.%d.%d.%d for domain %s", IP4_ARGS(*addr), host);
        return 0;
    }
    uint32_t a = 0;
    if (pal_net_gethostbyname(host, &a) != 0) {
        PR_ERR("fail to gethostbyname %d", pal_net_get_errno());
        return -5;
    }
    PR_DEBUG("use system dns ip %d.%d.%d.%d for domain %s", IP4_ARGS(a), host);
    uni_dns_cache_add(host, a);
    *addr = a;
    return 0;
}

int uni_dns_cache_add(const char *host, uint32_t addr) {
    if (!host || !*host || addr == 0) return -2;
    if (!s_dns.mutex) return -1;
    PR_DEBUG("cache dns [%s]<->[%d.%d.%d.%d]", host, IP4_ARGS(addr));
    pal_mutex_lock(s_dns.mutex);
    int ret = 0;
    int i = find_locked(host);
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

int lower_dns_cache_priority(void) {
    if (s_dns.mutex) pal_mutex_lock(s_dns.mutex);
    s_dns.priority = s_dns.priority == 2 ? 0 : 2;
    int prio = s_dns.priority;
    if (s_dns.mutex) pal_mutex_unlock(s_dns.mutex);
    PR_DEBUG("lower_dns_cache_priority:%d", prio);
    return prio;
}
