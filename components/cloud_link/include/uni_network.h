// Name resolution of every host the HTTP and MQTT transports connect to.
//
// unw_gethostbyname: a dotted IPv4 text is used as it is. Priority 2 (the start): the dynamic
// cache (the first entry whose host text contains the name), then the local host table (setting
// "dns_static": exact names) and the system resolver, whose answer is cached. Priority 0 (after a
// failed lookup or connect): the static table of the DNS region (the DNS service's own hosts),
// the dynamic cache, then the HTTP DNS of the DNS service, whose answer is cached.
//
// The cache belongs to the cloud wire: mqc_app_init creates it. The HTTP DNS query is the cloud
// HTTP layer's, which registers it at its start (unw_set_http_dns_query).
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

// Dynamic entries the cache holds.
#define DNS_CACHE_SLOTS 11
// Entries of the static table.
#define DNS_STATIC_SLOTS 11
// DNS service hosts (settings "dns_host" and "dns_host_we" of the cloud settings).
#define KORA_CFG_DNS_HOST "dns_host"
#define KORA_CFG_DNS_HOST_WE "dns_host_we"
// Static table addresses: setting with 11 dotted IPv4 texts for the regions
// 1, 2, 2, 2, 3, 3, 3, 4, 5, 5 (default DNS host) and 6 (the "WE" DNS host); "" leaves one out.
#define KORA_CFG_DNS_STATIC_IPS "dns_static_ips"

// Clears the cache state, sets its priority to 2 and creates its mutex. 0, -1 when the cache
// already exists, or the error of creating the mutex.
int init_dns_cache(void);

// 0 with the IPv4 address in host order; -2 bad arguments or an invalid priority, -5 the system
// resolver failed, -6 a DNS service host unknown to the static table, or the HTTP DNS error.
int unw_gethostbyname(const char *host, uint32_t *addr);
// Adds or updates the entry of exactly this host text: 0; -2 without a name or with address 0;
// -24 when the cache is full; -3 without memory; -1 before the cache exists.
int uni_dns_cache_add(const char *host, uint32_t addr);
// Frees the first dynamic entry whose host text contains text: 0, -1 without cache or text.
int uni_dns_cache_del(const char *text);
// Frees every dynamic entry: 0, -1 before the cache exists.
int uni_dns_cache_clear(void);
// Switches the priority between 2 and 0; the new priority.
int lower_dns_cache_priority(void);
// Stores the priority (1 is stored as 0): 0.
int set_dns_cache_priority(int prio);
int get_dns_cache_priority(void);
// Stores the DNS region: 0.
int set_dns_region(int region);
// HTTP DNS lookup of one domain: 0 with the address, -1 no usable answer or no query registered,
// or the query's error.
int uni_dns_query_custom(const char *domain, uint32_t *addr);
// The HTTP DNS query of one domain: 0 with the answer tree {"<domain>":{"Ips":[...]}} in *result
// (the caller frees it). Null (the default) leaves uni_dns_query_custom failing with -1, so a
// lookup goes on to the host table as when the DNS service cannot answer.
typedef int (*UNW_HTTP_DNS_QUERY_CB)(const char *domain, cJSON **result);
void unw_set_http_dns_query(UNW_HTTP_DNS_QUERY_CB cb);
// Resolves and connects a TCP socket (retries: more socket attempts 1 s apart): 0 with *fd.
int unw_tcp_connect(int *fd, const char *host, uint16_t port, uint32_t retries, uint32_t send_timeout_ms);
