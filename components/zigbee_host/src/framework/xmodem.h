// XMODEM-CRC sender of the bootload clients: 128-byte blocks numbered from 1, CRC-16/XMODEM
// (polynomial 0x1021, initial value 0) over the data, the last block padded with SUB 0x1A, the
// transfer ended by EOT. The bytes go through the client's send and wait operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define XMODEM_SOH 0x01
#define XMODEM_EOT 0x04
#define XMODEM_ACK 0x06
#define XMODEM_NAK 0x15
#define XMODEM_CAN 0x18
#define XMODEM_START 'C'
#define XMODEM_PAD 0x1A
#define XMODEM_BLOCK 128
#define XMODEM_RETRIES 10 // sends of one block (or of the EOT) before the transfer fails

typedef struct {
    // Writes every byte; false otherwise.
    bool (*send)(const uint8_t *data, uint16_t len);
    // One byte from the receiver within the client's time-out; false on a time-out or error.
    bool (*wait_char)(uint8_t *byte);
} xmodem_io;

uint16_t xmodem_crc16(const uint8_t *data, size_t len);

// A new transfer over io (null: none). With wait_start, the first block waits for the receiver's
// "C"; without it the caller has already seen it.
void emAfInitXmodemState(const xmodem_io *io, bool wait_start);
// Sends data as the next part of the image; parts need not be whole blocks. With finished, the
// rest goes out padded and the transfer ends with EOT. False when a block (or the EOT) was not
// accepted: cancelled, or refused or left unanswered XMODEM_RETRIES times.
bool emAfSendXmodemData(const uint8_t *data, uint16_t length, bool finished);
// Blocks accepted in the current transfer.
uint32_t xmodem_blocks_sent(void);
