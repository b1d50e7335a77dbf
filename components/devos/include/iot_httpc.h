// Cloud HTTP API client: the signed, encrypted request form of every API name.
#pragma once

// Errors of the client.
#define IOT_HTTPC_ERR_NOT_READY (-2001) // the cloud API client does not exist yet

// POSTs the API request `api` of version `ver` for the device `dev_id` with the JSON text `body`.
// Answers 0, or the request's error code. With a null result the cloud's answer is dropped; else
// the caller frees *result (pal_free).
int iot_httpc_common_post(const char *api, const char *ver, const char *ext, const char *dev_id,
                          const char *body, const char *param, char **result);
