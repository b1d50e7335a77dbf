// JSON-RPC codec of the LAN RPC bodies.
#include "json_rpc.h"

#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <string.h>

namespace {

// id -1: no "id" member.
int create_base(jrpc_msg *msg, int id, int kind)
{
    msg->root = cJSON_CreateObject();
    msg->buf = nullptr;
    msg->kind = kind;
    if (msg->root == nullptr || cJSON_AddStringToObject(msg->root, "json_rpc", "2.0") == nullptr ||
        (id != -1 && cJSON_AddNumberToObject(msg->root, "id", id) == nullptr)) {
        PR_ERR("json rpc create object failed");
        cJSON_Delete(msg->root);
        msg->root = nullptr;
        return -7;
    }
    return 0;
}

// The "params" object of a request or the "result" object of a response; created when asked.
cJSON *member_object(const jrpc_msg *msg, int which, bool create)
{
    if (msg == nullptr || msg->root == nullptr) {
        return nullptr;
    }
    const char *key;
    if (which == JRPC_PARAMS && msg->kind == JRPC_KIND_REQUEST) {
        key = "params";
    } else if (which == JRPC_RESULT && msg->kind == JRPC_KIND_RESPONSE) {
        key = "result";
    } else {
        return nullptr;
    }
    cJSON *obj = cJSON_GetObjectItemCaseSensitive(msg->root, key);
    if (obj == nullptr && create) {
        obj = cJSON_AddObjectToObject(msg->root, key);
    }
    return cJSON_IsObject(obj) ? obj : nullptr;
}

cJSON *read_object(const jrpc_msg *msg, int which)
{
    cJSON *obj = member_object(msg, which, false);
    if (obj == nullptr) {
        PR_ERR("jrpc read %s node failed", which == JRPC_RESULT ? "result" : "params");
    }
    return obj;
}

bool has(const cJSON *root, const char *key) { return cJSON_GetObjectItemCaseSensitive(root, key) != nullptr; }

int refuse(jrpc_msg *msg, const char *line)
{
    if (line != nullptr) {
        PR_ERR("%s", line);
    }
    cJSON_Delete(msg->root);
    msg->root = nullptr;
    return JRPC_INVALID_REQUEST;
}

int classify(jrpc_msg *msg)
{
    cJSON *root = msg->root;
    if (!cJSON_IsObject(root)) {
        return refuse(msg, "jrpc cannot find");
    }
    cJSON *ver = cJSON_GetObjectItemCaseSensitive(root, "json_rpc");
    if (ver == nullptr) {
        return refuse(msg, "jrpc cannot find");
    }
    if (!cJSON_IsString(ver) || strcmp(ver->valuestring, "2.0") != 0) {
        return refuse(msg, "jrpc version is not 2.0");
    }
    bool id = has(root, "id");
    bool method = has(root, "method");
    bool params = has(root, "params");
    bool result = has(root, "result");
    cJSON *err = cJSON_GetObjectItemCaseSensitive(root, "error");
    if (err != nullptr) {
        if (!id || method || params || result) {
            return refuse(msg, "jrpc error response parse failed");
        }
        if (!has(err, "code") || !has(err, "message")) {
            return refuse(msg, "jrpc error response miss err_code or err_msg");
        }
        msg->kind = JRPC_KIND_ERROR;
    } else if (result) {
        if (!id || method || params) {
            return refuse(msg, "jrpc response parse failed");
        }
        msg->kind = JRPC_KIND_RESPONSE;
    } else if (id) {
        if (!method) {
            return refuse(msg, "jrpc request parse failed");
        }
        msg->kind = JRPC_KIND_REQUEST;
    } else if (method) {
        msg->kind = JRPC_KIND_NOTIFY;
    } else {
        return refuse(msg, nullptr);
    }
    return 0;
}

} // namespace

int jrpc_create_request(jrpc_msg *msg, const char *method, int id)
{
    if (msg == nullptr || method == nullptr) {
        return -7;
    }
    int ret = create_base(msg, id, JRPC_KIND_REQUEST);
    if (ret != 0) {
        return ret;
    }
    if (cJSON_AddStringToObject(msg->root, "method", method) == nullptr) {
        PR_ERR("json rpc create object failed");
        jrpc_free(msg);
        return -7;
    }
    return 0;
}

int jrpc_create_response(jrpc_msg *msg, int id)
{
    if (msg == nullptr) {
        return -7;
    }
    int ret = create_base(msg, id, JRPC_KIND_RESPONSE);
    if (ret != 0) {
        return ret;
    }
    if (cJSON_AddObjectToObject(msg->root, "result") == nullptr) {
        PR_ERR("json rpc create object failed");
        jrpc_free(msg);
        return -7;
    }
    return 0;
}

int jrpc_create_error(jrpc_msg *msg, int id, int code, const char *message)
{
    if (msg == nullptr || message == nullptr) {
        return -7;
    }
    int ret = create_base(msg, id, JRPC_KIND_ERROR);
    if (ret != 0) {
        return ret;
    }
    const char *fail = nullptr;
    cJSON *err = cJSON_AddObjectToObject(msg->root, "error");
    if (err == nullptr) {
        fail = "create error object failed";
    } else if (cJSON_AddNumberToObject(err, "code", code) == nullptr) {
        fail = "create error code failed";
    } else if (cJSON_AddStringToObject(err, "message", message) == nullptr) {
        fail = "create error message failed";
    }
    if (fail != nullptr) {
        PR_ERR("%s", fail);
        jrpc_free(msg);
        return -7;
    }
    return 0;
}

int jrpc_create_notify(jrpc_msg *msg, const char *method)
{
    if (msg == nullptr || method == nullptr) {
        return -7;
    }
    int ret = create_base(msg, -1, JRPC_KIND_NOTIFY);
    if (ret != 0) {
        return ret;
    }
    if (cJSON_AddStringToObject(msg->root, "method", method) == nullptr) {
        PR_ERR("create method  failed");
        jrpc_free(msg);
        return -7;
    }
    return 0;
}

int jrpc_create_parse_error(jrpc_msg *msg) { return jrpc_create_error(msg, 1, JRPC_PARSE_ERROR, "Parse error"); }

int jrpc_create_invalid_request(jrpc_msg *msg)
{
    return jrpc_create_error(msg, 1, JRPC_INVALID_REQUEST, "Invalid Request");
}

int jrpc_create_method_not_found(jrpc_msg *msg)
{
    return jrpc_create_error(msg, 1, JRPC_METHOD_NOT_FOUND, "Method not found");
}

int jrpc_write_int(jrpc_msg *msg, int which, const char *name, int value)
{
    cJSON *obj = name ? member_object(msg, which, true) : nullptr;
    if (obj == nullptr) {
        PR_ERR("jrpc add params failed");
        return -7;
    }
    if (cJSON_AddNumberToObject(obj, name, value) == nullptr) {
        PR_ERR("jrpc write int failed");
        return -7;
    }
    return 0;
}

int jrpc_write_string(jrpc_msg *msg, int which, const char *name, const char *text)
{
    cJSON *obj = (name && text) ? member_object(msg, which, true) : nullptr;
    if (obj == nullptr) {
        PR_ERR("jrpc add params failed");
        return -7;
    }
    if (cJSON_AddStringToObject(obj, name, text) == nullptr) {
        PR_ERR("jrpc write string failed");
        return -7;
    }
    return 0;
}

int jrpc_write_binary(jrpc_msg *msg, int which, const char *name, const uint8_t *bytes, uint16_t len)
{
    if (name == nullptr || (bytes == nullptr && len > 0)) {
        return -1;
    }
    size_t room = (size_t)(len / 3) * 4 + (len % 3 ? 4 : 0) + 1;
    char *text = (char *)pal_malloc(room);
    if (text == nullptr) {
        return -3;
    }
    size_t olen = 0;
    int ret = -1;
    if (mbedtls_base64_encode((unsigned char *)text, room, &olen, bytes, len) == 0) {
        cJSON *obj = member_object(msg, which, true);
        if (obj != nullptr && cJSON_AddStringToObject(obj, name, text) != nullptr) {
            ret = 0;
        } else {
            PR_ERR("jrpc write string failed");
        }
    }
    pal_free(text);
    return ret;
}

char *jrpc_print(const jrpc_msg *msg)
{
    if (msg == nullptr || msg->root == nullptr) {
        return nullptr;
    }
    return cJSON_PrintUnformatted(msg->root);
}

void jrpc_free(jrpc_msg *msg)
{
    if (msg == nullptr) {
        return;
    }
    cJSON_Delete(msg->root);
    msg->root = nullptr;
    while (msg->buf != nullptr) {
        uint8_t *prev;
        memcpy(&prev, msg->buf, sizeof(void *));
        pal_free(msg->buf);
        msg->buf = prev;
    }
}

int jrpc_parse(jrpc_msg *msg, const char *text)
{
    if (msg == nullptr) {
        return JRPC_PARSE_ERROR;
    }
    msg->kind = JRPC_KIND_UNKNOWN;
    msg->buf = nullptr;
    msg->root = text ? cJSON_Parse(text) : nullptr;
    if (msg->root == nullptr) {
        return JRPC_PARSE_ERROR;
    }
    return classify(msg);
}

int jrpc_read_method(const jrpc_msg *msg, const char **method)
{
    if (msg == nullptr || method == nullptr || (msg->kind != JRPC_KIND_REQUEST && msg->kind != JRPC_KIND_NOTIFY)) {
        return -2;
    }
    cJSON *m = cJSON_GetObjectItemCaseSensitive(msg->root, "method");
    if (!cJSON_IsString(m)) {
        return -9;
    }
    *method = m->valuestring;
    return 0;
}

int jrpc_read_error(const jrpc_msg *msg, int *code, const char **message)
{
    if (msg == nullptr || code == nullptr || msg->kind != JRPC_KIND_ERROR) {
        return -2;
    }
    cJSON *err = cJSON_GetObjectItemCaseSensitive(msg->root, "error");
    cJSON *c = cJSON_GetObjectItemCaseSensitive(err, "code");
    cJSON *m = cJSON_GetObjectItemCaseSensitive(err, "message");
    if (!cJSON_IsNumber(c) || !cJSON_IsString(m)) {
        return -9;
    }
    *code = c->valueint;
    if (message != nullptr) {
        *message = m->valuestring;
    }
    return 0;
}

int jrpc_read_int(const jrpc_msg *msg, int which, const char *name, int *value)
{
    cJSON *obj = read_object(msg, which);
    cJSON *v = (obj && name) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
    if (!cJSON_IsNumber(v) || value == nullptr) {
        return -9;
    }
    *value = v->valueint;
    return 0;
}

int jrpc_read_string(const jrpc_msg *msg, int which, const char *name, const char **text)
{
    cJSON *obj = read_object(msg, which);
    cJSON *v = (obj && name) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
    if (!cJSON_IsString(v) || text == nullptr) {
        return -9;
    }
    *text = v->valuestring;
    return 0;
}

int jrpc_read_binary(jrpc_msg *msg, int which, const char *name, const uint8_t **bytes, uint16_t *len)
{
    const char *text = nullptr;
    int ret = jrpc_read_string(msg, which, name, &text);
    if (ret != 0 || bytes == nullptr || len == nullptr) {
        return -9;
    }
    size_t n = strlen(text);
    if (n < 2) {
        return -1;
    }
    size_t expect = (n / 4) * 3 - (text[n - 1] == '=') - (text[n - 2] == '=');
    if (expect > UINT16_MAX) {
        return -1;
    }
    // Each decoded buffer is chained in front of the earlier ones: all live until jrpc_free.
    uint8_t *block = (uint8_t *)pal_malloc(sizeof(void *) + expect + 1);
    if (block == nullptr) {
        return -3;
    }
    uint8_t *out = block + sizeof(void *);
    size_t olen = 0;
    if (mbedtls_base64_decode(out, expect + 1, &olen, (const unsigned char *)text, n) != 0 || olen != expect) {
        PR_ERR("kora_base64_decode failed ????");
        pal_free(block);
        return -1;
    }
    out[olen] = 0;
    memcpy(block, &msg->buf, sizeof(void *));
    msg->buf = block;
    *bytes = out;
    *len = (uint16_t)olen;
    return 0;
}
