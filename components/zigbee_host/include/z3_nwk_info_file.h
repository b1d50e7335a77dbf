// The network-information files (zigbeeNetInfo.txt, zigbeeNetInfo_bak.txt, zigbee_net_valid_flag)
// are written by the host and read by both the host's restore and the gateway side's recovery of
// "lgw_nkey". Their key lines are read by this one decoder, which accepts the plain form of older
// files and the protected form the writer produces.
#pragma once

#include <stdint.h>

// Decodes the value of a key line ("Global Key: ..." or "Network Key: ..."). `after_colon` points
// at the character following the line's first colon; `backup_dir` is the directory of the files,
// where the storage key of the protected form is kept. Returns 0 with the 16 key bytes, or -1.
// Never logs the key.
int z3_nwk_info_key_decode(const char *backup_dir, const char *after_colon, uint8_t key[16]);
