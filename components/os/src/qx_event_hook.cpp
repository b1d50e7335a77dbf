#include "qx_event_hook.h"

#include <string.h>

int qx_event_init_hook(void) { return 0; }

namespace {
bool text_len_in(const char *s, size_t max) {
    if (!s) return false;
    size_t n = strnlen(s, max + 1);
    return n >= 1 && n <= max;
}
} // namespace

bool qx_event_name_valid(const char *name) { return text_len_in(name, 16); }

bool qx_event_desc_valid(const char *desc) { return text_len_in(desc, 32); }
