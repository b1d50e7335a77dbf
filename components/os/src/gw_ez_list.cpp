// Doubly linked list of element pointers.
#include "gw_ez_list.h"

#include "pal_log.h"
#include "pal_system.h"
#include "qx_list.h"

struct gw_ez_list {
    uint16_t magic;
    GW_EZ_FREE_CB func_free;
    GW_EZ_COMP_CB func_comp;
    QX_LIST_HEAD head;
    uint32_t num;
};

namespace {

struct list_node {
    QX_LIST_HEAD link;
    void *elem;
};

list_node *node_of(QX_LIST_HEAD *l) { return qx_list_entry(l, list_node, link); }

// -2 with a log line for a null or foreign handle.
int check(GW_EZ_LIST_ID list, const char *bad_magic_msg = "list_id is invalid ") {
    if (!list) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (list->magic != GW_EZ_LIST_MAGIC) {
        PR_ERR("%s", bad_magic_msg);
        return -2;
    }
    return 0;
}

list_node *new_node(void *elem) {
    list_node *n = (list_node *)pal_malloc(sizeof(list_node));
    if (!n) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    n->elem = elem;
    return n;
}

void free_node(GW_EZ_LIST_ID list, list_node *n) {
    qx_list_del(&n->link);
    pal_free(n);
    list->num--;
}

int insert(GW_EZ_LIST_ID list, void *elem, bool at_begin) {
    int ret = check(list);
    if (ret) return ret;
    if (!elem) {
        PR_ERR("param is invalid ");
        return -2;
    }
    list_node *n = new_node(elem);
    if (!n) {
        PR_ERR("__add_list_node %d error", -3);
        return -3;
    }
    if (at_begin)
        qx_list_add(&n->link, &list->head);
    else
        qx_list_add_tail(&n->link, &list->head);
    list->num++;
    return 0;
}

int take_end(GW_EZ_LIST_ID list, void **elem, bool begin, bool pop) {
    int ret = check(list);
    if (ret) return ret;
    if (!elem) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (qx_list_empty(&list->head)) return GW_EZ_ERR_NOT_FOUND;
    list_node *n = node_of(begin ? list->head.next : list->head.prev);
    *elem = n->elem;
    if (pop) free_node(list, n);
    return 0;
}

} // namespace

int gw_ez_list_create(const GW_EZ_LIST_PARAM_S *param, GW_EZ_LIST_ID *list) {
    if (!param || !param->func_free || !list) {
        PR_ERR("param is invalid ");
        return -2;
    }
    GW_EZ_LIST_ID l = (GW_EZ_LIST_ID)pal_malloc(sizeof(struct gw_ez_list));
    if (!l) {
        PR_ERR("Malloc [%d] error", (int)sizeof(struct gw_ez_list));
        return -3;
    }
    l->magic = GW_EZ_LIST_MAGIC;
    l->func_free = param->func_free;
    l->func_comp = param->func_comp;
    qx_list_init(&l->head);
    l->num = 0;
    *list = l;
    return 0;
}

int gw_ez_list_insert_begin(GW_EZ_LIST_ID list, void *elem) { return insert(list, elem, true); }

int gw_ez_list_insert_end(GW_EZ_LIST_ID list, void *elem) { return insert(list, elem, false); }

int gw_ez_list_insert_sort(GW_EZ_LIST_ID list, void *elem) {
    int ret = check(list);
    if (ret) return ret;
    if (!elem) {
        PR_ERR("param is invalid ");
        return -2;
    }
    if (!list->func_comp) {
        PR_ERR("list func_comp is invalid ");
        return -2;
    }
    list_node *n = new_node(elem);
    if (!n) {
        PR_ERR("__add_list_node_sort %d error", -3);
        return -3;
    }
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &list->head) {
        if (list->func_comp(elem, node_of(p)->elem)) break;
    }
    qx_list_add_tail(&n->link, p); // before p (or at the tail when p is the head)
    list->num++;
    return 0;
}

int gw_ez_list_pop_begin(GW_EZ_LIST_ID list, void **elem) { return take_end(list, elem, true, true); }
int gw_ez_list_pop_end(GW_EZ_LIST_ID list, void **elem) { return take_end(list, elem, false, true); }
int gw_ez_list_get_begin(GW_EZ_LIST_ID list, void **elem) { return take_end(list, elem, true, false); }
int gw_ez_list_get_end(GW_EZ_LIST_ID list, void **elem) { return take_end(list, elem, false, false); }

int gw_ez_list_find(GW_EZ_LIST_ID list, GW_EZ_MATCH_CB match, void *key, int remove, void **elem) {
    int ret = check(list);
    if (ret) return ret;
    if (!match || !key || !elem) {
        PR_ERR("param is invalid ");
        return -2;
    }
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &list->head) {
        list_node *n = node_of(p);
        if (match(n->elem, key)) {
            *elem = n->elem;
            if (remove) free_node(list, n);
            return 0;
        }
    }
    return GW_EZ_ERR_NOT_FOUND;
}

int gw_ez_list_foreach(GW_EZ_LIST_ID list, GW_EZ_LIST_WALK_CB cb, void *user) {
    int ret = check(list);
    if (ret) return ret;
    if (!cb) {
        PR_ERR("param is invalid ");
        return -2;
    }
    QX_LIST_HEAD *p, *nx;
    qx_list_for_each_safe(p, nx, &list->head) {
        list_node *n = node_of(p);
        int remove = 0;
        ret = cb(user, n->elem, &remove);
        if (remove) free_node(list, n);
        if (ret) return ret;
    }
    return 0;
}

int gw_ez_list_clear(GW_EZ_LIST_ID list) {
    int ret = check(list, "set is invalid ");
    if (ret) return ret;
    QX_LIST_HEAD *p, *nx;
    qx_list_for_each_safe(p, nx, &list->head) {
        list_node *n = node_of(p);
        if (n->elem) list->func_free(n->elem);
        free_node(list, n);
    }
    list->num = 0;
    return 0;
}

int gw_ez_list_get_num(GW_EZ_LIST_ID list, uint32_t *num) {
    if (num) *num = 0;
    int ret = check(list);
    if (ret) return ret;
    if (!num) {
        PR_ERR("param is invalid ");
        return -2;
    }
    *num = list->num;
    return 0;
}

int gw_ez_list_destroy(GW_EZ_LIST_ID list) {
    int ret = check(list, "set is invalid ");
    if (ret) return ret;
    gw_ez_list_clear(list);
    list->magic = 0;
    pal_free(list);
    return 0;
}
