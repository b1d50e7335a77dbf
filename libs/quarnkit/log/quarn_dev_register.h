// Device registration with the maker's registration service: one HTTPS POST of the panel's MAC and
// product key to "/ms/dev/register"; the answer's device id is only printed. Runs once per process,
// after the log server's name has resolved.
#pragma once

#include <stddef.h>

// Bytes kept of the answer, its terminating NUL included.
#define QUARN_REGISTER_RESPONSE_SIZE 1024

// Target of the receive callback: a bounded text.
typedef struct quarn_http_buf {
    char *text;  // NUL-terminated, zeroed before the request
    size_t cap;  // bytes of text, the NUL included
    size_t len;
} quarn_http_buf;

// The whole exchange. Always 1: a failed registration is printed and not repeated.
int quarn_dev_register(void);
// One HTTPS POST of a JSON body with the registration headers. The answer goes into response
// (response_cap bytes, zeroed first, always NUL-terminated; a longer answer ends the transfer).
// ca_file null or empty: the system's trusted store. 2 when the HTTP handle can't be made, else 1.
int quarn_http_post_json(const char *url, const char *body, char *response, size_t response_cap,
                         const char *ca_file);
// Receive callback: appends to the quarn_http_buf in buffer. size * count, or 0 (ending the
// transfer) when the answer no longer fits.
size_t http_write_append(void *data, size_t size, size_t count, void *buffer);
// The registration URL for the settings in force: "https://host[:port]/ms/dev/register".
void quarn_register_url(char *out, size_t cap);
