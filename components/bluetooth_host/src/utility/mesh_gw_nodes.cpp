// Node table ".dt" and network file ".nwk" of the mesh gateway core.
#include "mesh_gw_nodes.h"

#include "kora_ble_host_mesh.h"
#include "mesh_gw_util.h"
#include "uni_time.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Comp {
    uint64_t sig_set;
    uint16_t location;
    std::vector<uint16_t> vnd; // vendor model indices
};
struct Vnd {
    uint64_t opcode_set;
    uint16_t company_id;
    uint16_t model_id;
};
struct Heard {
    uint16_t addr;
    uint64_t at_ms;
};

// SIG models a node table records by bit (0..51); any other id sets bit 52.
const uint16_t kSigRanges[][2] = {{0x1000, 0x1015}, {0x1100, 0x1102}, {0x1200, 0x1208}, {0x1300, 0x1311}};
const int kSigOther = 52;

std::recursive_mutex g_lock;
std::string g_dir;
// Node table.
bool g_dt_init = false;
std::string g_dt_path;
std::vector<mesh_dt_node> g_nodes;
std::vector<Comp> g_comps;
std::vector<Vnd> g_vnds;
bool g_heard_on = false;
std::vector<Heard> g_heard;
// Network file.
std::string g_nwk_path;
mesh_nwk_info g_info;
uint8_t g_dfu_pending = 0;
char g_dfu_path[256];
uint32_t g_dfu_arg = 0;
std::vector<mesh_group_rec> g_groups;
uint32_t g_base = MESH_GROUP_ADDR_BASE;
uint32_t g_counter = 0;

using Lock = std::lock_guard<std::recursive_mutex>;

std::string file_path(const char *name)
{
    return g_dir.empty() ? std::string(name) : g_dir + "/" + name;
}

int sig_bit(uint16_t id)
{
    int bit = 0;
    for (const auto &r : kSigRanges) {
        if (id >= r[0] && id <= r[1])
            return bit + (id - r[0]);
        bit += r[1] - r[0] + 1;
    }
    return kSigOther;
}

uint16_t sig_id(int bit)
{
    for (const auto &r : kSigRanges) {
        int n = r[1] - r[0] + 1;
        if (bit < n)
            return (uint16_t)(r[0] + bit);
        bit -= n;
    }
    return 0;
}

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, (uint16_t)v);
    put16(b, (uint16_t)(v >> 16));
}
void put64(std::vector<uint8_t> &b, uint64_t v)
{
    put32(b, (uint32_t)v);
    put32(b, (uint32_t)(v >> 32));
}

// Little-endian reader over a whole file; every get fails once the bytes run out.
struct Reader {
    const std::vector<uint8_t> &b;
    size_t pos = 0;
    bool bytes(void *dst, size_t n)
    {
        if (b.size() - pos < n)
            return false;
        memcpy(dst, b.data() + pos, n);
        pos += n;
        return true;
    }
    bool u8(uint8_t &v) { return bytes(&v, 1); }
    bool u16(uint16_t &v)
    {
        uint8_t t[2];
        if (!bytes(t, 2))
            return false;
        v = (uint16_t)(t[0] | t[1] << 8);
        return true;
    }
    bool u32(uint32_t &v)
    {
        uint16_t lo, hi;
        if (!u16(lo) || !u16(hi))
            return false;
        v = lo | (uint32_t)hi << 16;
        return true;
    }
    bool u64(uint64_t &v)
    {
        uint32_t lo, hi;
        if (!u32(lo) || !u32(hi))
            return false;
        v = lo | (uint64_t)hi << 32;
        return true;
    }
};

// 0 read, 1 no such file, -1 unreadable.
int read_file(const std::string &path, std::vector<uint8_t> &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 1 : -1;
    out.clear();
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return 0;
}

bool replace_file(const std::string &path, const std::vector<uint8_t> &data)
{
    return mesh_gw_file_replace(path.c_str(), data.data(), data.size()) == 0;
}

bool dt_write(void)
{
    std::vector<uint8_t> b;
    put32(b, (uint32_t)g_nodes.size());
    for (const auto &n : g_nodes) {
        put32(b, 0);
        b.insert(b.end(), n.uuid, n.uuid + 16);
        b.insert(b.end(), n.bd_addr, n.bd_addr + 6);
        put16(b, (uint16_t)(n.netkey_index | (n.flags & 0x03) << 8 | (n.flags >> 4) << 12));
        put16(b, n.company_id);
        put16(b, n.version_id);
        put16(b, n.product_id);
        put16(b, n.addr);
        for (int e = 0; e < n.flags >> 4; e++)
            put16(b, n.comp[e]);
    }
    put32(b, (uint32_t)g_comps.size());
    for (const auto &c : g_comps) {
        put64(b, c.sig_set);
        put32(b, 0);
        put16(b, c.location);
        b.push_back((uint8_t)c.vnd.size());
        for (uint16_t v : c.vnd)
            put16(b, v);
    }
    put32(b, (uint32_t)g_vnds.size());
    for (const auto &v : g_vnds) {
        put64(b, v.opcode_set);
        put16(b, v.company_id);
        put16(b, v.model_id);
    }
    if (!replace_file(g_dt_path, b)) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "cannot open file to backup:%s\r\n", g_dt_path.c_str());
        return false;
    }
    return true;
}

bool dt_parse(const std::vector<uint8_t> &file)
{
    Reader r{file};
    uint32_t count;
    if (!r.u32(count)) {
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "file error!\r\n");
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        mesh_dt_node n = {};
        uint32_t reserved;
        uint16_t packed;
        bool ok = r.u32(reserved) && r.bytes(n.uuid, 16) && r.bytes(n.bd_addr, 6) && r.u16(packed) &&
                  r.u16(n.company_id) && r.u16(n.version_id) && r.u16(n.product_id) && r.u16(n.addr);
        int elems = packed >> 12;
        for (int e = 0; ok && e < elems; e++)
            ok = r.u16(n.comp[e]);
        if (!ok) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "file error!\r\n");
            return false;
        }
        n.netkey_index = (uint8_t)packed;
        n.flags = (uint8_t)((packed >> 8 & 0x03) | (elems << 4));
        g_nodes.push_back(n);
    }
    if (!r.u32(count)) {
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "file error!\r\n");
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        Comp c = {};
        uint32_t reserved;
        uint8_t nv = 0;
        bool ok = r.u64(c.sig_set) && r.u32(reserved) && r.u16(c.location) && r.u8(nv);
        for (int v = 0; ok && v < nv; v++) {
            uint16_t idx = 0;
            ok = r.u16(idx);
            c.vnd.push_back(idx);
        }
        if (!ok) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "file error!\r\n");
            return false;
        }
        g_comps.push_back(std::move(c));
    }
    if (!r.u32(count)) {
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "file error!\r\n");
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        Vnd v;
        if (!(r.u64(v.opcode_set) && r.u16(v.company_id) && r.u16(v.model_id))) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "file error!\r\n");
            return false;
        }
        g_vnds.push_back(v);
    }
    return true;
}

uint64_t opcode_set(const mesh_node_vnd &v)
{
    uint64_t set = 0;
    for (int i = 0; v.opcodes && i < v.opcode_count; i++)
        if (v.opcodes[i] < MESH_NODE_OPCODE_MAX)
            set |= 1ull << v.opcodes[i];
    return set;
}

uint16_t vnd_index(const mesh_node_vnd &v)
{
    uint64_t set = opcode_set(v);
    for (size_t i = 0; i < g_vnds.size(); i++)
        if (g_vnds[i].model_id == v.model_id && g_vnds[i].company_id == v.company_id &&
            g_vnds[i].opcode_set == set)
            return (uint16_t)i;
    g_vnds.push_back({set, v.company_id, v.model_id});
    return (uint16_t)(g_vnds.size() - 1);
}

bool vnd_equal(uint16_t idx, const mesh_node_vnd &v)
{
    return idx < g_vnds.size() && g_vnds[idx].model_id == v.model_id &&
           g_vnds[idx].company_id == v.company_id && g_vnds[idx].opcode_set == opcode_set(v);
}

uint16_t comp_index(const mesh_node_elem &el)
{
    uint64_t sig = 0;
    for (int s = 0; s < el.sig_count; s++)
        sig |= 1ull << sig_bit(el.sig_ids[s]);
    for (size_t i = 0; i < g_comps.size(); i++) {
        const Comp &c = g_comps[i];
        if (c.location != el.location || c.sig_set != sig || c.vnd.size() != el.vnd_count)
            continue;
        bool same = true;
        for (int v = 0; same && v < el.vnd_count; v++)
            same = vnd_equal(c.vnd[v], el.vnd[v]);
        if (same)
            return (uint16_t)i;
    }
    Comp c{sig, el.location, {}};
    for (int v = 0; v < el.vnd_count; v++)
        c.vnd.push_back(vnd_index(el.vnd[v]));
    g_comps.push_back(std::move(c));
    return (uint16_t)(g_comps.size() - 1);
}

void dt_expand(const mesh_dt_node &n, mesh_node_rec *rec)
{
    // Opcode lists the caller gave are kept; the record's other fields are rewritten.
    uint8_t *lists[MESH_NODE_ELEM_MAX][MESH_NODE_VND_MAX];
    for (int e = 0; e < MESH_NODE_ELEM_MAX; e++)
        for (int v = 0; v < MESH_NODE_VND_MAX; v++)
            lists[e][v] = rec->elem[e].vnd[v].opcodes;
    memset(rec, 0, sizeof *rec);
    rec->uuid_len = 16;
    memcpy(rec->uuid, n.uuid, 16);
    memcpy(rec->bd_addr, n.bd_addr, 6);
    rec->addr = n.addr;
    rec->netkey_index = n.netkey_index;
    rec->relay_state = n.flags & 1;
    rec->friend_state = n.flags >> 1 & 1;
    rec->company_id = n.company_id;
    rec->product_id = n.product_id;
    rec->version_id = n.version_id;
    int elems = n.flags >> 4;
    rec->elem_count = (uint8_t)(elems > MESH_NODE_ELEM_MAX ? MESH_NODE_ELEM_MAX : elems);
    for (int e = 0; e < rec->elem_count; e++) {
        mesh_node_elem &el = rec->elem[e];
        for (int v = 0; v < MESH_NODE_VND_MAX; v++)
            el.vnd[v].opcodes = lists[e][v];
        if (n.comp[e] >= g_comps.size())
            continue;
        const Comp &c = g_comps[n.comp[e]];
        el.location = c.location;
        for (int bit = 0; bit < kSigOther && el.sig_count < MESH_NODE_SIG_MAX; bit++)
            if (c.sig_set >> bit & 1)
                el.sig_ids[el.sig_count++] = sig_id(bit);
        for (size_t v = 0; v < c.vnd.size() && el.vnd_count < MESH_NODE_VND_MAX; v++) {
            if (c.vnd[v] >= g_vnds.size())
                continue;
            const Vnd &m = g_vnds[c.vnd[v]];
            mesh_node_vnd &out = el.vnd[el.vnd_count++];
            out.model_id = m.model_id;
            out.company_id = m.company_id;
            for (int op = 0; op < MESH_NODE_OPCODE_MAX; op++)
                if (m.opcode_set >> op & 1) {
                    if (out.opcodes)
                        out.opcodes[out.opcode_count] = (uint8_t)op;
                    out.opcode_count++;
                }
        }
    }
}

const mesh_dt_node *dt_find(uint16_t addr)
{
    for (const auto &n : g_nodes)
        if (n.addr == addr)
            return &n;
    return nullptr;
}

bool dt_ready(void)
{
    if (!g_dt_init)
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "device table not initialized!\r\n");
    return g_dt_init;
}

// The first node of the address in an initialised table; a missing one is logged at level.
const mesh_dt_node *dt_lookup(uint16_t addr, uint8_t level)
{
    if (!dt_ready())
        return nullptr;
    const mesh_dt_node *n = dt_find(addr);
    if (!n)
        mesh_gw_debug_printf(level, "device not found!\r\n");
    return n;
}

void dt_clear(void)
{
    g_nodes.clear();
    g_comps.clear();
    g_vnds.clear();
}

mesh_group_rec *group_find(const char *name)
{
    for (auto &g : g_groups)
        if (strncmp(g.name, name, MESH_GROUP_NAME_MAX) == 0)
            return &g;
    return nullptr;
}

void groups_clear(void)
{
    g_groups.clear();
    g_base = MESH_GROUP_ADDR_BASE;
    g_counter = 0;
}

void addr_recalc(void)
{
    uint16_t max = 0;
    for (const auto &g : g_groups)
        if (g.ctrl_addr > max)
            max = g.ctrl_addr;
    uint16_t used = (uint16_t)((uint16_t)(max - MESH_GROUP_ADDR_BASE) / 2 + 1);
    if (max != 0 && used > g_groups.size()) {
        g_base = max + 2u;
        g_counter = 0;
    } else {
        g_counter = (uint32_t)g_groups.size();
    }
}

} // namespace

void mesh_gw_files_dir_set(const char *dir)
{
    Lock l(g_lock);
    g_dir = dir ? dir : "";
    while (g_dir.size() > 1 && g_dir.back() == '/')
        g_dir.pop_back();
}

// ---- node table ----

bool mesh_dt_load(const char *path)
{
    Lock l(g_lock);
    g_dt_path = path;
    std::vector<uint8_t> file;
    int rc = read_file(g_dt_path, file);
    dt_clear();
    g_dt_init = true;
    if (rc == 0)
        return dt_parse(file);
    if (rc < 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "file error!\r\n");
        return false;
    }
    mesh_gw_debug_printf(MESH_GW_LOG_DUMP, "no backup file, create a new one\r\n");
    // A new table file holds its three zero counts, so it loads again as an empty table.
    dt_write();
    return true;
}

int mesh_dt_open(void)
{
    Lock l(g_lock);
    return mesh_dt_load(file_path(".dt").c_str()) ? MESH_ST_OK : MESH_ST_FAIL;
}

bool mesh_dt_node_add(const mesh_node_rec *rec)
{
    Lock l(g_lock);
    if (!dt_ready() || !rec)
        return false;
    if (rec->elem_count > MESH_NODE_ELEM_MAX) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "too many elements: %u\r\n", rec->elem_count);
        return false;
    }
    for (int e = 0; e < rec->elem_count; e++)
        if (rec->elem[e].sig_count > MESH_NODE_SIG_MAX || rec->elem[e].vnd_count > MESH_NODE_VND_MAX) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "too many models in element %d\r\n", e);
            return false;
        }
    mesh_dt_node n = {};
    memcpy(n.uuid, rec->uuid, 16);
    memcpy(n.bd_addr, rec->bd_addr, 6);
    n.netkey_index = (uint8_t)rec->netkey_index;
    n.flags = (uint8_t)((rec->relay_state & 1) | (rec->friend_state & 1) << 1 | (rec->elem_count & 0x0F) << 4);
    n.company_id = rec->company_id;
    n.version_id = rec->version_id;
    n.product_id = rec->product_id;
    n.addr = rec->addr;
    for (int e = 0; e < rec->elem_count; e++)
        n.comp[e] = comp_index(rec->elem[e]);
    g_nodes.push_back(n);
    dt_write();
    return true;
}

bool mesh_dt_node_get(uint16_t addr, mesh_node_rec *rec)
{
    Lock l(g_lock);
    const mesh_dt_node *n = dt_lookup(addr, MESH_GW_LOG_TRACE);
    if (n && rec)
        dt_expand(*n, rec);
    return n != nullptr;
}

int mesh_dt_node_insert(const mesh_node_rec *rec)
{
    Lock l(g_lock);
    if (!rec)
        return MESH_ST_FAIL;
    if (mesh_dt_node_get(rec->addr, nullptr))
        return MESH_ST_EXISTS;
    return mesh_dt_node_add(rec) ? MESH_ST_OK : MESH_ST_FAIL;
}

int mesh_dt_node_lookup(uint16_t addr, mesh_node_rec *rec)
{
    return mesh_dt_node_get(addr, rec) ? MESH_ST_OK : MESH_ST_NOT_FOUND;
}

bool mesh_dt_node_find(uint16_t addr, mesh_dt_node *out)
{
    Lock l(g_lock);
    const mesh_dt_node *n = dt_lookup(addr, MESH_GW_LOG_ERR);
    if (n && out)
        *out = *n;
    return n != nullptr;
}

bool mesh_dt_node_at(uint32_t pos, mesh_node_rec *rec)
{
    Lock l(g_lock);
    if (!dt_ready())
        return false;
    if (pos >= g_nodes.size()) {
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "device not found!\r\n");
        return false;
    }
    if (rec)
        dt_expand(g_nodes[pos], rec);
    return true;
}

uint32_t mesh_dt_node_count(void)
{
    Lock l(g_lock);
    return (uint32_t)g_nodes.size();
}

bool mesh_dt_node_delete(uint16_t addr)
{
    Lock l(g_lock);
    if (!dt_ready())
        return false;
    for (auto it = g_nodes.begin(); it != g_nodes.end(); ++it)
        if (it->addr == addr) {
            g_nodes.erase(it);
            dt_write();
            return true;
        }
    mesh_gw_debug_printf(MESH_GW_LOG_ERR, "cannot find the node to delete\r\n");
    return false;
}

bool mesh_dt_node_flag_set(uint16_t addr, uint8_t bit, uint8_t value)
{
    Lock l(g_lock);
    if (!dt_ready())
        return false;
    for (auto &n : g_nodes)
        if (n.addr == addr) {
            n.flags = (uint8_t)(value ? n.flags | 1u << bit : n.flags & ~(1u << bit));
            return true;
        }
    return false;
}

int mesh_dt_node_remove(uint16_t addr)
{
    return mesh_dt_node_delete(addr) ? MESH_ST_OK : MESH_ST_FAIL;
}

bool mesh_dt_save(void)
{
    Lock l(g_lock);
    return dt_ready() && dt_write();
}

bool mesh_dt_erase(void)
{
    Lock l(g_lock);
    bool was = g_dt_init;
    if (was)
        unlink(g_dt_path.c_str());
    else
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "device table not initialized!\r\n");
    g_heard_on = false;
    g_heard.clear();
    dt_clear();
    g_dt_init = false;
    return was;
}

void mesh_dt_heard_mark(uint16_t addr)
{
    Lock l(g_lock);
    if (!g_heard_on)
        return;
    uint64_t now = uni_time_get_uptime_ms();
    for (auto &h : g_heard)
        if (h.addr == addr) {
            h.at_ms = now;
            return;
        }
    g_heard.push_back({addr, now});
}

bool mesh_dt_heard_check(uint16_t addr)
{
    Lock l(g_lock);
    if (!g_heard_on)
        return false;
    for (const auto &h : g_heard)
        if (h.addr == addr)
            return true;
    return false;
}

void mesh_dt_heard_purge(void)
{
    Lock l(g_lock);
    if (!g_heard_on) {
        g_heard_on = true;
        return;
    }
    uint64_t now = uni_time_get_uptime_ms();
    std::vector<Heard> kept;
    for (const auto &h : g_heard)
        if (now - h.at_ms <= 5000)
            kept.push_back(h);
    g_heard.swap(kept);
}

// ---- network file ----

int mesh_nwk_save(void)
{
    Lock l(g_lock);
    std::vector<uint8_t> b;
    put32(b, g_info.iv_index);
    put16(b, g_info.addr);
    put16(b, g_info.netkey_index);
    b.push_back(g_info.initialised);
    b.insert(b.end(), g_info.reserved, g_info.reserved + 3);
    b.push_back(g_dfu_pending);
    b.insert(b.end(), (const uint8_t *)g_dfu_path, (const uint8_t *)g_dfu_path + sizeof g_dfu_path);
    put32(b, g_dfu_arg);
    for (const auto &g : g_groups) {
        b.insert(b.end(), (const uint8_t *)&g, (const uint8_t *)&g + 46);
        put16(b, g.ctrl_addr);
    }
    if (!replace_file(g_nwk_path, b)) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "cannot open file to backup:%s\r\n", g_nwk_path.c_str());
        return MESH_ST_FAIL;
    }
    return MESH_ST_OK;
}

int mesh_nwk_group_rename(const char *old_name, const char *new_name)
{
    Lock l(g_lock);
    if (!old_name || !new_name)
        return MESH_ST_FAIL;
    if (group_find(new_name))
        return MESH_ST_EXISTS;
    for (auto &g : g_groups)
        if (strncmp(g.name, old_name, sizeof g.name) == 0) {
            size_t len = strlen(new_name);
            g.name_len = (uint8_t)(len > MESH_GROUP_NAME_MAX ? MESH_GROUP_NAME_MAX : len);
            memset(g.name, 0, sizeof g.name);
            memcpy(g.name, new_name, g.name_len);
            return mesh_nwk_save();
        }
    return MESH_ST_NOT_FOUND;
}

int mesh_nwk_group_set(const char *name, uint8_t appkey_index, uint16_t ctrl_addr)
{
    Lock l(g_lock);
    for (auto &g : g_groups)
        if (name && strncmp(g.name, name, sizeof g.name) == 0) {
            g.appkey_index = appkey_index;
            if (ctrl_addr)
                g.ctrl_addr = ctrl_addr;
            return MESH_ST_OK;
        }
    return MESH_ST_NOT_FOUND;
}

void mesh_nwk_group_addr_recalc(void)
{
    Lock l(g_lock);
    addr_recalc();
}

int mesh_nwk_group_add(const char *name, mesh_group_rec *out)
{
    Lock l(g_lock);
    if (!name)
        return MESH_ST_FAIL;
    if (group_find(name))
        return MESH_ST_EXISTS;
    uint32_t addr = g_base + 2 * g_counter;
    if (g_base > MESH_GROUP_ADDR_LAST || addr > MESH_GROUP_ADDR_LAST)
        return MESH_ST_FAIL;
    mesh_group_rec g = {};
    g.appkey_index = 0xFF;
    size_t len = strlen(name);
    g.name_len = (uint8_t)(len > 255 ? 255 : len);
    strncpy(g.name, name, MESH_GROUP_NAME_MAX);
    g.name[MESH_GROUP_NAME_MAX] = 0;
    g.ctrl_addr = (uint16_t)addr;
    try {
        g_groups.push_back(g);
    } catch (const std::bad_alloc &) {
        return MESH_ST_NO_MEM;
    }
    g_counter++;
    if (out)
        *out = g;
    return MESH_ST_OK;
}

int mesh_nwk_group_add_save(const char *name, mesh_group_rec *out)
{
    Lock l(g_lock);
    int rc = mesh_nwk_group_add(name, out);
    if (rc == MESH_ST_OK)
        mesh_nwk_save();
    return rc;
}

int mesh_nwk_load(const char *path)
{
    Lock l(g_lock);
    g_nwk_path = path;
    std::vector<uint8_t> file;
    int rc = read_file(g_nwk_path, file);
    if (rc == 1) {
        mesh_nwk_save();
        return MESH_ST_FAIL;
    }
    if (rc < 0)
        return MESH_ST_FAIL;
    Reader r{file};
    mesh_nwk_info info;
    if (!(r.u32(info.iv_index) && r.u16(info.addr) && r.u16(info.netkey_index) && r.u8(info.initialised) &&
          r.bytes(info.reserved, 3)))
        return MESH_ST_FAIL;
    g_info = info;
    char dfu_path[256];
    uint8_t pending;
    uint32_t arg;
    if (!(r.u8(pending) && r.bytes(dfu_path, sizeof dfu_path) && r.u32(arg)))
        return MESH_ST_FAIL;
    g_dfu_pending = pending;
    memcpy(g_dfu_path, dfu_path, sizeof g_dfu_path);
    g_dfu_path[sizeof g_dfu_path - 1] = 0;
    g_dfu_arg = arg;
    mesh_group_rec rec;
    while (r.bytes(&rec, 46) && r.u16(rec.ctrl_addr)) {
        char name[MESH_GROUP_NAME_MAX + 1];
        memcpy(name, rec.name, MESH_GROUP_NAME_MAX);
        name[MESH_GROUP_NAME_MAX] = 0;
        if (mesh_nwk_group_add(name, nullptr) != MESH_ST_OK)
            return MESH_ST_FAIL;
        mesh_group_rec &g = g_groups.back();
        g.appkey_index = rec.appkey_index;
        g.name_len = rec.name_len;
        memcpy(g.name, rec.name, sizeof g.name);
        g.name[MESH_GROUP_NAME_MAX] = 0;
        g.ctrl_addr = rec.ctrl_addr;
    }
    addr_recalc();
    return MESH_ST_OK;
}

int mesh_nwk_open(void)
{
    Lock l(g_lock);
    return mesh_nwk_load(file_path(".nwk").c_str());
}

bool mesh_nwk_exists(void)
{
    Lock l(g_lock);
    return access(file_path(".nwk").c_str(), F_OK) == 0;
}

int mesh_nwk_reset(void)
{
    Lock l(g_lock);
    std::string nwk = g_nwk_path.empty() ? file_path(".nwk") : g_nwk_path;
    std::string dt = file_path(".dt");
    g_nwk_path = nwk;
    unlink(nwk.c_str());
    groups_clear();
    mesh_nwk_save();
    mesh_dt_erase();
    mesh_nwk_load(nwk.c_str());
    return mesh_dt_load(dt.c_str()) ? MESH_ST_OK : MESH_ST_FAIL;
}

void mesh_nwk_info_read(mesh_nwk_info *out)
{
    Lock l(g_lock);
    *out = g_info;
}

void mesh_nwk_info_write(const mesh_nwk_info *in)
{
    Lock l(g_lock);
    g_info = *in;
}

int mesh_nwk_group_find(const char *name, mesh_group_rec *out)
{
    Lock l(g_lock);
    const mesh_group_rec *g = name ? group_find(name) : nullptr;
    if (!g)
        return MESH_ST_NOT_FOUND;
    if (out)
        *out = *g;
    return MESH_ST_OK;
}

bool mesh_nwk_group_by_addr(uint16_t addr, mesh_group_rec *out)
{
    Lock l(g_lock);
    for (const auto &g : g_groups)
        if (g.ctrl_addr == addr || g.ctrl_addr == (uint16_t)(addr - 1)) {
            if (out)
                *out = g;
            return true;
        }
    return false;
}

int mesh_nwk_group_delete(const char *name)
{
    Lock l(g_lock);
    for (auto it = g_groups.begin(); name && it != g_groups.end(); ++it)
        if (strncmp(it->name, name, MESH_GROUP_NAME_MAX) == 0) {
            g_groups.erase(it);
            mesh_nwk_save();
            return MESH_ST_OK;
        }
    return MESH_ST_FAIL;
}

uint32_t mesh_nwk_group_count(void)
{
    Lock l(g_lock);
    return (uint32_t)g_groups.size();
}

void mesh_nwk_dfu_file_set(const char *path, uint32_t arg)
{
    Lock l(g_lock);
    memset(g_dfu_path, 0, sizeof g_dfu_path);
    if (path)
        strncpy(g_dfu_path, path, sizeof g_dfu_path - 1);
    g_dfu_arg = arg;
}

const char *mesh_nwk_dfu_file_path(void)
{
    return g_dfu_path;
}

uint32_t mesh_nwk_dfu_file_arg(void)
{
    Lock l(g_lock);
    return g_dfu_arg;
}

uint8_t mesh_nwk_dfu_pending_get(void)
{
    Lock l(g_lock);
    return g_dfu_pending;
}

void mesh_nwk_dfu_pending_set(uint8_t flag)
{
    Lock l(g_lock);
    if (flag == g_dfu_pending)
        return;
    g_dfu_pending = flag;
    mesh_nwk_save();
}

// ---- printouts ----

static const char *on_off(uint8_t v)
{
    return v == 0 ? "off" : v == 1 ? "on" : "n/a";
}

void mesh_lib_dump_nodes(void)
{
    Lock l(g_lock);
    if (g_nodes.empty()) {
        mesh_gw_debug_printf(MESH_GW_LOG_INFO, "[sl_bt_mesh_lib_dump]: Device table is empty!\r\n");
        return;
    }
    mesh_gw_debug_printf(MESH_GW_LOG_INFO,
                         "\r\n[Device table] -----------------------------------------------------------:\r\n"
                         "addr\tele\tmodel\tf?\tr?\tuuid\r\n");
    static mesh_node_rec rec;
    for (uint32_t i = 0; i < g_nodes.size(); i++) {
        memset(&rec, 0, sizeof rec);
        if (!mesh_dt_node_at(i, &rec))
            break;
        char uuid[33];
        if (mesh_gw_bytes_to_hex(rec.uuid, uuid, 16, sizeof uuid) != 0) {
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "Failed to get UUID!\r\n");
            break;
        }
        for (int e = 0; e < rec.elem_count; e++) {
            const mesh_node_elem &el = rec.elem[e];
            for (int s = 0; s < el.sig_count; s++) {
                if (s == 0 && e == 0)
                    mesh_gw_debug_printf(MESH_GW_LOG_INFO, "0x%04X\t0x%02X\t0x%04X\t%s\t%s\t%s\r\n", rec.addr, e,
                                         el.sig_ids[s], on_off(rec.friend_state), on_off(rec.relay_state), uuid);
                else if (s == 0)
                    mesh_gw_debug_printf(MESH_GW_LOG_INFO, " \t0x%02X\t0x%04X\t\r\n", e, el.sig_ids[s]);
                else
                    mesh_gw_debug_printf(MESH_GW_LOG_INFO, " \t \t0x%04X\t\r\n", el.sig_ids[s]);
            }
            for (int v = 0; v < el.vnd_count; v++) {
                uint16_t id = el.vnd[v].model_id;
                if (el.sig_count > 0)
                    mesh_gw_debug_printf(MESH_GW_LOG_INFO, " \t \t0x%04x\t\r\n", id);
                else if (v == 0)
                    mesh_gw_debug_printf(MESH_GW_LOG_INFO, "0x%04X\t0x%02X\t0x%04X\t%s\t%s\t%s\r\n", rec.addr, e, id,
                                         on_off(rec.friend_state), on_off(rec.relay_state), uuid);
                else
                    mesh_gw_debug_printf(MESH_GW_LOG_INFO, " \t0x%02X\t0x%04x\t\r\n", e, id);
            }
        }
    }
    mesh_gw_debug_printf(MESH_GW_LOG_INFO,
                         ":-------------------------------------------------------------------------\r\n");
}

void mesh_lib_dump_groups(void)
{
    Lock l(g_lock);
    if (g_groups.empty()) {
        mesh_gw_debug_printf(MESH_GW_LOG_INFO, "[sl_bt_mesh_lib_dump]: Group table is empty!\r\n");
        return;
    }
    mesh_gw_debug_printf(MESH_GW_LOG_INFO,
                         "\r\n[Formed groups] ------------------------------:\r\naddr\tkIdx\ttype\tname\r\n");
    for (const auto &g : g_groups) {
        for (int k = 0; k < 2; k++) {
            uint16_t a = (uint16_t)(g.ctrl_addr + k);
            const char *type = k == 0 ? "ctrl" : "stat";
            if (g.appkey_index == 0xFF)
                mesh_gw_debug_printf(MESH_GW_LOG_INFO, "0x%04X\t%s\t%s\t%s\r\n", a, "n/a", type, g.name);
            else
                mesh_gw_debug_printf(MESH_GW_LOG_INFO, "0x%04X\t[0x%02X]\t%s\t%s\r\n", a, g.appkey_index, type,
                                     g.name);
        }
    }
    mesh_gw_debug_printf(MESH_GW_LOG_INFO, ":----------------------------------------------\r\n");
}

void mesh_gw_nodes_reset(void)
{
    Lock l(g_lock);
    g_dir.clear();
    g_dt_init = false;
    g_dt_path.clear();
    dt_clear();
    g_heard_on = false;
    g_heard.clear();
    g_nwk_path.clear();
    memset(&g_info, 0, sizeof g_info);
    g_dfu_pending = 0;
    memset(g_dfu_path, 0, sizeof g_dfu_path);
    g_dfu_arg = 0;
    groups_clear();
}
