// Device registration over HTTPS (libcurl, loaded for the request: quarn_curl.h).
#include "quarn_dev_register.h"

#include "quarn_curl.h"
#include "quarn_log.h"
#include "quarn_log_client.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

namespace {

// The transfer may take at most this long, connecting included (seconds).
const long k_timeout_s = 3;

} // namespace

// Keeps len at cap - 1 or less, so the NUL has a place after each piece. libcurl treats a return
// other than size * count as a write error and ends the transfer.
size_t http_write_append(void *data, size_t size, size_t count, void *buffer)
{
    quarn_http_buf *b = static_cast<quarn_http_buf *>(buffer);
    if (!b || !b->text || b->cap == 0)
        return 0;
    // Rejects a product that would wrap around size_t; the count != 0 test also keeps the division
    // valid.
    if (count != 0 && size > (size_t)-1 / count)
        return 0;
    size_t n = size * count;
    // With cap 1024 and len 1000 the room is 23: a piece of 40 bytes has 23 copied and 0 returned,
    // while one of 20 is taken whole.
    size_t room = b->cap - 1 - b->len;
    size_t take = n < room ? n : room;
    memcpy(b->text + b->len, data, take);
    b->len += take;
    b->text[b->len] = '\0';
    // An answer that does not fit is cut here and the transfer ended.
    return take == n ? n : 0;
}

// The port is written only when it differs from QUARN_REGISTER_PORT. A URL longer than cap is cut
// by snprintf.
void quarn_register_url(char *out, size_t cap)
{
    quarn_client_settings cfg;
    quarn_client_settings_get(&cfg);
    if (cfg.reg_port == QUARN_REGISTER_PORT)
        snprintf(out, cap, "https://%s" QUARN_REGISTER_PATH, cfg.reg_host);
    else
        snprintf(out, cap, "https://%s:%d" QUARN_REGISTER_PATH, cfg.reg_host, cfg.reg_port);
}

// The return value tells only whether a handle was made. A failed transfer also gives 1 with its
// curl code printed, so the caller judges by the text in response.
int quarn_http_post_json(const char *url, const char *body, char *response, size_t response_cap,
                         const char *ca_file)
{
    if (response && response_cap)
        memset(response, 0, response_cap);
    // From here each return must go through quarn_curl_close, or the module's lock stays held and
    // the next open blocks.
    const quarn_curl_api *c = quarn_curl_open();
    if (!c)
        return 2;
    CURL *curl = c->easy_init();
    if (!curl) {
        quarn_curl_close();
        return 2;
    }

    quarn_client_settings cfg;
    quarn_client_settings_get(&cfg);
    char app_id[96], auth[96];
    snprintf(app_id, sizeof(app_id), "X-Gizwits-Application-Id: %s", cfg.app_id);
    snprintf(auth, sizeof(auth), "Authorization: %s", cfg.auth_token);
    OPENSSL_cleanse(&cfg, sizeof(cfg));
    struct curl_slist *headers = nullptr;
    headers = c->slist_append(headers, "Content-Type:application/json");
    headers = c->slist_append(headers, "Accept:application/json");
    headers = c->slist_append(headers, app_id);
    headers = c->slist_append(headers, auth);
    // curl_slist_append duplicates its string, so the stack copies can be wiped before the request
    // is sent.
    OPENSSL_cleanse(app_id, sizeof(app_id));
    OPENSSL_cleanse(auth, sizeof(auth));

    quarn_http_buf target = {response, response_cap, 0};
    c->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    c->easy_setopt(curl, CURLOPT_URL, url);
    c->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    c->easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer for CURLOPT_POSTFIELDS, so body must stay alive until
    // easy_perform returns.
    c->easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
    c->easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
    c->easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_write_append);
    c->easy_setopt(curl, CURLOPT_WRITEDATA, &target);
    // Keeps libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    c->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    c->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, k_timeout_s);
    c->easy_setopt(curl, CURLOPT_TIMEOUT, k_timeout_s);
    // Chain and host name are always verified; a CA file only replaces the trusted store.
    c->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    c->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file && *ca_file)
        c->easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    c->easy_setopt(curl, CURLOPT_VERBOSE, 0L);

    CURLcode res = c->easy_perform(curl);
    printf("res = %d\n", (int)res);
    fflush(stdout);
    // The handle refers to the list during the transfer, so it is freed only after easy_perform.
    // The library is closed last, because both frees run code inside it.
    c->slist_free_all(headers); // the list's copies of the credentials go with it
    c->easy_cleanup(curl);
    quarn_curl_close();
    return 1;
}

// Sends {"version":"0.1","data":{"mac":...,"pk":...}} and reads the answer back from the response
// text.
int quarn_dev_register(void)
{
    quarn_client_settings cfg;
    quarn_client_settings_get(&cfg);
    char mac[18];
    quarn_client_mac(mac);

    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "version", "0.1");
    cJSON *data = cJSON_AddObjectToObject(root, "data");
    cJSON_AddStringToObject(data, "mac", mac);
    cJSON_AddStringToObject(data, "pk", cfg.product_key);
    char *body = cJSON_PrintUnformatted(root);

    // The 64 extra bytes hold the scheme, a port, the path and the NUL around the host name.
    char url[sizeof(cfg.reg_host) + 64];
    quarn_register_url(url, sizeof(url));
    char response[QUARN_REGISTER_RESPONSE_SIZE];
    // Needed for the case where no body could be printed: the post is then skipped and the parser
    // sees an empty text, which ends in the parse failure branch.
    memset(response, 0, sizeof(response));
    if (body)
        quarn_http_post_json(url, body, response, sizeof(response), cfg.ca_file);
    if (body) {
        OPENSSL_cleanse(body, strlen(body));
        cJSON_free(body);
    }
    cJSON_Delete(root);
    OPENSSL_cleanse(&cfg, sizeof(cfg));

    QUARN_DBG(QUARN_BLUE, "Response: [%s]", response);
    cJSON *answer = cJSON_Parse(response);
    if (!answer) {
        QUARN_DBG(QUARN_BLUE, "Failed to parse JSON response.");
        return 1;
    }
    cJSON *code = cJSON_GetObjectItemCaseSensitive(answer, "code");
    // The code must be the JSON string "200"; the number 200 fails this test as well.
    if (!cJSON_IsString(code) || strcmp(code->valuestring, "200") != 0) {
        QUARN_DBG(QUARN_RED, "Code is not 200 or code not found.");
        cJSON_Delete(answer);
        return 1;
    }
    cJSON *did = cJSON_GetObjectItemCaseSensitive(answer, "data");
    if (cJSON_IsString(did))
        QUARN_DBG(QUARN_BLUE, "did is [%s]", did->valuestring);
    else
        QUARN_DBG(QUARN_BLUE, "did not found or is not a string.");
    cJSON_Delete(answer);
    return 1;
}
