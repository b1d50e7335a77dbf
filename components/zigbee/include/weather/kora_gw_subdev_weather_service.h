// Sub-device weather service: a radio protocol registers (index 0-2) an extract callback that turns
// a device's request into weather codes and a result callback that answers the device. Requests go
// to the cloud weather API through the reliable report queue; each device's last request and answer
// are kept for 10 minutes, so that a repeated request is answered without a cloud call.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define KORA_WEATHER_CB_MAX 3
#define KORA_WEATHER_CACHE_S 600      // a cached answer serves this long
#define KORA_WEATHER_CHECK_MS 60000   // period of the expiry check while nodes are cached
#define KORA_WEATHER_ERR_BUSY (-107)  // the device's request is in flight
#define KORA_WEATHER_ERR_FULL (-24)   // OPRT_EXCEED_UPPER_LIMIT

// Fills codes with the code strings of the request and *api_id with the weather API (0, 1).
typedef int (*KORA_WEATHER_EXTRACT_CB)(const uint8_t *data, uint16_t len, uint16_t tag, cJSON *codes,
                                       uint8_t *api_id);
typedef int (*KORA_WEATHER_RESULT_CB)(const char *dev_id, uint16_t tag, const uint8_t *data, uint16_t len,
                                      const cJSON *result);

// Once per process (later calls return 0 at once); max_nodes cached devices at most.
int kora_gw_subdev_weather_service_init(uint8_t max_nodes);
// Stores the pair under index 0-2 (others ignored); returns the index.
int kora_gw_subdev_weather_cbs_register(uint8_t index, KORA_WEATHER_EXTRACT_CB extract, KORA_WEATHER_RESULT_CB result);
// 0 queued (a cloud request or a re-delivery of the cached answer); -2 bad arguments or not
// initialised; -1 no callbacks or queuing failed; -107 busy; -24 cache full.
int kora_dev_weather_request_with_cache(const char *dev_id, uint8_t index, const uint8_t *data, uint16_t len,
                                        uint16_t tag);
// A one-shot request without the cache: 0, -2, -1 or -3 without memory.
int kora_dev_weather_request_with_common(const char *dev_id, uint8_t index, const uint8_t *data, uint16_t len,
                                         uint16_t tag);
// Cached nodes now (diagnostics and tests).
uint16_t kora_gw_subdev_weather_cache_count(void);

// ---- Zigbee weather protocol (0xEF00 commands 0x60 request, 0x61 reply) ----
#define KORA_ZIGBEE_WEATHER_INDEX 1
int kora_zigbee_weather_req_extract(const uint8_t *data, uint16_t len, uint16_t tag, cJSON *codes, uint8_t *api_id);
int kora_zigbee_weather_result_notify(const char *dev_id, uint16_t tag, const uint8_t *data, uint16_t len,
                                      const cJSON *result);
// Writes one value of the item at pos of the payload as the item table says.
void __zigbee_weather_value_fill(uint8_t code, const cJSON *value, uint32_t pos, uint8_t *payload);
// Starts the service (80 nodes), registers the Zigbee callbacks under index 1 and takes the
// devices' requests from the receive path. 0 or the service's error.
int kora_zigbee_weather_start(void);
