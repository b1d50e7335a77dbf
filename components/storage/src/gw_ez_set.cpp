// Set of texts, newest first, with a delimited text form and the difference of two sets.
#include "gw_ez_set.h"
#include "gw_ez_walk.h"

#include <string.h>

#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

namespace {

struct set_node {
    set_node *next;
    set_node **pprev;
    char text[];
};

} // namespace

struct gw_ez_set {
    uint16_t magic;
    set_node *first;
    uint32_t num;
};

namespace {

int check(GW_EZ_SET_ID set) {
    if (!set) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (set->magic != GW_EZ_SET_MAGIC) {
        PR_ERR("set is invalid ");
        return -2;
    }
    return 0;
}

int bad_param() {
    PR_ERR("param is invalid ");
    return -2;
}

set_node *find(GW_EZ_SET_ID set, const char *text) {
    for (set_node *n = set->first; n; n = n->next)
        if (strcmp(n->text, text) == 0) return n;
    return nullptr;
}

void unlink_node(GW_EZ_SET_ID set, set_node *n) {
    *n->pprev = n->next;
    if (n->next) n->next->pprev = n->pprev;
    set->num--;
    pal_free(n);
}

int add_node(GW_EZ_SET_ID set, const char *text, size_t len) {
    set_node *n = (set_node *)pal_malloc(sizeof(set_node) + len + 1);
    if (!n) {
        PR_ERR("Malloc %d error", (int)(sizeof(set_node) + len + 1));
        PR_ERR("__add_set_node %d error", -3);
        return -3;
    }
    memcpy(n->text, text, len);
    n->text[len] = '\0';
    n->next = set->first;
    if (n->next) n->next->pprev = &n->next;
    set->first = n;
    n->pprev = &set->first;
    set->num++;
    return 0;
}

void clear(GW_EZ_SET_ID set) {
    while (set->first) unlink_node(set, set->first);
    set->num = 0;
}

int put_cb(void *user, const char *text) { return gw_ez_set_put((GW_EZ_SET_ID)user, text); }

} // namespace

int gw_ez_set_create(GW_EZ_SET_ID *set) {
    if (!set) return bad_param();
    GW_EZ_SET_ID s = (GW_EZ_SET_ID)pal_malloc(sizeof(struct gw_ez_set));
    if (!s) {
        PR_ERR("Malloc [%d] error", (int)sizeof(struct gw_ez_set));
        return -3;
    }
    s->magic = GW_EZ_SET_MAGIC;
    s->first = nullptr;
    s->num = 0;
    *set = s;
    return 0;
}

int gw_ez_set_put(GW_EZ_SET_ID set, const char *text) {
    int ret = check(set);
    if (ret) return ret;
    if (!text) return bad_param();
    if (find(set, text)) return 0;
    return add_node(set, text, strlen(text));
}

int gw_ez_set_find(GW_EZ_SET_ID set, const char *text) {
    int ret = check(set);
    if (ret) return ret;
    if (!text) return bad_param();
    return find(set, text) ? 0 : GW_EZ_ERR_NOT_FOUND;
}

int gw_ez_set_remove(GW_EZ_SET_ID set, const char *text) {
    int ret = check(set);
    if (ret) return ret;
    if (!text) return bad_param();
    set_node *n = find(set, text);
    if (n) unlink_node(set, n);
    return 0;
}

int gw_ez_set_clear(GW_EZ_SET_ID set) {
    int ret = check(set);
    if (ret) return ret;
    clear(set);
    return 0;
}

int gw_ez_set_foreach(GW_EZ_SET_ID set, GW_EZ_SET_WALK_CB cb, void *user) {
    int ret = check(set);
    if (ret) return ret;
    if (!cb) return bad_param();
    GW_EZ_WALK_BUF_S walk;
    ret = gw_ez_walk_buf_init(&walk);
    if (ret) return ret;
    for (set_node *n = set->first, *next; n; n = next) {
        next = n->next;
        const char *text = gw_ez_walk_buf_copy(&walk, n->text);
        if (!text) {
            ret = -3;
            break;
        }
        ret = cb(user, text);
        if (ret) break;
    }
    gw_ez_walk_buf_free(&walk);
    return ret;
}

int gw_ez_set_copy(GW_EZ_SET_ID set, GW_EZ_SET_ID *copy) {
    int ret = check(set);
    if (ret) return ret;
    if (!copy) return bad_param();
    ret = gw_ez_set_create(copy);
    if (ret != 0) {
        PR_ERR("gw_ez_set_create %d", ret);
        return ret;
    }
    return gw_ez_set_foreach(set, put_cb, *copy);
}

int gw_ez_set_union(GW_EZ_SET_ID src, GW_EZ_SET_ID dst) {
    if (!src || !dst) return bad_param();
    if (src->magic != GW_EZ_SET_MAGIC || dst->magic != GW_EZ_SET_MAGIC) {
        PR_ERR("set is invalid ");
        return -2;
    }
    return gw_ez_set_foreach(src, put_cb, dst);
}

int gw_ez_set_get_num(GW_EZ_SET_ID set, uint32_t *num) {
    int ret = check(set);
    if (ret) return ret;
    if (!num) return bad_param();
    *num = set->num;
    return 0;
}

int gw_ez_set_get_begin(GW_EZ_SET_ID set, char **text) {
    int ret = check(set);
    if (ret) return ret;
    if (!text) return bad_param();
    if (!set->first) return GW_EZ_ERR_NOT_FOUND;
    *text = mm_strdup(set->first->text);
    return *text ? 0 : -3;
}

int gw_ez_set_save(GW_EZ_SET_ID set, char sep, char **text) {
    int ret = check(set);
    if (ret) return ret;
    if (!text) return bad_param();
    if (!set->first) {
        *text = (char *)pal_calloc(1, 4);
        if (!*text) PR_ERR("Malloc err.");
        return 0;
    }
    size_t size = 16;
    for (set_node *n = set->first; n; n = n->next) size += strlen(n->text) + 1;
    char *buf = (char *)pal_malloc(size);
    if (!buf) {
        PR_ERR("Malloc [%d] error", (int)size);
        return -3;
    }
    size_t at = 0;
    for (set_node *n = set->first; n; n = n->next) {
        size_t len = strlen(n->text);
        memcpy(buf + at, n->text, len);
        at += len;
        buf[at++] = sep;
    }
    buf[at - 1] = '\0';
    *text = buf;
    return 0;
}

int gw_ez_set_load(GW_EZ_SET_ID set, char sep, const char *text) {
    int ret = check(set);
    if (ret) return ret;
    if (!text) return bad_param();
    if (*text == '\0') {
        set->num = set->first ? set->num : 0;
        return 0;
    }
    char *copy = mm_strdup(text);
    if (!copy) {
        PR_ERR("Malloc error");
        return -3;
    }
    // Pieces between separators, in order; an empty piece between two separators counts, a
    // separator at the very end adds nothing.
    char *piece = copy;
    for (char *p = copy;; p++) {
        if (*p == sep || *p == '\0') {
            bool end = *p == '\0';
            if (end && piece == p && p != copy) break;
            ret = add_node(set, piece, (size_t)(p - piece));
            if (ret != 0 || end) break;
            piece = p + 1;
        }
    }
    pal_free(copy);
    return ret;
}

int gw_ez_set_diff(GW_EZ_SET_ID new_set, GW_EZ_SET_ID old_set, GW_EZ_SET_ID *added, GW_EZ_SET_ID *deleted) {
    if (!added || !deleted) return bad_param();
    if ((new_set && check(new_set)) || (old_set && check(old_set))) return -2;
    uint32_t n_new = new_set ? new_set->num : 0;
    uint32_t n_old = old_set ? old_set->num : 0;
    uint32_t n_add = 0, n_del = 0;
    int ret = 0;
    if (new_set && old_set) {
        GW_EZ_SET_ID del = nullptr, add = nullptr;
        ret = gw_ez_set_copy(old_set, &del);
        if (ret == 0) ret = gw_ez_set_create(&add);
        for (set_node *n = new_set->first; ret == 0 && n; n = n->next) {
            set_node *in_old = find(del, n->text);
            if (in_old)
                unlink_node(del, in_old);
            else
                ret = gw_ez_set_put(add, n->text);
        }
        if (ret != 0) {
            if (del) gw_ez_set_destroy(del);
            if (add) gw_ez_set_destroy(add);
            return ret;
        }
        *added = add;
        *deleted = del;
        n_add = add->num;
        n_del = del->num;
        PR_DEBUG("merge set new %u old %u add %u del %u", n_new, n_old, n_add, n_del);
        return 0;
    }
    if (old_set) {
        ret = gw_ez_set_copy(old_set, deleted);
        if (ret == 0) n_del = (*deleted)->num;
    } else if (new_set) {
        ret = gw_ez_set_copy(new_set, added);
        if (ret == 0) n_add = (*added)->num;
    }
    if (ret != 0) return ret;
    PR_DEBUG("merge list new %u old %u add %u del %u", n_new, n_old, n_add, n_del);
    return 0;
}

int gw_ez_set_destroy(GW_EZ_SET_ID set) {
    int ret = check(set);
    if (ret) return ret;
    clear(set);
    set->magic = 0;
    pal_free(set);
    return 0;
}
