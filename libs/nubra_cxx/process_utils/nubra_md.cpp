#include "nubra_md.h"

#include "process_utils.h"
#include "pkl_cmd.h"

#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string.h>
#include <unistd.h>

namespace nubra {
namespace {

struct component_entry {
    MD *component;
    uint64_t status;
};

// Built on first use and never torn down: threads still running while exit() destroys static
// objects may look components up.
struct registry {
    std::mutex lock;
    std::map<std::string, component_entry *> map;
};

registry &reg_of()
{
    static registry *r = new registry;
    return *r;
}

component_entry *find_by_ptr(registry &r, MD *component)
{
    for (auto &kv : r.map)
        if (kv.second->component == component)
            return kv.second;
    return nullptr;
}

component_entry *find_by_name(registry &r, const std::string &name)
{
    auto it = r.map.find(name);
    return it == r.map.end() ? nullptr : it->second;
}

// Sets or clears bits of an entry's status (under the registry lock); 1, or 0 without the entry.
int change_status(component_entry *e, uint64_t bits, bool set)
{
    if (!e)
        return 0;
    if (set)
        e->status |= bits;
    else
        e->status &= ~bits;
    return 1;
}

} // namespace

void MD::reg(MD *component, const std::string &name)
{
    registry &r = reg_of();
    std::string failure;
    {
        std::lock_guard<std::mutex> g(r.lock);
        component_entry *e = nullptr;
        try {
            e = new component_entry{component, 0};
            if (!r.map.emplace(name, e).second)
                delete e; // the first registration of a name stays
        } catch (const std::exception &ex) {
            delete e;
            failure = ex.what();
        }
    }
    if (!failure.empty())
        Process_utils::exit(failure.c_str(), -1);
}

MD *MD::get(const std::string &name)
{
    registry &r = reg_of();
    std::lock_guard<std::mutex> g(r.lock);
    try {
        return r.map.at(name)->component;
    } catch (const std::out_of_range &) {
        return nullptr;
    }
}

MD *MD::wait_get(const std::string &name)
{
    for (;;) {
        MD *c = get(name);
        if (c)
            return c;
        usleep(10 * 1000);
    }
}

uint64_t MD::status_get(const std::string &name)
{
    registry &r = reg_of();
    std::lock_guard<std::mutex> g(r.lock);
    component_entry *e = find_by_name(r, name);
    return e ? e->status : 0;
}

int MD::status_set(const std::string &name, uint64_t bits)
{
    registry &r = reg_of();
    std::lock_guard<std::mutex> g(r.lock);
    return change_status(find_by_name(r, name), bits, true);
}

int MD::status_clear(const std::string &name, uint64_t bits)
{
    registry &r = reg_of();
    std::lock_guard<std::mutex> g(r.lock);
    return change_status(find_by_name(r, name), bits, false);
}

int MD::status_set_by_ptr(MD *component, uint64_t bits)
{
    registry &r = reg_of();
    std::lock_guard<std::mutex> g(r.lock);
    return change_status(find_by_ptr(r, component), bits, true);
}

int MD::status_clear_by_ptr(MD *component, uint64_t bits)
{
    registry &r = reg_of();
    std::lock_guard<std::mutex> g(r.lock);
    return change_status(find_by_ptr(r, component), bits, false);
}

} // namespace nubra

int nubra_popen_read(const char *command, std::string &out)
{
    out.clear();
    if (!command)
        return -1;
    FILE *fp = pkl_popen(command, "r");
    if (!fp)
        return -1;
    char buf[1024 + 1];
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    buf[n] = '\0';
    out.assign(buf, strlen(buf));
    pkl_pclose(fp);
    return 0;
}

int nubra_popen_compare(const char *command, const char *expected, int n)
{
    std::string out;
    if (!expected || nubra_popen_read(command, out) != 0)
        return -1;
    if (n < 0)
        return out == expected ? 0 : 1;
    return strncmp(out.c_str(), expected, (size_t)n) == 0 ? 0 : 1;
}
