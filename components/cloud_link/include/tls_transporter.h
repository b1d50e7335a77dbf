// TLS transporter: the TLS client over an inner TCP transporter that carries its records.
#pragma once

#include "kora_transporter.h"

// A closed TLS transporter (descriptor -1) with its inner TCP transporter, or null
// ("websocket transporter malloc fail").
kora_transporter_t tls_transporter_create(void);
