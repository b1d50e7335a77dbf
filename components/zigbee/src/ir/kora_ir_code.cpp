// IR code text: header table, symbols and hexadecimal bit runs to durations and back, and the
// histogram of durations that helps to build a header table.
#include "kora_ir_code.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex s_alpha_mu;
char s_alpha[KORA_IR_CODE_SYMBOLS + 1]; // empty: not set

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool is_any_hex(char c) { return is_upper_hex(c) || (c >= 'a' && c <= 'f'); }

int hex_val(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0; // any other character reads as 0
}

// n hex digits at s (the caller checked they exist).
uint32_t hex_field(const char *s, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 4) | (uint32_t)hex_val(s[i]);
    return v;
}

// The header's table and bit timing.
struct ir_head {
    uint8_t mode;
    uint16_t freq;
    uint8_t cnt;
    const char *tbl;
    uint16_t mark, space_s, space_l;
    bool bits; // modes 1 and 2 form bit runs
};

uint16_t head_entry(const ir_head &h, unsigned i) { return i < h.cnt ? (uint16_t)hex_field(h.tbl + 4 * i, 4) : 0; }

// False when the header is too short for its own table.
bool head_parse(const char *head, ir_head *h)
{
    size_t len = strlen(head);
    if (len < 18)
        return false;
    h->mode = (uint8_t)hex_field(head, 2);
    h->freq = (uint16_t)hex_field(head + 2, 4);
    h->cnt = (uint8_t)hex_field(head + 16, 2);
    h->tbl = head + 18;
    if (len < 18 + 4 * (size_t)h->cnt)
        return false;
    h->bits = h->mode == 1 || h->mode == 2;
    uint16_t a = 0, b = 0;
    h->mark = 0;
    if (h->mode == 1) {
        h->mark = head_entry(*h, 0);
        a = head_entry(*h, 0);
        b = head_entry(*h, 1);
    } else if (h->mode == 2) {
        h->mark = head_entry(*h, 0);
        a = head_entry(*h, 1);
        b = head_entry(*h, 2);
    }
    h->space_s = std::min(a, b);
    h->space_l = std::max(a, b);
    return true;
}

// The symbol's index in the alphabet, -1 when it is none (or no alphabet is set).
int symbol_index(char c)
{
    std::lock_guard<std::mutex> g(s_alpha_mu);
    const char *p = c ? strchr(s_alpha, c) : nullptr;
    return p ? (int)(p - s_alpha) : -1;
}

bool alphabet_ready()
{
    std::lock_guard<std::mutex> g(s_alpha_mu);
    if (s_alpha[0])
        return true;
    PR_ERR("ir code alphabet is not set");
    return false;
}

struct stat_slot {
    uint16_t duration;
    uint32_t count;
};
std::mutex s_stat_mu;
stat_slot s_stat[KORA_IR_CODE_SYMBOLS];
uint8_t s_stat_used;

} // namespace

int kora_ir_code_alphabet_set(const char *symbols)
{
    if (symbols) {
        if (strlen(symbols) != KORA_IR_CODE_SYMBOLS) {
            PR_ERR("ir code alphabet needs %d symbols", KORA_IR_CODE_SYMBOLS);
            return -2;
        }
        for (int i = 0; i < KORA_IR_CODE_SYMBOLS; i++) {
            char c = symbols[i];
            if (c <= ' ' || c > '~' || is_any_hex(c) || strchr(symbols + i + 1, c)) {
                PR_ERR("ir code alphabet symbol %d is not usable", i);
                return -2;
            }
        }
    }
    std::lock_guard<std::mutex> g(s_alpha_mu);
    snprintf(s_alpha, sizeof s_alpha, "%s", symbols ? symbols : "");
    return 0;
}

uint16_t kora_ir_code_symbol_duration(char symbol, const char *head)
{
    ir_head h;
    if (!head || !head_parse(head, &h))
        return 0;
    int k = symbol_index(symbol);
    return k >= 0 ? head_entry(h, (unsigned)k) : 0;
}

uint8_t kora_ir_code_duration_index(uint16_t duration, const char *head)
{
    ir_head h;
    if (!head || !head_parse(head, &h))
        return KORA_IR_CODE_SYMBOLS;
    for (unsigned i = 0; i < h.cnt; i++)
        if (head_entry(h, i) == duration)
            return (uint8_t)std::min<unsigned>(i, 255);
    return KORA_IR_CODE_SYMBOLS;
}

uint16_t kora_ir_code_decode(const char *head, const char *body, uint16_t *out, uint16_t cap, uint8_t *send_cnt,
                             uint16_t *freq)
{
    if (!head || !body || !out) {
        PR_ERR("decode data is null");
        return 0;
    }
    if (!alphabet_ready())
        return 0;
    ir_head h;
    if (!head_parse(head, &h)) {
        PR_ERR("ir head too short: %s", head);
        return 0;
    }
    if (!h.bits)
        h.mark = h.space_s = h.space_l = 0;
    if (freq)
        *freq = h.freq;
    size_t len = strlen(body);
    if (len < 2) {
        PR_ERR("ir body without send count");
        return 0;
    }
    if (send_cnt)
        *send_cnt = (uint8_t)hex_field(body, 2);
    uint32_t j = 0, n = 0, k = 0;
    size_t i = 2;
    while (i < len) {
        char c = body[i];
        if (is_upper_hex(c)) {
            if (n == 0) {
                if (len - i < 4 || (n = hex_field(body + i, 4)) == 0)
                    return 0; // a cut or empty run length
                i += 4;
                k = 0;
            }
            if (k >= n || len - i < 2)
                return 0; // digits after the run's last bit, or a cut byte
            uint8_t b = (uint8_t)hex_field(body + i, 2);
            i += 2;
            for (int bit = 7; bit >= 0 && k < n; bit--) {
                if (j + 2 >= cap)
                    return 0;
                out[j++] = h.mark;
                out[j++] = (b >> bit) & 1 ? h.space_l : h.space_s;
                k++;
            }
        } else {
            if (n != 0 && k < n)
                return 0; // the run was cut by a symbol
            int s = symbol_index(c);
            out[j++] = s >= 0 ? head_entry(h, (unsigned)s) : 0;
            n = k = 0;
            if (j >= cap)
                return 0;
            i++;
        }
    }
    if (n != 0 && k < n)
        return 0; // the body ends inside a run
    return (uint16_t)j;
}

namespace {

// The body under construction; false once it no longer fits.
struct body_out {
    char *buf;
    size_t cap, len;
    bool ok;
    void put(const char *s)
    {
        size_t n = strlen(s);
        if (!ok || len + n + 1 > cap) {
            ok = false;
            return;
        }
        memcpy(buf + len, s, n + 1);
        len += n;
    }
    void hex(uint32_t v, int digits)
    {
        char t[8];
        snprintf(t, sizeof t, digits == 4 ? "%04X" : "%02X", (unsigned)v);
        put(t);
    }
};

void run_close(body_out &o, std::vector<uint8_t> &bits)
{
    o.hex((uint32_t)bits.size(), 4);
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t k = 0; k < 8; k++)
            b = (uint8_t)(b << 1 | (i + k < bits.size() ? bits[i + k] : 0));
        o.hex(b, 2);
    }
    bits.clear();
}

} // namespace

int kora_ir_code_encode(uint8_t send_cnt, const uint16_t *codes, uint16_t cnt, const char *head, char *out,
                        uint16_t out_len)
{
    ir_head h;
    if (!send_cnt || !codes || !cnt || !head || !out || !out_len || !head_parse(head, &h)) {
        PR_ERR("invalid param");
        return 0;
    }
    if (!alphabet_ready())
        return 0;
    if (!h.bits)
        h.mark = h.space_s = h.space_l = 0xFFFF;
    PR_DEBUG("ir_head:%s", head);
    PR_DEBUG("encode_mode:%d", h.mode);
    PR_DEBUG("basic:%04d low:%04d high:%04d", h.mark, h.space_s, h.space_l);
    out[0] = 0;
    body_out o{out, out_len, 0, true};
    o.hex(send_cnt, 2);
    std::vector<uint8_t> bits;
    bool run_ended = false; // a run was closed and nothing has been written since
    for (uint32_t i = 0; i < cnt && o.ok;) {
        if (h.bits && i + 1 < cnt && codes[i] == h.mark && (codes[i + 1] == h.space_s || codes[i + 1] == h.space_l)) {
            if (bits.empty() && run_ended) {
                PR_ERR("duration outside the table between two bit runs");
                return 0;
            }
            bits.push_back(codes[i + 1] == h.space_s ? 0 : 1);
            i += 2;
            continue;
        }
        if (!bits.empty()) {
            run_close(o, bits);
            run_ended = true;
        }
        uint8_t idx = kora_ir_code_duration_index(codes[i], head);
        if (idx < KORA_IR_CODE_SYMBOLS) {
            char sym[2];
            {
                std::lock_guard<std::mutex> g(s_alpha_mu);
                sym[0] = s_alpha[idx];
            }
            sym[1] = 0;
            o.put(sym);
            run_ended = false;
        }
        i++;
    }
    if (!bits.empty())
        run_close(o, bits);
    if (!o.ok) {
        PR_ERR("ir body does not fit in %d bytes", out_len);
        out[0] = 0;
        return 0;
    }
    PR_DEBUG("key:%s", out);
    return 1;
}

void kora_ir_code_stat_reset(void)
{
    std::lock_guard<std::mutex> g(s_stat_mu);
    for (auto &s : s_stat)
        s = {0xFFFF, 0xFFFFFFFF};
    s_stat_used = 0;
}

int kora_ir_code_stat_add(const uint16_t *codes, uint16_t cnt)
{
    if (!codes || !cnt) {
        PR_ERR("invalied param");
        return 0;
    }
    std::lock_guard<std::mutex> g(s_stat_mu);
    for (uint32_t i = 0; i < cnt; i++) {
        stat_slot *hit = nullptr;
        for (uint8_t k = 0; k < s_stat_used; k++)
            if (s_stat[k].duration == codes[i])
                hit = &s_stat[k];
        if (hit)
            hit->count++;
        else if (s_stat_used < KORA_IR_CODE_SYMBOLS)
            s_stat[s_stat_used++] = {codes[i], 1};
        // a further distinct duration has no slot and is not counted
    }
    std::stable_sort(s_stat, s_stat + s_stat_used, [](const stat_slot &a, const stat_slot &b) {
        return a.count != b.count ? a.count > b.count : a.duration < b.duration;
    });
    PR_DEBUG_RAW("ir_time: %d\r\n", s_stat_used);
    for (uint8_t k = 0; k < s_stat_used; k++)
        PR_DEBUG_RAW("%04d %04d\r\n", s_stat[k].duration, (int)s_stat[k].count);
    return 1;
}
