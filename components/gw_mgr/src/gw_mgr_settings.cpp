// The product's small JSON settings files.
#include "gw_mgr_settings.h"

#include "pal_log.h"
#include "pkl_root.h"

#include <math.h>
#include <stdio.h>

#include <string>

namespace {

// Settings files are a few bytes; a larger one is not ours.
constexpr size_t SETTINGS_FILE_MAX = 4096;

} // namespace

int gw_mgr_settings_read(const char *path, cJSON **root)
{
    if (!path || !root)
        return -2;
    *root = nullptr;
    std::string rooted = pkl_path_s(path);
    FILE *f = fopen(rooted.c_str(), "rb");
    if (!f)
        return -6;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= SETTINGS_FILE_MAX)
        text.append(buf, n);
    fclose(f);
    if (text.size() > SETTINGS_FILE_MAX) {
        PR_ERR("%s too large", path);
        return -9;
    }
    cJSON *j = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(j)) {
        PR_ERR("%s: not a JSON object", path);
        cJSON_Delete(j);
        return -9;
    }
    *root = j;
    return 0;
}

int gw_mgr_settings_uint(const cJSON *root, const char *path, const char *name, double lo, double hi, uint32_t *out)
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!m)
        return 0;
    if (!cJSON_IsNumber(m) || m->valuedouble < lo || m->valuedouble > hi || floor(m->valuedouble) != m->valuedouble) {
        PR_ERR("%s: \"%s\" must be a whole number from %.0f to %.0f", path, name, lo, hi);
        return -9;
    }
    *out = (uint32_t)m->valuedouble;
    return 0;
}
