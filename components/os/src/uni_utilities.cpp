// Random numbers, text and number helpers, checksums and reference-counted data blocks.
#include "uni_utilities.h"

#include <string.h>

#include <atomic>

#include "kora_tls_rand.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {
// Set once the TLS generator is seeded; until then bytes come from the port (0..254).
std::atomic<int> s_rand_tls{0};
} // namespace

int uni_random_init(void) {
    if (s_rand_tls) return 0;
    int ret = kora_tls_rand_init();
    if (ret == 0) s_rand_tls = 1;
    return ret;
}

int uni_random_deinit(void) {
    s_rand_tls = 0;
    kora_tls_rand_deinit();
    return 0;
}

int uni_random_bytes(uint8_t *buf, uint32_t n) {
    if (!buf) return -2;
    if (s_rand_tls) return kora_tls_drbg_random(nullptr, buf, n);
    for (uint32_t i = 0; i < n; i++) buf[i] = (uint8_t)pal_system_get_random(255);
    return 0;
}

uint32_t uni_random_u32(void) {
    uint8_t b[4] = {0};
    uni_random_bytes(b, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

uint32_t uni_random_u31(void) { return uni_random_u32() & 0x7FFFFFFFu; }

uint32_t uni_random_range(uint32_t n) { return uni_random_u31() % (n ? n : 255); }

int uni_random_string(char *buf, uint32_t n) {
    static const char HEX[] = "0123456789abcdef";
    if (!buf) return -2;
    // One draw of the generator per piece rather than one per character: every envelope of the
    // cloud link takes its nonce from here.
    int ret = 0;
    for (uint32_t i = 0; i < n; i += 256) {
        uint32_t k = n - i < 256 ? n - i : 256;
        if (ret == 0) ret = uni_random_bytes((uint8_t *)buf + i, k);
        for (uint32_t j = i; j < i + k; j++) buf[j] = HEX[(uint8_t)buf[j] & 15];
    }
    return ret;
}

uint8_t uni_hex_value(char c) {
    if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint8_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint8_t)(c - 'A' + 10);
    return 0;
}

void uni_hexstr2bytes(uint8_t *out, const char *hex, uint32_t len) {
    if (!out || !hex) return;
    for (uint32_t i = 0; i + 1 < len; i += 2) {
        out[i / 2] = (uint8_t)(uni_hex_value(hex[i]) << 4 | uni_hex_value(hex[i + 1]));
    }
}

void uni_bytes2hexstr_case(char *out, const uint8_t *bytes, uint32_t n, int upper) {
    if (!out) return;
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint32_t i = 0; bytes && i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[bytes ? 2 * n : 0] = '\0';
}

char *uni_bytes2hexstr(char *out, const uint8_t *bytes, uint32_t n) {
    uni_bytes2hexstr_case(out, bytes, n, 1);
    return out;
}

int uni_strrchr_before(const char *text, uint32_t n, char c) {
    if (!text) return -1;
    size_t len = strlen(text);
    if (n >= len) return -1;
    for (size_t i = len - n; i-- > 0;) {
        if (text[i] == c) return (int)i;
    }
    return -2;
}

void uni_sort_bytes(int ascending, uint8_t *bytes, uint32_t n) {
    if (!bytes) return;
    for (uint32_t i = 0; i + 1 < n; i++) {
        for (uint32_t j = 0; j + 1 < n - i; j++) {
            bool swap = ascending ? bytes[j] > bytes[j + 1] : bytes[j] < bytes[j + 1];
            if (swap) {
                uint8_t t = bytes[j];
                bytes[j] = bytes[j + 1];
                bytes[j + 1] = t;
            }
        }
    }
}

char *mm_strdup(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char *p = (char *)pal_malloc(n);
    if (p) memcpy(p, text, n);
    return p;
}

bool uni_is_valid_version(const char *text) {
    if (!text) return false;
    size_t len = strlen(text);
    if (len == 0 || len > 10) return false;
    int dots = 0;
    int digits = 0;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '.') {
            if (i == 0 || text[i - 1] == '.' || dots >= 2) return false;
            dots++;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (digits > 7) return false;
            digits++;
        } else {
            return false;
        }
    }
    return text[len - 1] != '.';
}

int uni_mac_parse(const char *text, uint8_t mac[6]) {
    if (!text || !mac) return -1;
    size_t len = strlen(text);
    size_t step;
    if (len == 12)
        step = 2;
    else if (len == 17)
        step = 3;
    else
        return -1;
    for (size_t i = 0; i < 6; i++)
        mac[i] = (uint8_t)(uni_hex_value(text[i * step]) << 4 | uni_hex_value(text[i * step + 1]));
    return 0;
}

uint32_t uni_ipv4_parse(const char *text) {
    if (!text || !*text) return (uint32_t)-2;
    uint32_t part = 0;
    uint32_t result = 0;
    for (const char *p = text; *p; p++) {
        if (*p == '.') {
            part = 0;
            result <<= 8;
        } else {
            part = part * 10 + uni_hex_value(*p);
            if (p[1] == '.' || p[1] == '\0') result |= part & 0xFF;
        }
    }
    return result;
}

int uni_isalpha(int c) { return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ? c : 0; }

int uni_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int uni_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

int uni_strcmp(const char *a, const char *b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;
    while (*x && *x == *y) {
        x++;
        y++;
    }
    return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int qx_strncasecmp(const char *a, const char *b, size_t n) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    for (size_t i = 0; i < n; i++) {
        int ca = uni_tolower((unsigned char)a[i]);
        int cb = uni_tolower((unsigned char)b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

size_t uni_strlen(const char *s) { return s ? strlen(s) : 0; }
char *uni_strcpy(char *dst, const char *src) { return strcpy(dst, src); }
char *uni_strcat(char *dst, const char *src) { return strcat(dst, src); }

bool uni_dec_parse(int *out, const char *text, uint32_t n) {
    if (!out || !text || n == 0) return false;
    int v = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
}

int uni_digits_value(const uint8_t *digits, uint32_t start, uint32_t n) {
    if (!digits || start >= n) return -1;
    int v = 0;
    for (uint32_t i = start; i < n; i++) v = v * 10 + digits[i];
    return v;
}

uint32_t uni_int_to_digits(uint32_t value, uint8_t *out, uint32_t size) {
    uint32_t count = 0;
    for (uint32_t v = value; v; v /= 10) count++;
    if (!out || size < count) return 0;
    for (uint32_t i = count; i-- > 0; value /= 10) out[i] = (uint8_t)(value % 10);
    return count;
}

void uni_reverse(uint8_t *bytes, uint32_t n) {
    if (!bytes) return;
    uint16_t len = (uint16_t)n;
    for (uint16_t i = 0, j = len ? (uint16_t)(len - 1) : 0; i < j; i++, j--) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

void uni_reverse_copy(uint8_t *out, const uint8_t *in, uint32_t n) {
    if (!out || !in) return;
    for (uint32_t i = 0; i < n; i++) out[i] = in[n - 1 - i];
}

uint32_t uni_popcount(uint32_t v) {
    uint32_t c = 0;
    for (; v; v &= v - 1) c++;
    return c;
}

uint32_t uni_count_leading_zeros(uint32_t v) {
    if (!v) return 32;
    uint32_t c = 0;
    while (!(v & 0x80000000u)) {
        v <<= 1;
        c++;
    }
    return c;
}

uint8_t uni_sum8(const uint8_t *bytes, uint32_t n) {
    uint8_t s = 0;
    for (uint32_t i = 0; bytes && i < n; i++) s = (uint8_t)(s + bytes[i]);
    return s;
}

uint16_t uni_sum16(const uint8_t *bytes, uint32_t n) {
    uint16_t s = 0;
    for (uint32_t i = 0; bytes && i < n; i++) s = (uint16_t)(s + bytes[i]);
    return s;
}

RFC_DATA_S *cr_rfc_data(void *data, uint32_t len, int copy, int count) {
    if (!data || len == 0) return nullptr;
    size_t size = sizeof(RFC_DATA_S) + (copy == 1 ? len : 0);
    RFC_DATA_S *rfc = (RFC_DATA_S *)pal_malloc(size);
    if (!rfc) return nullptr;
    memset(rfc, 0, sizeof(*rfc));
    if (pal_mutex_create_init(&rfc->mutex) != 0) {
        pal_free(rfc);
        return nullptr;
    }
    rfc->copied = copy == 1;
    rfc->count = count;
    rfc->len = len;
    if (copy == 1) {
        rfc->data = rfc + 1;
        memcpy(rfc->data, data, len);
    } else {
        rfc->data = data;
    }
    return rfc;
}

void rfc_data_add_ref(RFC_DATA_S *rfc) {
    if (!rfc) return;
    pal_mutex_lock(rfc->mutex);
    rfc->count++;
    pal_mutex_unlock(rfc->mutex);
}

void rfc_data_free(RFC_DATA_S *rfc) {
    if (!rfc) return;
    pal_mutex_release(rfc->mutex);
    if (!rfc->copied) pal_free(rfc->data);
    pal_free(rfc);
}

void rfc_data_release(RFC_DATA_S *rfc) {
    if (!rfc) return;
    pal_mutex_lock(rfc->mutex);
    int left = --rfc->count;
    pal_mutex_unlock(rfc->mutex);
    if (left == 0) rfc_data_free(rfc);
}
