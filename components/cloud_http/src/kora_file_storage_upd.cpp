// The cloud file-storage uploader's cached storage configuration.
#include "kora_file_storage_upd.h"

#include "pal_system.h"

#include <string.h>

namespace {

kora_file_storage_cfg s_cfg;

} // namespace

kora_file_storage_cfg *kora_file_storage_cfg_get(void)
{
    return &s_cfg;
}

void kora_file_storage_cfg_clear(void)
{
    for (char *&f : s_cfg.fields) {
        pal_free(f);
        f = nullptr;
    }
    s_cfg.word = 0;
}
