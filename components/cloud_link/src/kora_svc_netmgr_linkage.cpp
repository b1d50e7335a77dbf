// Network link manager: link table, up/down state, active link, activation requests, cloud state.
#include "kora_svc_netmgr_linkage.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_port.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

// The table; the index order is also the priority order (index 0 highest).
struct netmgr_table {
    bool inited;
    // Bit i belongs to link[i], so whatever reorders the links must move their bits in the same
    // step.
    uint32_t up_bits;
    uint32_t count;
    netmgr_link *link[NETMGR_LINK_MAX];
    netmgr_link *active;
    // The link the next switch takes first, ahead of the search through up_bits; it is cleared
    // once taken.
    netmgr_link *pending;
    bool prio_switch;
    // Set by netmgr_linkage_set_default; it blocks every switch until the table is cleared.
    bool fixed_default;
    uint32_t activate_timeout;
};

netmgr_table s_tbl;
// Kept outside the table mutex: the MQTT event callbacks write it without that lock, so it has to
// be atomic.
std::atomic<int> s_cloud_con{0};

int builtin_init(void *)
{
    return 0;
}

netmgr_link s_builtin = {NETMGR_LINK_BUILTIN, 0x2u, builtin_init, nullptr, nullptr, nullptr, nullptr};

// The function-local static creates the mutex at first use, exactly once even when threads race,
// so links can be registered before any init call. A failed creation leaves the handle null for
// the life of the process.
MUTEX_HANDLE tbl_mutex()
{
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE h = nullptr;
        return pal_mutex_create_init(&h) == 0 ? h : nullptr;
    }();
    return m;
}

// Holds the table mutex for the enclosing scope, so the early returns below release it too.
// Functions ending in _locked expect the caller to hold it already.
struct table_lock {
    table_lock() { pal_mutex_lock(tbl_mutex()); }
    ~table_lock() { pal_mutex_unlock(tbl_mutex()); }
};

// Matches by pointer, not by type. Callers test for a negative result, which covers both an unset
// table (-2) and an unknown link (-1).
int index_locked(const netmgr_link *link)
{
    if (!s_tbl.inited)
        return -2;
    for (uint32_t i = 0; i < s_tbl.count; i++)
        if (s_tbl.link[i] == link)
            return (int)i;
    return -1;
}

int type_index_locked(uint32_t type)
{
    for (uint32_t i = 0; i < s_tbl.count; i++)
        if (s_tbl.link[i]->type == type)
            return (int)i;
    return -1;
}

// Stores the caller's pointer without copying the link, so the object must live as long as the
// table uses it. A full table gives -24 and a type already present gives -4. A new link gets the
// lowest priority so far, and the first one that carries traffic becomes active.
int append_locked(netmgr_link *link)
{
    if (s_tbl.count >= NETMGR_LINK_MAX)
        return -24;
    if (type_index_locked(link->type) >= 0)
        return -4;
    s_tbl.link[s_tbl.count] = link;
    PR_DEBUG("link[%d] is registered [%d]", (int)link->type, (int)s_tbl.count);
    s_tbl.count++;
    if (!s_tbl.active && (link->flags & NETMGR_LINK_FLAG_TRAFFIC))
        s_tbl.active = link;
    return 0;
}

// The first registration (or the first use of the built-in link) sets the table up.
// The gateway's view of its link: the network status (the cloud only while the MQTT session is
// connected), the active link's properties and the token activation over the built-in link.
int gw_link_nw_status()
{
    switch (netmgr_get_net_stat()) {
    case NETMGR_NET_CLOUD:
        // With the cloud flag set but no MQTT session the answer is NONE rather than LAN, even
        // while a link is up.
        return mqc_get_conn_stat() ? GW_NW_STAT_CLOUD : GW_NW_STAT_NONE;
    case NETMGR_NET_LINK:
        return GW_NW_STAT_LAN;
    default:
        return GW_NW_STAT_NONE;
    }
}

int gw_link_ip(char *ip, uint32_t len)
{
    PAL_IP_INFO_S info;
    memset(&info, 0, sizeof info);
    int rt = netmgr_linkage_get_info(NETMGR_PROP_IP, &info);
    // The precision stops the copy at 15 characters, the length of 255.255.255.255. On failure the
    // caller's buffer stays untouched.
    if (rt == 0)
        snprintf(ip, len, "%.15s", info.ip);
    return rt;
}

int gw_link_mac(uint8_t mac[6])
{
    return netmgr_linkage_get_info(NETMGR_PROP_MAC, mac);
}

int gw_link_rssi(int8_t *rssi)
{
    return netmgr_linkage_get_info(NETMGR_PROP_RSSI, rssi);
}

int gw_link_activate(const char *token, uint32_t len)
{
    // Stage 0 with type 0 makes netmgr_linkage_activate check the token text, the null link
    // selects the built-in one, and the zero timeout picks the configured default.
    netmgr_link_activate_req req = {0, 0, token, len, 0, 0};
    return netmgr_linkage_activate(nullptr, &req);
}

const GW_LINK_OPS_S s_gw_link_ops = {gw_link_nw_status, gw_link_ip, gw_link_mac, gw_link_rssi, gw_link_activate};

// The table is set up by the first call that needs it (a link's registration, an activation
// request); then, and again at the init, the gateway's control block gets the link operations.
void ensure_inited_locked()
{
    if (s_tbl.inited)
        return;
    memset(&s_tbl, 0, sizeof s_tbl);
    s_tbl.inited = true;
    // The built-in link goes in first and so takes index 0; netmgr_linkage_set_priority relies on
    // finding it there.
    append_locked(&s_builtin);
    // Runs with the table mutex held, which works because this function does not take that lock
    // itself.
    netmgr_linkage_reg_gw_link_ops();
}

uint32_t type_of(const netmgr_link *l)
{
    return l ? l->type : 0;
}

int active_index_locked()
{
    return s_tbl.active ? index_locked(s_tbl.active) : -1;
}

int publish(const char *name)
{
    return qx_publish_event(name, nullptr);
}

// The switch step under the table mutex; *changed tells whether "link.switch" is due.
int switch_locked(bool *changed)
{
    *changed = false;
    if (s_tbl.fixed_default) {
        PR_NOTICE("default linkage[%d] is set, switch is skipped", (int)type_of(s_tbl.active));
        return -2;
    }
    // A pending link wins without a look at its up bit.
    if (s_tbl.pending) {
        PR_NOTICE("active linkage switch from %d to %d", (int)type_of(s_tbl.active), (int)s_tbl.pending->type);
        s_tbl.active = s_tbl.pending;
        // Taken once: a later disconnect must not "switch" to the same link again.
        s_tbl.pending = nullptr;
        *changed = true;
        return 0;
    }
    int act = active_index_locked();
    if (act < 0)
        return -2;
    // Searches round-robin from the slot after the active one, not from the highest priority. With
    // 4 links, active index 1 and up_bits 0x9, it tries index 2 (down), then takes index 3,
    // although index 0 is up as well.
    for (uint32_t i = 1; i < s_tbl.count; i++) {
        uint32_t idx = ((uint32_t)act + i) % s_tbl.count;
        if (s_tbl.up_bits & (1u << idx)) {
            netmgr_link *old = s_tbl.active;
            s_tbl.active = s_tbl.link[idx];
            PR_NOTICE("active linkage switch from %d to %d", (int)type_of(old), (int)s_tbl.active->type);
            *changed = true;
            return 0;
        }
    }
    // No other link is up: the active one stays, and since *changed is false no event follows.
    return 0;
}

int cloud_con_cb(void *)
{
    s_cloud_con = 1;
    return 0;
}

int cloud_disc_cb(void *)
{
    s_cloud_con = 0;
    return 0;
}

} // namespace

void netmgr_linkage_reg_gw_link_ops(void)
{
    gw_cntl_reg_link_ops(&s_gw_link_ops);
}

int netmgr_linkage_register(netmgr_link *link)
{
    // Type 0 is refused because netmgr_linkage_get and netmgr_linkage_is_up read 0 as "the active
    // link".
    if (!link || link->type == 0 || link->type > 9)
        return -2;
    table_lock g;
    ensure_inited_locked();
    return append_locked(link);
}

int netmgr_linkage_get_index(const netmgr_link *link)
{
    table_lock g;
    return index_locked(link);
}

int netmgr_linkage_set_status(netmgr_link *link, int up)
{
    const char *ev = nullptr;
    bool do_switch = false;
    int ret = 0;
    {
        table_lock g;
        int idx = index_locked(link);
        if (idx < 0)
            return -2;
        int act = active_index_locked();
        if (!(link->flags & NETMGR_LINK_FLAG_TRAFFIC))
            return -4;
        PR_DEBUG("link[%d][%d] is_up[%d] active_link[%d][%d] status[%x]", (int)link->type, idx, up ? 1 : 0,
                 (int)type_of(s_tbl.active), act, (unsigned)s_tbl.up_bits);
        uint32_t old = s_tbl.up_bits;
        if (up)
            s_tbl.up_bits |= 1u << idx;
        else
            s_tbl.up_bits &= ~(1u << idx);
        // Up and down events describe the whole mask, not one link. Going from 0x2 to 0x6
        // publishes nothing; only leaving or reaching zero does.
        if (old && !s_tbl.up_bits)
            ev = EVENT_LINK_DOWN;
        else if (!old && s_tbl.up_bits)
            ev = EVENT_LINK_UP;
        if (s_tbl.fixed_default) {
            PR_NOTICE("default linkage[%d] is set, switch is disabled", (int)type_of(s_tbl.active));
        } else if (s_tbl.prio_switch && up && (act < 0 || idx < act)) {
            // With a priority order set, a link that comes up takes over only from a lower-ranked
            // one: index 1 replaces active index 3, but a repeated "up" of the active link changes
            // nothing.
            PR_NOTICE("active linkage changed from %d to %d", (int)type_of(s_tbl.active), (int)link->type);
            s_tbl.active = link;
            do_switch = true; // publish "link.switch" below
        } else if (act >= 0 && !(s_tbl.up_bits & (1u << act)) && s_tbl.up_bits) {
            // The active link is down while another is up. This also covers the recovery after all
            // links were down: the active pointer was kept then, and the first link to come up
            // replaces it here, with or without a priority order.
            bool changed = false;
            ret = switch_locked(&changed);
            do_switch = changed;
        }
    }
    // Events go out after the mutex is released, so a handler can call back into this table. The
    // up or down event precedes the switch event, whose result is the one returned when both are
    // sent.
    int pub = ev ? publish(ev) : 0;
    if (do_switch)
        return publish(EVENT_LINK_SWITCH);
    return ret ? ret : pub;
}

int netmgr_linkage_switch(void)
{
    bool changed = false;
    int ret;
    {
        table_lock g;
        ret = switch_locked(&changed);
    }
    return changed ? publish(EVENT_LINK_SWITCH) : ret;
}

int netmgr_linkage_activate(netmgr_link *link, const netmgr_link_activate_req *req)
{
    if (!req)
        return -2;
    const char *text = (const char *)req->data;
    if (req->stage == 0 && req->type == 0 && text && !kora_devos_token_text_ok(text, req->len)) {
        PR_ERR("token text too short");
        return -2;
    }
    netmgr_link_activate_evt evt = {req->stage, req->type, nullptr, 0, req->value, req->timeout};
    {
        table_lock g;
        ensure_inited_locked();
        if (!link)
            link = &s_builtin;
        PR_DEBUG("link[%d] stage[%d] type[%d] [%d]", (int)link->type, req->stage, req->type, (int)req->value);
        if (index_locked(link) < 0)
            return -2;
        // Type 255 is exempt from the capability flag; any registered link accepts it.
        if (req->type != 255 && !(link->flags & NETMGR_LINK_FLAG_ACTIVATE))
            return -4;
        // The request's own timeout comes first, then the configured one, then 10.
        if (!evt.timeout)
            evt.timeout = s_tbl.activate_timeout ? s_tbl.activate_timeout : 10;
    }
    if (req->data && req->len) {
        // Widening before the addition keeps the largest 32-bit length from wrapping to 0 where
        // size_t has 64 bits. The extra byte holds the terminator, which the request's data need
        // not have.
        evt.data = (char *)pal_malloc((size_t)req->len + 1);
        if (!evt.data)
            return -3;
        memcpy(evt.data, req->data, req->len);
        evt.data[req->len] = '\0';
        evt.len = req->len;
    }
    qx_publish_event(EVENT_LINK_ACTIVATE, &evt);
    return 0;
}

netmgr_link *netmgr_linkage_get(uint32_t type)
{
    table_lock g;
    if (type == 0)
        return s_tbl.active;
    int i = s_tbl.inited ? type_index_locked(type) : -1;
    return i < 0 ? nullptr : s_tbl.link[i];
}

uint32_t netmgr_linkage_is_up(uint32_t type)
{
    table_lock g;
    if (!s_tbl.inited)
        return 0;
    if (type == 0) {
        if (!s_tbl.active)
            return 0;
        type = s_tbl.active->type;
    }
    int i = type_index_locked(type);
    // Returns the link's mask bit, not 1: a link at index 2 that is up yields 4. Callers should
    // test for nonzero.
    return i < 0 ? 0 : (s_tbl.up_bits & (1u << i));
}

int netmgr_linkage_set_default(uint32_t type)
{
    table_lock g;
    int i = s_tbl.inited ? type_index_locked(type) : -1;
    if (i < 0)
        return -2;
    // The link is pinned whether or not it is up, and no switch event is published.
    s_tbl.active = s_tbl.link[i];
    s_tbl.fixed_default = true;
    return 0;
}

int netmgr_linkage_set_priority(const uint32_t *types, uint32_t count)
{
    {
        table_lock g;
        // The list must name every link except the built-in one, hence count + 1.
        if (!types || !s_tbl.inited || count + 1 != s_tbl.count)
            return -2;
        // The new order and its up bits are built in locals, so a refused list leaves the table as
        // it was. With type 1 at index 1, type 3 at index 2 and up_bits 0x4, the list {3, 1} moves
        // type 3 to index 1 and gives bits 0x2.
        netmgr_link *order[NETMGR_LINK_MAX] = {s_tbl.link[0]};
        uint32_t bits = s_tbl.up_bits & 1u;
        for (uint32_t j = 0; j < count; j++) {
            if (types[j] == 0 || types[j] > 8)
                return -2;
            // A type named twice would drop another link from the table.
            for (uint32_t k = 0; k < j; k++)
                if (types[k] == types[j])
                    return -2;
            int found = -1;
            for (uint32_t i = 1; i < s_tbl.count; i++)
                if (s_tbl.link[i]->type == types[j])
                    found = (int)i;
            if (found < 0)
                return -2;
            order[j + 1] = s_tbl.link[found];
            if (s_tbl.up_bits & (1u << found))
                bits |= 1u << (j + 1);
        }
        // Copies the whole array; slots past the last link are null from the initialiser. The
        // active link is held by pointer, so it survives the reordering.
        memcpy(s_tbl.link, order, sizeof order);
        s_tbl.up_bits = bits;
        s_tbl.prio_switch = true;
    }
    return netmgr_daemon_start();
}

int netmgr_linkage_set_activate_timeout(uint32_t seconds)
{
    table_lock g;
    s_tbl.activate_timeout = seconds;
    return 0;
}

int netmgr_linkage_init(void *arg)
{
    netmgr_link *links[NETMGR_LINK_MAX];
    uint32_t n;
    {
        table_lock g;
        n = s_tbl.count;
        // The callbacks run on a snapshot without the mutex, so a link's init can report its
        // status or register links. Links added meanwhile are not in this pass.
        memcpy(links, s_tbl.link, sizeof links);
    }
    for (uint32_t i = 0; i < n; i++) {
        if (links[i]->init) {
            int ret = links[i]->init(arg);
            // A failed link is only logged; the remaining links are still initialised and the
            // function returns 0.
            if (ret != 0)
                PR_ERR("link[%d] init ret:%d", (int)links[i]->type, ret);
        }
    }
    netmgr_linkage_reg_gw_link_ops();
    qx_subscribe_event(EVENT_MQTT_CONNECTED, "netmgr", cloud_con_cb, SUBSCRIBE_TYPE_EMERGENCY);
    qx_subscribe_event(EVENT_MQTT_DISCONNECTED, "netmgr", cloud_disc_cb, SUBSCRIBE_TYPE_EMERGENCY);
    return 0;
}

int netmgr_linkage_reset(int type)
{
    netmgr_link *links[NETMGR_LINK_MAX];
    uint32_t n;
    {
        table_lock g;
        n = s_tbl.count;
        memcpy(links, s_tbl.link, sizeof links);
    }
    int ret = 0;
    for (uint32_t i = 0; i < n; i++)
        if (links[i]->reset)
            ret |= links[i]->reset(type);
    return ret;
}

// The property decides what out must point to: a PAL_IP_INFO_S for the IP, 6 bytes for the MAC, an
// int8_t for the RSSI. No active link, or one without a getter, gives -6.
int netmgr_linkage_get_info(int prop, void *out)
{
    if (!out || prop < 0 || prop > NETMGR_PROP_STATUS)
        return -2;
    netmgr_link *l = netmgr_linkage_get(0);
    if (!l || !l->get)
        return -6;
    return l->get(prop, out);
}

int netmgr_linkage_set_info(int prop, void *value)
{
    if (!value || prop < 0 || prop > NETMGR_PROP_STATUS)
        return -2;
    netmgr_link *l = netmgr_linkage_get(0);
    if (!l || !l->set)
        return -6;
    return l->set(prop, value);
}

int netmgr_get_net_stat(void)
{
    // The cloud flag takes precedence over the link mask and is read without the table mutex.
    if (s_cloud_con.load())
        return NETMGR_NET_CLOUD;
    table_lock g;
    return s_tbl.up_bits ? NETMGR_NET_LINK : NETMGR_NET_NONE;
}

netmgr_link *netmgr_linkage_get_pending(void)
{
    table_lock g;
    return s_tbl.pending;
}

// Only records the wish; the link becomes active at the next switch, whether requested or caused
// by losing the active link. Null withdraws it.
void netmgr_linkage_set_pending(netmgr_link *link)
{
    table_lock g;
    s_tbl.pending = link;
}

void netmgr_linkage_deinit(void)
{
    table_lock g;
    // Clearing inited makes the next registration or activation rebuild the table, built-in link
    // first. The pinned default, priority mode and timeout are forgotten as well.
    memset(&s_tbl, 0, sizeof s_tbl);
    s_cloud_con = 0;
}
