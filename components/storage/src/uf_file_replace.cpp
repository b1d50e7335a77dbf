// A file replaced whole: written beside its target, synced, renamed over it, its folder synced.
#include "uf_file.h"

#include "pal_log.h"
#include "simplekv_io.h"
#include "uf_path.h"

#include <limits.h>
#include <stdio.h>

int uf_file_replace(const char *path, const uint8_t *data, uint32_t len)
{
    // A null data passes with len 0, which asks for an empty file.
    if (!path || (!data && len))
        return -2;
    UF_PATH(real, path, return -2);
    char tmp[PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp", real);
    if (n < 0 || n >= (int)sizeof tmp)
        return -2;
    PAL_FILE f = kvio_create_private(tmp);
    if (!f) {
        PR_ERR("file create error:%s", path);
        return -1;
    }
    int r = kvio_write_at(f, 0, data, len);
    if (r == 0)
        r = kvio_sync(f);
    // The close runs after a failed write too, and its own failure also keeps the rename from
    // happening.
    if (kvio_close(f) != 0)
        r = -1;
    // Until this rename the target is untouched, so a failure in any earlier step leaves the old
    // content in place.
    if (r == 0)
        r = kvio_rename(tmp, real);
    if (r != 0) {
        PR_ERR("file write error:%s", path);
        kvio_remove(tmp);
        return -1;
    }
    kvio_sync_dir(real);
    return 0;
}
