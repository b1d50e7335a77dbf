/*
 * Runs the NCP's radio test mode over EZSP and counts the test frames received from a peer. The
 * commands share one helper that returns either the EZSP failure or the first response byte, and
 * callers take 0 as success. A successful start sets the mode flag and clears the counter, which
 * stays readable after the end until the next successful start. The flag, counter and clock are
 * statics used without a lock.
 */
#include "mfglib-cli.h"

#include "af-main-host.h"
#include "ezsp-protocol.h"
#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

const uint8_t k_pattern[MFGLIB_PATTERN_LEN] = {0x55, 0xAA, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
uint16_t s_count = 0;
bool s_mode = false;
uint64_t (*s_clock)(void) = nullptr;

// Just the low 16 bits are kept, so the value wraps every 65,536 ms and is useful only for
// differences taken modulo 2^16.
uint16_t now_ms16(void) { return (uint16_t)(s_clock ? s_clock() : pal_system_get_millisecond()); }

int status_command(uint8_t id, const uint8_t *p, size_t len)
{
    uint8_t r[4];
    size_t n = 0;
    int st = ezsp_command(af_ezsp(), id, p, len, r, sizeof(r), &n);
    if (st != EZSP_SUCCESS)
        return st;
    return n >= 1 ? r[0] : EZSP_ERROR_TRUNCATED;
}

} // namespace

int mfglibRfTestStart(uint8_t rx_callback)
{
    uint8_t p[1] = {(uint8_t)(rx_callback ? 1 : 0)};
    int st = status_command(EZSP_MFGLIB_START, p, 1);
    PR_NOTICE("%s start, status 0x%X", "Mfglib", st);
    if (st == 0) {
        s_mode = true;
        s_count = 0;
    }
    return st;
}

int mfglibRfTestSetChannel(uint8_t channel)
{
    int st = status_command(EZSP_MFGLIB_SET_CHANNEL, &channel, 1);
    PR_NOTICE("%s set channel, status 0x%X", "Mfglib", st);
    return st;
}

int mfglibRfTestSetPower(int8_t power, uint16_t mode)
{
    uint8_t p[3] = {(uint8_t)mode, (uint8_t)(mode >> 8), (uint8_t)power};
    int st = status_command(EZSP_MFGLIB_SET_POWER, p, sizeof(p));
    PR_NOTICE("%s set power and mode, status 0x%X", "Mfglib", st);
    return st;
}

int mfglibRfTestSendMessage(uint8_t len, const uint8_t *data, uint16_t count)
{
    if (len < MFGLIB_MIN_LEN) {
        PR_ERR("Error: Minimum length is %d bytes.", MFGLIB_MIN_LEN);
        return -1;
    }
    if (len > MFGLIB_MAX_LEN) {
        PR_ERR("Error: Maximum length is %d bytes.", MFGLIB_MAX_LEN);
        return -1;
    }
    if (count == 0) {
        PR_ERR("Error: Number of packets cannot be 0.");
        return -1;
    }
    if (!data)
        return -1;
    // Length byte, the data, and two bytes the radio replaces with the frame check sequence.
    uint8_t p[1 + MFGLIB_MAX_LEN + 2] = {0};
    // The count covers the data and the two trailing bytes but not itself: 16 data bytes give 18
    // here and 19 bytes in the command.
    p[0] = (uint8_t)(len + 2);
    memcpy(p + 1, data, len);
    // A failed frame does not stop the burst; the first non-zero status is kept and later ones are
    // just logged.
    int kept = 0;
    for (uint16_t i = 0; i < count; i++) {
        int st = status_command(EZSP_MFGLIB_SEND_PACKET, p, (size_t)len + 3);
        if (st != 0) {
            PR_ERR("mfg send err 0x%x index 0x%x\r\n\r\n", st, i);
            if (!kept)
                kept = st;
        }
        uint16_t start = now_ms16();
        // Casting the difference back to 16 bits survives the wrap: start 65,530 and now 4 give
        // 10, which ends the wait.
        while ((uint16_t)(now_ms16() - start) < MFGLIB_GAP_MS)
            pal_system_sleep(1);
    }
    PR_NOTICE("%s send message, status 0x%X", "Mfglib", kept);
    return kept;
}

void mfglibRfTestRxHandler(uint8_t lqi, int8_t rssi, uint8_t len, const uint8_t *frame)
{
    (void)lqi;
    (void)rssi;
    // The length is tested first, so the compare stays inside the frame; the last two bytes are
    // not compared.
    if (len != MFGLIB_RX_LEN || !frame || memcmp(frame, k_pattern, MFGLIB_PATTERN_LEN) != 0)
        return;
    s_count++; // 16 bits: wraps after 65,535
    PR_DEBUG("plugin test reacve data num: %u.", (unsigned)s_count);
}

void af_mfglib_rx_handler(const ezsp_frame *frame)
{
    // linkQuality, rssi, packetLength, packetContents.
    if (!frame || frame->len < 3 || frame->len < 3u + frame->params[2])
        return;
    // The declared packet length fits in the frame at this point: a 14-byte packet needs a frame
    // of at least 17 bytes.
    mfglibRfTestRxHandler(frame->params[0], (int8_t)frame->params[1], frame->params[2], frame->params + 3);
}

int mfglibRfTestGetCount(uint16_t *count)
{
    if (count)
        *count = s_count;
    return s_count;
}

int mfglibRfTestEnd(void)
{
    int st = status_command(EZSP_MFGLIB_END, nullptr, 0);
    PR_NOTICE("%s end, status 0x%X", "Mfglib", st);
    PR_NOTICE("rx %d packets while in mfg mode", (int)s_count);
    // A failed end leaves the flag set, so mfglib_test_mode still reports test mode.
    if (st == 0)
        s_mode = false;
    return st;
}

bool mfglib_test_mode(void) { return s_mode; }

void mfglib_set_clock(uint64_t (*clock)(void)) { s_clock = clock; }
