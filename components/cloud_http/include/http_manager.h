// HTTP session manager: up to 16 connections kept by URL base (the URL up to its last "/"),
// reached through a table of operations. A session with a request outstanding is never handed to
// a second caller.
#pragma once

#include <stdint.h>

#include "http_client.h"

#define HTTP_MGR_SESSION_MAX 16
#define HTTP_MGR_BASE_LEN 256

#define HTTP_MGR_ST_OPENING 1
#define HTTP_MGR_ST_IDLE 3
#define HTTP_MGR_ST_SENT 4

typedef struct {
    http_conn *conn;
    uint32_t tag;  // the creator's tag, kept and not read
    uint32_t opts; // options of the last send
    char base[HTTP_MGR_BASE_LEN];
    http_inf_req req; // copy of the last request (its pointers are the caller's)
    uint32_t state;
} http_mgr_session;

typedef struct {
    http_mgr_session *(*session_create)(const char *url, uint32_t tag);
    int (*send)(http_mgr_session *s, const http_inf_req *req, uint32_t opts);
    int (*receive)(http_mgr_session *s, http_resp_head *head);
    int (*session_destory)(http_mgr_session *s);
    int (*read_content)(http_mgr_session *s, const http_resp_head *head, uint8_t **out);
} http_mgr_ops;

typedef struct http_manager http_manager;
struct http_manager {
    http_mgr_session *slots[HTTP_MGR_SESSION_MAX];
    void *mutex;
    http_mgr_ops ops;
    int inited;
};

http_manager *http_manager_get(void);
http_mgr_session *http_session_create(const char *url, uint32_t tag);
int http_send(http_mgr_session *s, const http_inf_req *req, uint32_t opts);
int http_receive(http_mgr_session *s, http_resp_head *head);
int http_session_destory(http_mgr_session *s);
int http_read_content(http_mgr_session *s, const http_resp_head *head, uint8_t **out);
http_mgr_session *http_session_find(const char *base);
