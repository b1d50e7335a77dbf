// Key-line codec of the network-information files: the plain form of older files (read only) and
// the protected form (AES-128-GCM under a random storage key kept in its own file).
#include "z3_nwk_info_file.h"

#include "kora_gw_host_fs.h"
#include "pal_log.h"

#include "mbedtls/gcm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t k_nonce_len = 12;
constexpr size_t k_tag_len = 16;

int hex_nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hex_bytes(const char *text, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        int hi = hex_nibble(text[2 * i]);
        int lo = hi < 0 ? -1 : hex_nibble(text[2 * i + 1]);
        if (lo < 0) return -1;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

// Plain form: after the blank, 16 two-digit bytes separated by single blanks.
int decode_plain(const char *text, uint8_t key[16])
{
    if (strlen(text) < 47) return -1;
    for (int i = 0; i < 16; i++) {
        int hi = hex_nibble(text[i * 3]);
        int lo = hex_nibble(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return -1;
        if (i < 15 && text[i * 3 + 2] != ' ') return -1;
        key[i] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

int key_file_path(const char *dir, char *out, size_t len)
{
    if (!dir || !dir[0]) return -1;
    size_t l = strlen(dir);
    int n = snprintf(out, len, "%s%s%s", dir, dir[l - 1] == '/' ? "" : "/", Z3_NWK_INFO_KEY_FILE);
    return (n < 0 || (size_t)n >= len) ? -1 : 0;
}

int read_storage_key(const char *path, uint8_t k[16])
{
    int fd = kora_gw_host_fs_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    ssize_t n = read(fd, k, 16);
    close(fd);
    return n == 16 ? 0 : -1;
}

int random_bytes(uint8_t *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += (size_t)r;
    }
    return 0;
}

// The storage key of dir, made on first use: written to a temporary file, synced, then linked in
// place, so that a key file is either absent or whole.
int storage_key(const char *dir, bool create, uint8_t k[16])
{
    char path[300], tmp[310];
    if (key_file_path(dir, path, sizeof(path)) != 0) return -1;
    if (read_storage_key(path, k) == 0) return 0;
    if (!create) return -1;
    if (random_bytes(k, 16) != 0) {
        PR_ERR("net info storage key: no random source %d", errno);
        return -1;
    }
    snprintf(tmp, sizeof(tmp), "%s.new", path);
    kora_gw_host_fs_unlink(tmp);
    int fd = kora_gw_host_fs_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PR_ERR("net info storage key: cannot create %s: %d", tmp, errno);
        return -1;
    }
    fchmod(fd, 0600);
    bool ok = write(fd, k, 16) == 16 && fsync(fd) == 0;
    close(fd);
    // link fails when another writer won the race: its key is the one to use.
    if (ok && kora_gw_host_fs_link(tmp, path) != 0 && errno != EEXIST) ok = false;
    kora_gw_host_fs_unlink(tmp);
    if (!ok || read_storage_key(path, k) != 0) {
        PR_ERR("net info storage key: cannot store %s", path);
        return -1;
    }
    return 0;
}

int gcm(bool encrypt, const uint8_t sk[16], const uint8_t nonce[k_nonce_len], const uint8_t in[16],
        uint8_t out[16], uint8_t tag[k_tag_len])
{
    mbedtls_gcm_context ctx;
    mbedtls_gcm_init(&ctx);
    int rc = mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, sk, 128);
    if (rc == 0) {
        if (encrypt)
            rc = mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, 16, nonce, k_nonce_len, nullptr, 0, in, out,
                                           k_tag_len, tag);
        else
            rc = mbedtls_gcm_auth_decrypt(&ctx, 16, nonce, k_nonce_len, nullptr, 0, tag, k_tag_len, in, out);
    }
    mbedtls_gcm_free(&ctx);
    return rc == 0 ? 0 : -1;
}

int decode_protected(const char *dir, const char *text, uint8_t key[16])
{
    size_t body = Z3_NWK_INFO_KEY_TEXT_LEN - strlen(Z3_NWK_INFO_KEY_TAG);
    text += strlen(Z3_NWK_INFO_KEY_TAG);
    size_t l = strlen(text);
    while (l && (text[l - 1] == '\n' || text[l - 1] == '\r' || text[l - 1] == ' ')) l--;
    if (l != body) return -1;
    uint8_t raw[k_nonce_len + 16 + k_tag_len], sk[16], plain[16];
    if (hex_bytes(text, raw, sizeof(raw)) != 0) return -1;
    if (storage_key(dir, false, sk) != 0) {
        PR_ERR("net info key line: no storage key in %s", dir ? dir : "");
        return -1;
    }
    int rc = gcm(false, sk, raw, raw + k_nonce_len, plain, raw + k_nonce_len + 16);
    if (rc == 0) memcpy(key, plain, 16);
    else PR_ERR("net info key line: authentication failed");
    memset(sk, 0, sizeof(sk));
    memset(plain, 0, sizeof(plain));
    return rc;
}

} // namespace

int z3_nwk_info_key_decode(const char *backup_dir, const char *after_colon, uint8_t key[16])
{
    if (after_colon == nullptr || key == nullptr || after_colon[0] == '\0') return -1;
    const char *v = after_colon + 1;
    if (strncmp(v, Z3_NWK_INFO_KEY_TAG, strlen(Z3_NWK_INFO_KEY_TAG)) == 0)
        return decode_protected(backup_dir, v, key);
    return decode_plain(v, key);
}

int z3_nwk_info_key_encode(const char *backup_dir, const uint8_t key[16], char *out, size_t out_len)
{
    if (!key || !out || out_len < Z3_NWK_INFO_KEY_TEXT_LEN + 1) return -1;
    uint8_t sk[16], raw[k_nonce_len + 16 + k_tag_len];
    if (storage_key(backup_dir, true, sk) != 0) return -1;
    int rc = random_bytes(raw, k_nonce_len);
    if (rc == 0) rc = gcm(true, sk, raw, key, raw + k_nonce_len, raw + k_nonce_len + 16);
    memset(sk, 0, sizeof(sk));
    if (rc != 0) return -1;
    int n = snprintf(out, out_len, "%s", Z3_NWK_INFO_KEY_TAG);
    for (size_t i = 0; i < sizeof(raw); i++) n += snprintf(out + n, out_len - (size_t)n, "%02X", raw[i]);
    return 0;
}
