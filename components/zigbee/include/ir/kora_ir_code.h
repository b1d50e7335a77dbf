// IR code text of the cloud's code library: a header (encode mode, carrier, duration table) shared by
// a remote's keys and a body per key (send count, then symbols naming table entries and hexadecimal
// bit runs), turned into the flat mark/space list an IR transmitter sends, and back.
#pragma once

#include <stdint.h>

#define KORA_IR_CODE_SYMBOLS 33 // table entries a body can name

// The library's 33-symbol alphabet in its order: printable ASCII, distinct, no hexadecimal digit.
// A setting without built-in value; until it is set, library codes fail (logged). 0, or -2 for a
// text that is not such an alphabet (the setting is left as it was); null clears it.
int kora_ir_code_alphabet_set(const char *symbols);

// Decodes a body against a header into at most cap - 1 durations (periods of the carrier): the
// number written, 0 on failure (missing text, no alphabet, a cut field or run, hex digits after a
// run's last bit, or more durations than fit). send_cnt and freq (units of 10 Hz) may be null.
uint16_t kora_ir_code_decode(const char *head, const char *body, uint16_t *out, uint16_t cap, uint8_t *send_cnt,
                             uint16_t *freq);

// Writes the body of the durations against the header into out (NUL-terminated): 1, or 0 for a
// missing argument, no alphabet, a body that does not fit, or a duration outside the table between
// two bit runs (the runs would meet and the body would decode to another list).
int kora_ir_code_encode(uint8_t send_cnt, const uint16_t *codes, uint16_t cnt, const char *head, char *out,
                        uint16_t out_len);

// The duration the symbol names in the header's table, 0 when it names none.
uint16_t kora_ir_code_symbol_duration(char symbol, const char *head);
// Index of the first table entry equal to the duration, KORA_IR_CODE_SYMBOLS when there is none.
uint8_t kora_ir_code_duration_index(uint16_t duration, const char *head);

// The process's histogram of durations (33 slots; further distinct durations are not counted):
// reset, and add a list (0 for a missing list or a count of 0, else 1; the sorted table goes to
// the raw log).
void kora_ir_code_stat_reset(void);
int kora_ir_code_stat_add(const uint16_t *codes, uint16_t cnt);

