// RF test mode of the NCP (EZSP mfglib): start and end, channel and power, bursts of test frames,
// and the count of the test frames received from a peer in the same mode.
#pragma once

#include "ezsp-host.h"

#include <stdint.h>

#define EZSP_MFGLIB_START 0x83
#define EZSP_MFGLIB_END 0x84
#define EZSP_MFGLIB_SEND_PACKET 0x89
#define EZSP_MFGLIB_SET_CHANNEL 0x8A
#define EZSP_MFGLIB_GET_CHANNEL 0x8B
#define EZSP_MFGLIB_SET_POWER 0x8C
#define EZSP_MFGLIB_GET_POWER 0x8D
#define EZSP_MFGLIB_RX_HANDLER 0x8E

#define MFGLIB_MIN_LEN 3
#define MFGLIB_MAX_LEN 16
#define MFGLIB_PATTERN_LEN 12
#define MFGLIB_RX_LEN (MFGLIB_PATTERN_LEN + 2) // the pattern and the frame check sequence
#define MFGLIB_GAP_MS 10                       // between two frames of a burst

int mfglibRfTestStart(uint8_t rx_callback);
int mfglibRfTestSetChannel(uint8_t channel);
int mfglibRfTestSetPower(int8_t power, uint16_t mode);
// A burst of count frames of data (MFGLIB_MIN_LEN to MFGLIB_MAX_LEN bytes): the first failing
// EZSP status, 0, or -1 for bad arguments (the radio is not touched).
int mfglibRfTestSendMessage(uint8_t len, const uint8_t *data, uint16_t count);
// A frame received in test mode: counted when it is the 12-byte test pattern with its 2-byte FCS.
void mfglibRfTestRxHandler(uint8_t lqi, int8_t rssi, uint8_t len, const uint8_t *frame);
// The EZSP mfglibRxHandler callback (0x8E).
void af_mfglib_rx_handler(const ezsp_frame *frame);
int mfglibRfTestGetCount(uint16_t *count);
int mfglibRfTestEnd(void);
bool mfglib_test_mode(void);
// The burst's clock (the framework's milliseconds unless a test drives its own; null restores it)
// and the wait between frames.
void mfglib_set_clock(uint64_t (*clock)(void));
