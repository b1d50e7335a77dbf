// Helpers of the Zigbee sub-device replacement.
#include "kora_gw_subdev_ext_api.h"

#include "uf_file.h"

#include <unistd.h>

namespace {

// A node's next pointer: its first word.
inline void **next_of(void *node) { return (void **)node; }

} // namespace

void kora_slist_remove(void **head, void *node)
{
    if (!head || !node)
        return;
    for (void **link = head; *link; link = next_of(*link)) {
        if (*link == node) {
            *link = *next_of(node);
            *next_of(node) = nullptr;
            return;
        }
    }
}

void kora_slist_push_front(void **head, void *node)
{
    if (!head || !node)
        return;
    *next_of(node) = *head;
    *head = node;
}

int kora_file_is_exist(const char *path) { return path && ufaccess(path, F_OK) == 0 ? 1 : 0; }
