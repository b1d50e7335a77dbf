// User-defined condition expressions: a recursive-descent parser into levels of OR and AND lists,
// the evaluation over condition states, the release and the dump.
#include "scene_linkage_exep.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

struct exep_parser {
    const char *text;
    const char *p;
    uint32_t cnt;
    int depth;
};

void __items_free(exep_item *item);

void __bkts_free(exep_bkt *bkt)
{
    while (bkt) {
        exep_bkt *next = bkt->next;
        __items_free(bkt->or_list);
        __items_free(bkt->and_list);
        pal_free(bkt);
        bkt = next;
    }
}

void __items_free(exep_item *item)
{
    while (item) {
        exep_item *next = item->next;
        __bkts_free(item->bkt);
        pal_free(item);
        item = next;
    }
}

exep_item *__item_new(int32_t idx)
{
    exep_item *item = (exep_item *)pal_malloc(sizeof(exep_item));
    if (item)
        memset(item, 0, sizeof(*item));
    if (item)
        item->idx = idx;
    return item;
}

exep_bkt *__bkt_new(void)
{
    exep_bkt *bkt = (exep_bkt *)pal_malloc(sizeof(exep_bkt));
    if (bkt)
        memset(bkt, 0, sizeof(*bkt));
    return bkt;
}

void __skip_ws(exep_parser *ps)
{
    while (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\r' || *ps->p == '\n')
        ps->p++;
}

int __parse_level(exep_parser *ps, exep_item **or_list, exep_item **and_list);

// primary := ("c" | "C") digits | "(" level ")"
int __parse_primary(exep_parser *ps, exep_item **out)
{
    __skip_ws(ps);
    if (*ps->p == 'c' || *ps->p == 'C') {
        ps->p++;
        if (*ps->p < '0' || *ps->p > '9') {
            PR_ERR("err string:%s", ps->text);
            return -1;
        }
        uint32_t pos = 0;
        while (*ps->p >= '0' && *ps->p <= '9') {
            if (pos <= ps->cnt)
                pos = pos * 10 + (uint32_t)(*ps->p - '0');
            ps->p++;
        }
        if (pos < 1 || pos > ps->cnt) {
            PR_ERR("exep:%s refers to c%u of %u conditions", ps->text, pos, ps->cnt);
            return -1;
        }
        *out = __item_new((int32_t)pos - 1);
        return *out ? 0 : -3;
    }
    if (*ps->p != '(') {
        PR_ERR("illegally!! exep:%s", ps->text);
        return -1;
    }
    if (++ps->depth > EXEP_MAX_DEPTH) {
        PR_ERR("exep:%s nests more than %d brackets", ps->text, EXEP_MAX_DEPTH);
        return -1;
    }
    ps->p++;
    exep_item *item = __item_new(-1);
    exep_bkt *bkt = __bkt_new();
    if (!item || !bkt) {
        pal_free(item);
        pal_free(bkt);
        PR_ERR("__cr_exep_bkt_init error.exep:%s", ps->text);
        return -3;
    }
    item->bkt = bkt;
    int ret = __parse_level(ps, &bkt->or_list, &bkt->and_list);
    if (ret == 0) {
        __skip_ws(ps);
        if (*ps->p != ')') {
            PR_ERR("err string:%s", ps->text);
            ret = -1;
        } else {
            ps->p++;
        }
    }
    if (ret != 0) {
        __items_free(item);
        return ret;
    }
    ps->depth--;
    *out = item;
    return 0;
}

bool __at_sep(exep_parser *ps, char c)
{
    __skip_ws(ps);
    return ps->p[0] == c && ps->p[1] == c;
}

// chain := primary ("&&" primary)*; the items go to the head of *chain.
int __parse_chain(exep_parser *ps, exep_item **chain, int *n)
{
    *chain = nullptr;
    *n = 0;
    for (;;) {
        exep_item *item = nullptr;
        int ret = __parse_primary(ps, &item);
        if (ret != 0) {
            __items_free(*chain);
            *chain = nullptr;
            return ret;
        }
        item->next = *chain;
        *chain = item;
        (*n)++;
        if (!__at_sep(ps, '&'))
            return 0;
        ps->p += 2;
    }
}

// A level of one bracketed operand is that operand's level: ((c1)) is c1.
void __hoist(exep_item **or_list, exep_item **and_list)
{
    exep_item *only = *or_list;
    while (only && !*and_list && !only->next && only->idx < 0 && only->bkt && !only->bkt->next) {
        exep_bkt *bkt = only->bkt;
        *or_list = bkt->or_list;
        *and_list = bkt->and_list;
        pal_free(bkt);
        pal_free(only);
        only = *or_list;
    }
}

// level := chain ("||" chain)*. One chain of several operands is the level's AND list; otherwise
// every chain is an operand of the OR list, a chain of several operands as a bracketed level.
int __parse_level(exep_parser *ps, exep_item **or_list, exep_item **and_list)
{
    *or_list = nullptr;
    *and_list = nullptr;
    exep_item *chain = nullptr;
    int n = 0;
    int ret = __parse_chain(ps, &chain, &n);
    if (ret != 0)
        return ret;
    if (!__at_sep(ps, '|')) {
        if (n > 1)
            *and_list = chain;
        else
            *or_list = chain;
        __hoist(or_list, and_list);
        return 0;
    }
    for (;;) {
        exep_item *op = chain;
        if (n > 1) {
            op = __item_new(-1);
            exep_bkt *bkt = op ? __bkt_new() : nullptr;
            if (!bkt) {
                pal_free(op);
                __items_free(chain);
                __items_free(*or_list);
                *or_list = nullptr;
                PR_ERR("__cr_exep_or_init error");
                return -3;
            }
            bkt->and_list = chain;
            op->bkt = bkt;
        }
        op->next = *or_list;
        *or_list = op;
        if (!__at_sep(ps, '|'))
            return 0;
        ps->p += 2;
        ret = __parse_chain(ps, &chain, &n);
        if (ret != 0) {
            __items_free(*or_list);
            *or_list = nullptr;
            return ret;
        }
    }
}

bool __item_ready(const exep_cond_view *view, int32_t idx)
{
    return idx >= 0 && (uint32_t)idx < view->cnt && view->states[idx] == EXEP_CS_READY;
}

void __dump_list(const exep_item *item, int level, const char *op)
{
    for (; item; item = item->next) {
        if (item->idx >= 0) {
            if (level == 0)
                PR_DEBUG("Root %s: C%d", op, item->idx + 1);
            else
                PR_DEBUG("level:%d %s: C%d", level, op, item->idx + 1);
            continue;
        }
        for (const exep_bkt *bkt = item->bkt; bkt; bkt = bkt->next) {
            __dump_list(bkt->and_list, level + 1, "&&");
            __dump_list(bkt->or_list, level + 1, "||");
        }
    }
}

} // namespace

int __cond_exep_parse(const char *text, uint32_t cond_cnt, exep **out)
{
    if (!text || !out)
        return -2;
    PR_DEBUG("exep:%s", text);
    exep *tree = (exep *)pal_malloc(sizeof(exep));
    if (!tree) {
        PR_ERR("__cr_exep_init error!!!");
        return -3;
    }
    memset(tree, 0, sizeof(*tree));
    exep_parser ps = {text, text, cond_cnt, 0};
    int ret = __parse_level(&ps, &tree->or_list, &tree->and_list);
    if (ret == 0) {
        __skip_ws(&ps);
        if (*ps.p != '\0') {
            PR_ERR("err string:%s", text);
            ret = -1;
        }
    }
    if (ret != 0) {
        PR_ERR("__cond_brk_link_2_list error:%d", ret);
        scene_linkage_exep_free(tree);
        return ret;
    }
    *out = tree;
    return 0;
}

int __cond_exep_brk_rd_exec(const exep_item *or_list, const exep_item *and_list, const exep_cond_view *view,
                            int changed_idx, int *out)
{
    if (!view || !out || (view->cnt && !view->states))
        return -2;
    int and_val = 1;
    for (const exep_item *item = and_list; item; item = item->next) {
        int val;
        if (item->idx >= 0) {
            val = __item_ready(view, item->idx);
        } else {
            val = item->bkt ? 1 : 0;
            for (const exep_bkt *bkt = item->bkt; bkt && val; bkt = bkt->next) {
                int ret = __cond_exep_brk_rd_exec(bkt->or_list, bkt->and_list, view, changed_idx, &val);
                if (ret != 0) {
                    PR_ERR("__cond_exep_brk_rd_exec error:%d", ret);
                    return ret;
                }
            }
        }
        if (val && view->keep_match && !view->keep_match(view->set, changed_idx)) {
            PR_DEBUG("conditions change from true to false");
            val = 0;
        }
        if (!val) {
            and_val = 0;
            break;
        }
    }
    int or_val = 0;
    for (const exep_item *item = or_list; item && !or_val; item = item->next) {
        if (item->idx >= 0) {
            or_val = __item_ready(view, item->idx);
            continue;
        }
        for (const exep_bkt *bkt = item->bkt; bkt && !or_val; bkt = bkt->next) {
            int ret = __cond_exep_brk_rd_exec(bkt->or_list, bkt->and_list, view, changed_idx, &or_val);
            if (ret != 0) {
                PR_ERR("__cond_exep_brk_rd_exec error:%d", ret);
                return ret;
            }
        }
    }
    *out = ((and_list && and_val) || (or_list && or_val)) ? 1 : 0;
    return 0;
}

void scene_linkage_exep_free(exep *tree)
{
    if (!tree)
        return;
    __items_free(tree->or_list);
    __items_free(tree->and_list);
    pal_free(tree);
}

void scene_linkage_exep_dump(const exep *tree)
{
    if (!tree)
        return;
    __dump_list(tree->and_list, 0, "&&");
    __dump_list(tree->or_list, 0, "||");
}
