// The pre-handle step of the public API: the hook of slot n, when one is registered, takes the
// call first with the operation's arguments and the handled flag (set to 1).
#pragma once

#include "kora_iot_com_api.h"

// True when the hook took the call; *rt is then its result.
template <class HOOK, class... ARGS> bool iot_pre_handle(int n, int *rt, ARGS... args)
{
    const iot_api_pre_handle_cbs *t = kora_iot_api_pre_handle_get();
    if (!t || !t->slot[n])
        return false;
    int handled = 1;
    int r = ((HOOK)t->slot[n])(args..., &handled);
    if (!handled)
        return false;
    *rt = r;
    return true;
}
