// The publish/subscribe texts and this gateway's own id.
#include "lan_pub_sub_mq.h"

#include "lan_cluster_master_core.h"
#include "lan_dev_module_base.h"
#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

namespace {

// A JSON string literal of text (with its quotes), from pal_malloc.
char *quoted(const char *text)
{
    // cJSON does the escaping, so a"b becomes "a\"b" with its outer quotes. The result is copied
    // because cJSON's own buffer goes back through cJSON_free, while callers use pal_free.
    cJSON *s = cJSON_CreateString(text);
    char *p = s ? cJSON_PrintUnformatted(s) : nullptr;
    cJSON_Delete(s);
    if (!p)
        return nullptr;
    size_t n = strlen(p) + 1;
    char *out = (char *)pal_malloc(n);
    if (out)
        memcpy(out, p, n);
    cJSON_free(p);
    return out;
}

// snprintf returns the length without the terminator, so n equal to size already means a cut text:
// with size 64, 63 fits and 64 does not.
int text_fits(int n, uint32_t size)
{
    return n >= 0 && (uint32_t)n < size;
}

// The content member: a JSON object, re-printed from its parsed tree.
int read_content(cJSON *root, char **content)
{
    // Gives -9 for a missing or non-object content and -3 when memory runs out. On success the
    // caller owns the copy.
    cJSON *c = cJSON_GetObjectItem(root, "content");
    if (!cJSON_IsObject(c))
        return -9;
    char *p = cJSON_PrintUnformatted(c);
    if (!p)
        return -3;
    size_t n = strlen(p) + 1;
    *content = (char *)pal_malloc(n);
    if (*content)
        memcpy(*content, p, n);
    cJSON_free(p);
    return *content ? 0 : -3;
}

// The returned topic points into root and ends with it.
const char *read_topic(cJSON *root)
{
    cJSON *t = cJSON_GetObjectItem(root, "topic");
    return cJSON_IsString(t) && lan_pub_sub_topic_is_valid(t->valuestring) ? t->valuestring : nullptr;
}

} // namespace

// Accepts 1 to LAN_PUB_SUB_TOPIC_MAX printable ASCII characters. Quotes and backslashes are
// refused because the text builders below insert the topic without escaping it; letting them
// through would break the JSON.
int lan_pub_sub_topic_is_valid(const char *topic)
{
    size_t n = topic ? strlen(topic) : 0;
    if (n == 0 || n > LAN_PUB_SUB_TOPIC_MAX)
        return 0;
    for (const unsigned char *p = (const unsigned char *)topic; *p; p++)
        if (*p < 0x20 || *p >= 0x7F || *p == '"' || *p == '\\')
            return 0;
    return 1;
}

uint32_t lan_pub_sub_sub_text_size(const char *topic, const char *param)
{
    // A param is written escaped: at most six bytes a character.
    return (uint32_t)(strlen(topic) + 64 + (param ? strlen(param) * 6 + 16 : 0));
}

// Content is inserted as it stands, so it needs no factor for escaping; the 64 covers the fixed
// member names and the terminator.
uint32_t lan_pub_sub_pub_text_size(const char *topic, const char *content)
{
    return (uint32_t)(strlen(topic) + strlen(content) + 64);
}

int lan_pub_sub_mq_sub_msgToJson(const char *topic, const char *param, char *buf, uint32_t size)
{
    if (!topic || !buf) {
        PR_ERR("param is NULL");
        return -2;
    }
    int n;
    if (param) {
        char *q = quoted(param);
        if (!q)
            return -3;
        // The param brings its own quotes from quoted(), so its %s has none around it, unlike the
        // topic's.
        n = snprintf(buf, size, "{\"topic\":\"%s\", \"param\":%s}", topic, q);
        pal_free(q);
    } else {
        n = snprintf(buf, size, "{\"topic\":\"%s\" }", topic);
    }
    return text_fits(n, size) ? 0 : -1;
}

// The content must already be valid JSON, as it is pasted in raw. A buffer that is too small gives
// -1 and holds a cut text.
int lan_pub_sub_mq_pub_msgToJson(const char *topic, const char *content, char *buf, uint32_t size)
{
    if (!topic || !content || !buf) {
        PR_ERR("param is NULL");
        return -2;
    }
    int n = snprintf(buf, size, "{\"topic\":\"%s\",\"content\":%s}", topic, content);
    return text_fits(n, size) ? 0 : -1;
}

int lan_pub_sub_mq_push_msgToJson(const char *topic, const char *content, const char *src_id, char *buf,
                                  uint32_t size)
{
    if (!topic || !content || !src_id || !buf) {
        PR_ERR("param is NULL");
        return -2;
    }
    int n = snprintf(buf, size, "{\"topic\":\"%s\",\"content\":%s,\"src_id\":\"%s\"}", topic, content, src_id);
    return text_fits(n, size) ? 0 : -1;
}

// Both outputs point into root, so use them before deleting it; they are set only on success. A
// missing param gives null, one that is not a string gives -9.
int lan_pub_sub_mq_sub_msgFromJson(cJSON *root, const char **topic, const char **param)
{
    if (!root || !topic || !param) {
        PR_ERR("param is NULL");
        return -2;
    }
    const char *t = read_topic(root);
    cJSON *p = cJSON_GetObjectItem(root, "param");
    if (!t || (p && !cJSON_IsString(p))) {
        PR_ERR("data format error:%s", t ? t : "topic");
        return -9;
    }
    *topic = t;
    *param = p ? p->valuestring : nullptr;
    return 0;
}

// The topic borrows from root, but content is a separate allocation that the caller releases with
// pal_free.
int lan_pub_sub_mq_pub_msgFromJson(cJSON *root, const char **topic, char **content)
{
    if (!root || !topic || !content) {
        PR_ERR("param is NULL");
        return -2;
    }
    const char *t = read_topic(root);
    int rc = t ? read_content(root, content) : -9;
    if (rc == -9)
        PR_ERR("data format error:%s", t ? "content" : "topic");
    if (rc == 0)
        *topic = t;
    return rc;
}

int lan_pub_sub_mq_push_msgFromJson(cJSON *root, const char **topic, char **content, const char **src_id)
{
    if (!root || !topic || !content || !src_id) {
        PR_ERR("param is NULL");
        return -2;
    }
    const char *t = read_topic(root);
    cJSON *s = cJSON_GetObjectItem(root, "src_id");
    // The publisher's id is a LAN id, or empty for a push this gateway made itself.
    bool id_ok = cJSON_IsString(s) && (!s->valuestring[0] || lan_id_is_valid(s->valuestring));
    if (!t || !id_ok) {
        PR_ERR("data format error:%s", t ? "src_id" : "topic");
        return -9;
    }
    // Content is read last, so a bad topic or source id is refused before anything has been
    // allocated.
    int rc = read_content(root, content);
    if (rc == -9)
        PR_ERR("data format error:%s", "content");
    if (rc != 0)
        return rc;
    *topic = t;
    *src_id = s->valuestring;
    return 0;
}

// Prefers the id in the cluster's own node record and falls back to the device module's id while
// that record is unavailable or has no id. The buffer takes 25 characters and the terminator.
void lan_pub_sub_own_id(char out[26])
{
    lan_cluster_node self;
    if (lan_cluster_master_get_self(&self) == 0 && self.id[0])
        snprintf(out, 26, "%s", self.id);
    else
        snprintf(out, 26, "%s", lan_dev_module_get_my_id());
}
