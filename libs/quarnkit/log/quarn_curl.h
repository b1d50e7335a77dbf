// libcurl, loaded while a transfer needs it. The device registration is the process's only HTTPS
// POST and runs once: the library and the many it pulls in (its TLS, HTTP/2, SSH, LDAP and
// Kerberos back-ends) are mapped for that step and unmapped after it, not kept resident in an
// idle master.
#pragma once

#include <curl/curl.h>

// The few entry points the panel calls, resolved from the loaded library.
typedef struct quarn_curl_api {
    CURL *(*easy_init)(void);
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    void (*easy_cleanup)(CURL *);
    struct curl_slist *(*slist_append)(struct curl_slist *, const char *);
    void (*slist_free_all)(struct curl_slist *);
} quarn_curl_api;

// Loads libcurl and initialises it; null (with the reason printed) when it can't be had. Each
// successful open is paired with one quarn_curl_close. Callers are serialised by the module.
const quarn_curl_api *quarn_curl_open(void);
// Cleans libcurl up and unloads it.
void quarn_curl_close(void);
