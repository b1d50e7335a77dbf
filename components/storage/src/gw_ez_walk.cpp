#include "gw_ez_walk.h"

#include <string.h>

#include "pal_log.h"
#include "pal_system.h"

namespace {

const size_t WALK_BUF = 128;

} // namespace

int gw_ez_walk_buf_init(GW_EZ_WALK_BUF_S *w) {
    w->cap = WALK_BUF;
    w->buf = (char *)pal_malloc(w->cap);
    if (!w->buf) {
        PR_ERR("Malloc err.");
        return -3;
    }
    return 0;
}

const char *gw_ez_walk_buf_copy(GW_EZ_WALK_BUF_S *w, const char *text) {
    size_t len = strlen(text);
    if (len >= w->cap) {
        char *bigger = (char *)pal_malloc(len + 1);
        if (!bigger) {
            PR_ERR("Malloc err.");
            return nullptr;
        }
        pal_free(w->buf);
        w->buf = bigger;
        w->cap = len + 1;
    }
    memcpy(w->buf, text, len + 1);
    return w->buf;
}

void gw_ez_walk_buf_free(GW_EZ_WALK_BUF_S *w) {
    pal_free(w->buf);
    w->buf = nullptr;
    w->cap = 0;
}
