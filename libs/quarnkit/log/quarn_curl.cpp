// libcurl through dlopen: its soname, and the symbols resolved one by one.
#include "quarn_curl.h"

#include "quarn_log.h"

#include <dlfcn.h>
#include <pthread.h>

namespace {

const char *k_soname = "libcurl.so.4";

pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER; // held from open to close
void *s_lib;
quarn_curl_api s_api;
// Kept out of the table because only quarn_curl_close runs it, and only when the open before it
// succeeded.
void (*s_global_cleanup)(void);

// s_lib must be loaded first. The && chain in quarn_curl_open stops at the first name that fails,
// so one missing symbol is printed, not a list.
template <typename F> bool resolve(F *out, const char *name)
{
    *out = reinterpret_cast<F>(dlsym(s_lib, name));
    if (!*out)
        QUARN_DBG(QUARN_RED, "libcurl: no symbol %s", name);
    return *out != nullptr;
}

// The pointers in s_api lead into unmapped memory afterwards, so a table must not be used past
// this call.
void unload(void)
{
    if (s_lib)
        dlclose(s_lib);
    s_lib = nullptr;
    s_global_cleanup = nullptr;
}

} // namespace

const quarn_curl_api *quarn_curl_open(void)
{
    // Stays locked after a successful open, so a second caller waits here until quarn_curl_close.
    // The thread that opened must also close, since a mutex is released by its owner.
    pthread_mutex_lock(&s_mu);
    s_lib = dlopen(k_soname, RTLD_NOW | RTLD_LOCAL);
    if (!s_lib) {
        const char *why = dlerror();
        QUARN_DBG(QUARN_RED, "libcurl: %s", why ? why : "not loaded");
        pthread_mutex_unlock(&s_mu);
        return nullptr;
    }
    CURLcode (*global_init)(long) = nullptr;
    bool ok = resolve(&global_init, "curl_global_init") && resolve(&s_global_cleanup, "curl_global_cleanup") &&
              resolve(&s_api.easy_init, "curl_easy_init") && resolve(&s_api.easy_setopt, "curl_easy_setopt") &&
              resolve(&s_api.easy_perform, "curl_easy_perform") &&
              resolve(&s_api.easy_cleanup, "curl_easy_cleanup") &&
              resolve(&s_api.slist_append, "curl_slist_append") &&
              resolve(&s_api.slist_free_all, "curl_slist_free_all");
    if (ok && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        QUARN_DBG(QUARN_RED, "libcurl: global init failed");
        ok = false;
        s_global_cleanup = nullptr;
    }
    if (!ok) {
        // Global cleanup is not run here, as no global init has succeeded on this path.
        unload();
        pthread_mutex_unlock(&s_mu);
        return nullptr;
    }
    return &s_api;
}

void quarn_curl_close(void)
{
    if (!s_lib)
        return;
    if (s_global_cleanup)
        s_global_cleanup();
    unload();
    pthread_mutex_unlock(&s_mu);
}
