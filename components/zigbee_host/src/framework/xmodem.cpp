#include "xmodem.h"

#include "pal_log.h"

#include <string.h>

namespace {

struct xmodem_state {
    xmodem_io io;
    bool have_io;
    bool wait_start;
    uint8_t block_no;
    uint8_t buf[XMODEM_BLOCK];
    uint16_t fill;
    uint32_t sent;
} s_x;

// The receiver's answer to a block or the EOT: ACK true; NAK or silence resend; CAN or a write
// failure false. Extra "C" bytes and noise are skipped.
enum answer { ANS_ACK, ANS_NAK, ANS_SILENT, ANS_FAIL };

answer read_answer(void)
{
    for (int noise = 0; noise < 2 * XMODEM_BLOCK; noise++) {
        uint8_t c = 0;
        if (!s_x.io.wait_char(&c))
            return ANS_SILENT;
        if (c == XMODEM_ACK)
            return ANS_ACK;
        if (c == XMODEM_NAK)
            return ANS_NAK;
        if (c == XMODEM_CAN) {
            PR_ERR("xmodem: transfer cancelled by the receiver");
            return ANS_FAIL;
        }
    }
    return ANS_FAIL;
}

bool wait_start(void)
{
    for (int i = 0; i < 4 * XMODEM_BLOCK; i++) {
        uint8_t c = 0;
        if (!s_x.io.wait_char(&c))
            return false;
        if (c == XMODEM_START)
            return true;
    }
    return false;
}

// A frame that gets no answer is sent again, as after a NAK: a receiver may drop what reaches it
// while it is still busy after its own "C" or ACK (lrzsz flushes its input right after sending
// either) and then only asks again after its own, longer, time-out. A receiver that did get the
// frame answers the repeat as a duplicate with ACK.
bool exchange(const uint8_t *frame, uint16_t len, const char *what)
{
    for (int attempt = 0; attempt < XMODEM_RETRIES; attempt++) {
        if (!s_x.io.send(frame, len))
            return false;
        answer a = read_answer();
        if (a == ANS_ACK)
            return true;
        if (a == ANS_FAIL)
            break;
        PR_DEBUG("xmodem: %s %s, sent again", what, a == ANS_NAK ? "refused" : "not answered");
    }
    PR_ERR("xmodem: %s not accepted", what);
    return false;
}

bool send_block(void)
{
    if (s_x.wait_start) {
        if (!wait_start()) {
            PR_ERR("xmodem: no start from the receiver");
            return false;
        }
        s_x.wait_start = false;
    }
    uint8_t frame[3 + XMODEM_BLOCK + 2];
    frame[0] = XMODEM_SOH;
    frame[1] = s_x.block_no;
    frame[2] = (uint8_t)(0xFF - s_x.block_no);
    memcpy(frame + 3, s_x.buf, XMODEM_BLOCK);
    uint16_t crc = xmodem_crc16(s_x.buf, XMODEM_BLOCK);
    frame[3 + XMODEM_BLOCK] = (uint8_t)(crc >> 8);
    frame[4 + XMODEM_BLOCK] = (uint8_t)crc;
    if (!exchange(frame, sizeof(frame), "block"))
        return false;
    s_x.block_no++; // wraps 0xFF -> 0x00
    s_x.sent++;
    s_x.fill = 0;
    return true;
}

} // namespace

uint16_t xmodem_crc16(const uint8_t *data, size_t len)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

void emAfInitXmodemState(const xmodem_io *io, bool wait_start)
{
    memset(&s_x, 0, sizeof(s_x));
    if (io && io->send && io->wait_char) {
        s_x.io = *io;
        s_x.have_io = true;
    }
    s_x.wait_start = wait_start;
    s_x.block_no = 1;
}

bool emAfSendXmodemData(const uint8_t *data, uint16_t length, bool finished)
{
    if (!s_x.have_io || (length && !data))
        return false;
    uint16_t i = 0;
    while (i < length) {
        uint16_t n = (uint16_t)(XMODEM_BLOCK - s_x.fill);
        if (n > length - i)
            n = (uint16_t)(length - i);
        memcpy(s_x.buf + s_x.fill, data + i, n);
        s_x.fill = (uint16_t)(s_x.fill + n);
        i = (uint16_t)(i + n);
        if (s_x.fill == XMODEM_BLOCK && !send_block())
            return false;
    }
    if (!finished)
        return true;
    if (s_x.fill) {
        memset(s_x.buf + s_x.fill, XMODEM_PAD, XMODEM_BLOCK - s_x.fill);
        if (!send_block())
            return false;
    }
    uint8_t eot = XMODEM_EOT;
    return exchange(&eot, 1, "end of transfer");
}

uint32_t xmodem_blocks_sent(void) { return s_x.sent; }
