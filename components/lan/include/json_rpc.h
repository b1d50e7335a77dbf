// JSON-RPC messages of the LAN RPC bodies: JSON-RPC 2.0 with the version key "json_rpc". Builds
// requests, responses, error responses and notifications, writes and reads members of "params"
// (which 0, requests) and "result" (which 1, responses), binary data as Base64 text, and parses
// received text into a classified message. Ids are written but never pair answers with calls.
#pragma once

#include <stdint.h>

#define JRPC_KIND_REQUEST 0
#define JRPC_KIND_RESPONSE 1
#define JRPC_KIND_NOTIFY 2
#define JRPC_KIND_ERROR 3
#define JRPC_KIND_UNKNOWN 4

#define JRPC_PARAMS 0
#define JRPC_RESULT 1

#define JRPC_PARSE_ERROR -32700
#define JRPC_INVALID_REQUEST -32600
#define JRPC_METHOD_NOT_FOUND -32601

struct cJSON;

typedef struct {
    struct cJSON *root;
    uint8_t *buf; // chain of the decoded data handed out by jrpc_read_binary, freed with the message
    int kind;
} jrpc_msg;

// Each returns 0 or a negative code (-7 when the tree cannot be built or the write is refused).
int jrpc_create_request(jrpc_msg *msg, const char *method, int id);
int jrpc_create_response(jrpc_msg *msg, int id);
int jrpc_create_error(jrpc_msg *msg, int id, int code, const char *message);
int jrpc_create_notify(jrpc_msg *msg, const char *method);
// The standard error responses, all with id 1.
int jrpc_create_parse_error(jrpc_msg *msg);
int jrpc_create_invalid_request(jrpc_msg *msg);
int jrpc_create_method_not_found(jrpc_msg *msg);

int jrpc_write_int(jrpc_msg *msg, int which, const char *name, int value);
int jrpc_write_string(jrpc_msg *msg, int which, const char *name, const char *text);
// Standard Base64 with padding: 0, -3 without memory, -1 when the member cannot be written.
int jrpc_write_binary(jrpc_msg *msg, int which, const char *name, const uint8_t *bytes, uint16_t len);

// Unformatted JSON text (freed by the caller with cJSON_free), or null.
char *jrpc_print(const jrpc_msg *msg);
void jrpc_free(jrpc_msg *msg);

// 0, -32700 no JSON, -32600 JSON but no valid message (the tree is then freed).
int jrpc_parse(jrpc_msg *msg, const char *text);
// Texts returned are owned by the message. -2 wrong kind, -9 member missing.
int jrpc_read_method(const jrpc_msg *msg, const char **method);
int jrpc_read_error(const jrpc_msg *msg, int *code, const char **message);
int jrpc_read_int(const jrpc_msg *msg, int which, const char *name, int *value);
int jrpc_read_string(const jrpc_msg *msg, int which, const char *name, const char **text);
// The decoded bytes, NUL-terminated and owned by the message: 0, -9 missing, -1 bad text, -3 memory.
int jrpc_read_binary(jrpc_msg *msg, int which, const char *name, const uint8_t **bytes, uint16_t *len);
