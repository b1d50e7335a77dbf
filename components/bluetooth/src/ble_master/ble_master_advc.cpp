// The advanced-encryption handshake of version-5 devices is not carried by this build: a link
// that asks for it fails cleanly at its first step.
#include "ble_master.h"
#include "pal_log.h"

int kora_ble_master_advc_enc_proc(ble_link_node *node, uint8_t *buf, uint32_t *len)
{
    (void)node;
    (void)buf;
    if (len)
        *len = 0;
    PR_ERR("advanced encryption is not supported");
    return -1;
}
