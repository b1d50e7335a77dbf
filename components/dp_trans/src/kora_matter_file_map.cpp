#include "kora_ez_map.h"
#include "kora_matter_file_map.h"
#include "kora_matter_mutex.h"
#include "matter_json.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

typedef struct {
    MUTEX_HANDLE mutex;
    MATTER_DP_T *record;
} matter_dp_node;

static kora_ez_map *s_file_map;
static MUTEX_HANDLE s_map_mutex;
// The node found last and its key: a gateway's reports come from a few products, so one key is
// looked up again and again. Guarded by the map mutex; forgotten when its node is freed.
static matter_dp_node *s_last_node;
static char s_last_key[64];

static void forget_last(void)
{
    s_last_node = nullptr;
    s_last_key[0] = 0;
}

// The map's value-free operation: runs inside map operations (map mutex, then record mutex).
// It gives back the map's reference; lookups still holding the record keep it alive.
static void file_map_data_free(void *value)
{
    matter_dp_node *n = (matter_dp_node *)value;
    if (n == s_last_node) {
        forget_last();
    }
    if (matter_mutex_lock(n->mutex) != 0) {
        PR_ERR("_file_map_data_free file lock fail");
        return;
    }
    kora_dp_eng_file_node_free(n->record);
    n->record = nullptr;
    if (matter_mutex_unlock(n->mutex) != 0) {
        PR_ERR("_file_map_data_free file unlock fail");
        return;
    }
    matter_mutex_release(n->mutex);
    pal_free(n);
}

int kora_matter_file_map_init(void)
{
    if (s_file_map == nullptr) {
        kora_ez_map_param p = {file_map_data_free, 0};
        int rc = kora_ez_map_create(&p, &s_file_map);
        if (rc != 0) {
            PR_ERR("create matter_dp file map fail.%d", rc);
            return rc;
        }
    }
    if (s_map_mutex == nullptr) {
        int rc = matter_mutex_create(&s_map_mutex);
        if (rc != 0) {
            PR_ERR("matter_mutex_create_init fail");
            s_map_mutex = nullptr;
            kora_ez_map_destroy(s_file_map);
            s_file_map = nullptr;
            return rc;
        }
    }
    return 0;
}

int kora_matter_file_map_deinit(void)
{
    forget_last();
    if (s_file_map != nullptr) {
        kora_ez_map_destroy(s_file_map);
        s_file_map = nullptr;
    }
    if (s_map_mutex != nullptr) {
        matter_mutex_release(s_map_mutex);
        s_map_mutex = nullptr;
    }
    return 0;
}

static int insert_to_file_map(const char *key, matter_dp_node *node)
{
    if (s_file_map == nullptr || s_map_mutex == nullptr) {
        int rc = kora_matter_file_map_init();
        if (rc != 0) {
            PR_ERR("kora_matter_file_map_init.%d", rc);
            return rc;
        }
    }
    if (matter_mutex_lock(s_map_mutex) != 0) {
        PR_ERR("_insert_to_file_map lock fail");
        return -1;
    }
    int rc = kora_ez_map_put(s_file_map, key, node);
    if (rc != 0) {
        PR_ERR("insert matter_dp map fail.%d", rc);
    }
    if (matter_mutex_unlock(s_map_mutex) != 0) {
        PR_ERR("_insert_to_file_map unlock fail");
        return rc != 0 ? rc : -1;
    }
    return rc;
}

int kora_matter_file_map_insert(const cJSON *file, const char *file_key)
{
    if (file == nullptr || file_key == nullptr) {
        PR_ERR("Invalid param.");
        return -2;
    }
    matter_dp_node *node = (matter_dp_node *)pal_calloc(1, sizeof(*node));
    if (node == nullptr) {
        PR_ERR("malloc error");
        return -1;
    }
    int rc = kora_matter_file_to_struct(file, &node->record);
    if (rc != 0) {
        PR_ERR("dp_engine file to struct fail.%d", rc);
        pal_free(node);
        return rc;
    }
    mj_copy_cut(node->record->file_key, sizeof(node->record->file_key), file_key);
    rc = matter_mutex_create(&node->mutex);
    if (rc != 0) {
        PR_ERR("dp_engine matter_trans_file_mutex init fail.%d", rc);
        kora_dp_eng_file_node_free(node->record);
        pal_free(node);
        return rc;
    }
    // The key stored is the record's (cut to 63 characters), so that lookups by it find it.
    rc = insert_to_file_map(node->record->file_key, node);
    if (rc != 0) {
        PR_ERR("dp_engine trans_file insert to file_map fail.%d", rc);
        matter_mutex_release(node->mutex);
        kora_dp_eng_file_node_free(node->record);
        pal_free(node);
        return rc;
    }
    return 0;
}

int kora_matter_file_map_find_by_file_key(const char *file_key, MATTER_DP_T **out)
{
    if (file_key == nullptr || out == nullptr) {
        return -2;
    }
    if (s_file_map == nullptr || s_map_mutex == nullptr) {
        PR_ERR("find matter_dp_node by file_key fail, %s.", file_key);
        return -6;
    }
    if (matter_mutex_lock(s_map_mutex) != 0) {
        PR_ERR("kora_matter_file_map_find_by_file_key map lock fail");
        return -1;
    }
    matter_dp_node *n = s_last_node;
    if (n == nullptr || strcmp(s_last_key, file_key) != 0) {
        void *v = nullptr;
        int rc = kora_ez_map_get(s_file_map, file_key, &v);
        if (rc != 0) {
            matter_mutex_unlock(s_map_mutex);
            PR_ERR("find matter_dp_node by file_key fail, %s.", file_key);
            return rc;
        }
        n = (matter_dp_node *)v;
        size_t len = strlen(file_key);
        if (len < sizeof(s_last_key)) {
            memcpy(s_last_key, file_key, len + 1);
            s_last_node = n;
        }
    }
    // The map mutex stays held until the record's is taken: a removal cannot free it meanwhile.
    if (matter_mutex_lock(n->mutex) != 0) {
        matter_mutex_unlock(s_map_mutex);
        PR_ERR("kora_matter_file_map_find_by_file_key file lock fail");
        return -1;
    }
    MATTER_DP_T *r = n->record;
    __atomic_add_fetch(&r->refs, 1, __ATOMIC_ACQ_REL);
    if (matter_mutex_unlock(n->mutex) != 0) {
        PR_ERR("kora_matter_file_map_find_by_file_key file unlock fail");
        matter_mutex_unlock(s_map_mutex);
        kora_dp_eng_file_node_free(r);
        return -1;
    }
    if (matter_mutex_unlock(s_map_mutex) != 0) {
        PR_ERR("kora_matter_file_map_find_by_file_key map unlock fail");
        kora_dp_eng_file_node_free(r);
        return -1;
    }
    *out = r;
    return 0;
}

int kora_matter_file_map_check_exist(const char *file_key)
{
    if (file_key == nullptr || s_file_map == nullptr || s_map_mutex == nullptr) {
        return 0;
    }
    if (matter_mutex_lock(s_map_mutex) != 0) {
        PR_ERR("kora_matter_file_map_check_exist map lock fail");
        return 0;
    }
    void *v = nullptr;
    int rc = kora_ez_map_get(s_file_map, file_key, &v);
    if (matter_mutex_unlock(s_map_mutex) != 0) {
        PR_ERR("kora_matter_file_map_check_exist map unlock fail");
        return 0;
    }
    return rc == 0 ? 1 : 0;
}

// Runs one operation of the map under the map mutex: its result, or -1 when the map does not
// exist or its mutex fails.
template <typename Op> static int under_map_mutex(Op op)
{
    if (s_file_map == nullptr || s_map_mutex == nullptr) {
        PR_ERR("matter file map not exist.");
        return -1;
    }
    if (matter_mutex_lock(s_map_mutex) != 0) {
        PR_ERR("_insert_to_file_map lock fail");
        return -1;
    }
    int rc = op();
    if (matter_mutex_unlock(s_map_mutex) != 0) {
        PR_ERR("_insert_to_file_map unlock fail");
        return -1;
    }
    return rc;
}

int kora_matter_file_map_remove(const char *file_key)
{
    if (file_key == nullptr) {
        return -2;
    }
    return under_map_mutex([file_key] { return kora_ez_map_remove(s_file_map, file_key); });
}

int kora_matter_file_map_clear(void)
{
    return under_map_mutex([] { return kora_ez_map_clear(s_file_map); });
}
