// Key exchange sessions of both roles: the frame, its checks and the state machine.
#include "lan_key_exch.h"

#include "lan_crypto.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"

#include <string.h>

namespace {

// Runs a three-message handshake in which two holders of the same key prove it to each other and
// derive a session key. A sends a random, B answers with its own random and an HMAC of A's, and A
// returns an HMAC of B's. lan_key_exch_on_data_recv checks a received frame and hands its
// decrypted payload to on_msg, which advances the state and replies through __send_frame. B is
// done once the proof is right; A is done when the connection then closes. The session is not
// locked here, so its caller has to serialize the calls.
const uint8_t kHead[2] = {0x55, 0xAA};
const uint8_t kTail[2] = {0xAA, 0x55};

// Layout: head at 0, a zero byte at 2, type at 3, length at 4, ret at 8, then payload, 32 bytes of
// HMAC and the tail. The length field leaves out the 12 bytes before the payload: a 32-byte proof
// has length 66 and takes 78 bytes in all.
#define OFF_TYPE 3
#define OFF_LEN 4
#define OFF_RET 8
#define OFF_PAYLOAD 12
#define LEN_FIELD_EXTRA 34 // hmac 32 and tail 2 beside the payload
#define FAIL_BYTE 0x20

// The frame length of each type's well-formed frame (its length field).
uint32_t expected_len(uint8_t type)
{
    // Zero marks an unknown type, which the receiver rejects. A new message type needs its length
    // here as well as a branch in on_msg.
    switch (type) {
    case LAN_KEY_EXCH_RAND_A:
        return LAN_KEY_EXCH_RAND_LEN + LEN_FIELD_EXTRA;
    case LAN_KEY_EXCH_RAND_B:
        return LAN_KEY_EXCH_RAND_LEN + LAN_HMAC_LEN + LEN_FIELD_EXTRA;
    case LAN_KEY_EXCH_PROOF:
        return LAN_HMAC_LEN + LEN_FIELD_EXTRA;
    default:
        return 0;
    }
}

void fail(lan_key_exch_session *s)
{
    s->state = s->role == LAN_KEY_EXCH_ROLE_A ? LAN_KEY_EXCH_A_FAIL : LAN_KEY_EXCH_B_FAIL;
}

int derive_into(lan_key_exch_session *s)
{
    return lan_key_exch_derive(s->key, s->rand_a, s->rand_b, s->session_key);
}

// Acts only when the type fits the current state; a repeated or early message returns -1 and
// leaves the state alone. The payload is read without length checks because the receiver has
// already compared the length field with expected_len.
int on_msg(lan_key_exch_session *s, uint8_t type, const uint8_t *plain)
{
    uint8_t mac[LAN_HMAC_LEN];
    int r;
    if (type == LAN_KEY_EXCH_RAND_A && s->state == LAN_KEY_EXCH_B_WAIT_A) {
        memcpy(s->rand_a, plain, LAN_KEY_EXCH_RAND_LEN);
        uint8_t out[LAN_KEY_EXCH_RAND_LEN + LAN_HMAC_LEN];
        r = lan_random_mod255(s->rand_b, LAN_KEY_EXCH_RAND_LEN);
        if (r == 0)
            r = lan_hmac_sha256(s->key, LAN_KEY_EXCH_KEY_LEN, s->rand_a, LAN_KEY_EXCH_RAND_LEN, mac);
        if (r == 0) {
            // The random comes first and the HMAC follows it; A's branch below reads them at the
            // same offsets.
            memcpy(out, s->rand_b, LAN_KEY_EXCH_RAND_LEN);
            memcpy(out + LAN_KEY_EXCH_RAND_LEN, mac, LAN_HMAC_LEN);
            r = __send_frame(s, 0, LAN_KEY_EXCH_RAND_B, out, sizeof out);
        }
        s->state = r == 0 ? LAN_KEY_EXCH_B_WAIT_PROOF : LAN_KEY_EXCH_B_FAIL;
        return r;
    }
    if (type == LAN_KEY_EXCH_PROOF && s->state == LAN_KEY_EXCH_B_WAIT_PROOF) {
        r = lan_hmac_sha256(s->key, LAN_KEY_EXCH_KEY_LEN, s->rand_b, LAN_KEY_EXCH_RAND_LEN, mac);
        // The order matters: the key is derived only after the proof matched, and the state
        // becomes done only after the key is in place.
        if (r == 0 && lan_mem_equal(mac, plain, LAN_HMAC_LEN) && derive_into(s) == 0) {
            // No success message is sent. A waits for the connection to close, so the owner of
            // this session has to close the socket to let A finish.
            s->state = LAN_KEY_EXCH_B_DONE;
            return 0;
        }
        // The initiator does not hold the key: it gets a frame that fails its checks.
        static const uint8_t one = FAIL_BYTE;
        // The length field becomes 1 + 34 = 35, less than a RAND_B frame needs, so A rejects it
        // instead of taking the close that follows for success. The send result is ignored, as the
        // session fails either way.
        __send_frame(s, 0, LAN_KEY_EXCH_RAND_B, &one, 1);
        s->state = LAN_KEY_EXCH_B_FAIL;
        return -1;
    }
    if (type == LAN_KEY_EXCH_RAND_B && s->state == LAN_KEY_EXCH_A_WAIT_B) {
        r = lan_hmac_sha256(s->key, LAN_KEY_EXCH_KEY_LEN, s->rand_a, LAN_KEY_EXCH_RAND_LEN, mac);
        if (r != 0 || !lan_mem_equal(mac, plain + LAN_KEY_EXCH_RAND_LEN, LAN_HMAC_LEN)) {
            s->state = LAN_KEY_EXCH_A_FAIL;
            return -1;
        }
        // B's random is stored only after B has shown that it holds the key.
        memcpy(s->rand_b, plain, LAN_KEY_EXCH_RAND_LEN);
        r = lan_hmac_sha256(s->key, LAN_KEY_EXCH_KEY_LEN, s->rand_b, LAN_KEY_EXCH_RAND_LEN, mac);
        if (r == 0)
            r = __send_frame(s, 0, LAN_KEY_EXCH_PROOF, mac, LAN_HMAC_LEN);
        // A cannot know yet whether B accepts the proof, so it derives no session key at this
        // point.
        s->state = r == 0 ? LAN_KEY_EXCH_A_WAIT_CLOSE : LAN_KEY_EXCH_A_FAIL;
        return r;
    }
    PR_WARN("msg type:%d state:%d ", type, s->state);
    return -1;
}

} // namespace

// XOR gives both sides the same input whichever random is their own, for example 0x0F ^ 0x35 =
// 0x3A. The session key is the start of that input encrypted under the shared key.
int lan_key_exch_derive(const uint8_t *key, const uint8_t *rand_a, const uint8_t *rand_b, uint8_t *out)
{
    // enc is larger than the key because the cipher appends a padding block to its output.
    uint8_t x[LAN_KEY_EXCH_RAND_LEN], enc[32];
    for (int i = 0; i < LAN_KEY_EXCH_RAND_LEN; i++)
        x[i] = (uint8_t)(rand_a[i] ^ rand_b[i]);
    int r = lan_ecb_encrypt(key, x, sizeof x, enc);
    if (r == 0)
        memcpy(out, enc, LAN_KEY_EXCH_KEY_LEN);
    memset(x, 0, sizeof x);
    memset(enc, 0, sizeof enc);
    return r;
}

int lan_key_exch_session_alloc(uint8_t role, int sock, const uint8_t *key, lan_key_exch_session **out)
{
    if (!key || !out) {
        PR_ERR("param is invalid");
        return -2;
    }
    lan_key_exch_session *s = (lan_key_exch_session *)pal_malloc(sizeof(lan_key_exch_session));
    if (!s) {
        PR_ERR("malloc %d error", (int)sizeof(lan_key_exch_session));
        return -3;
    }
    memset(s, 0, sizeof *s);
    s->role = role;
    s->sock = sock;
    // The key is copied, so the caller may drop its own. The socket is only borrowed: freeing the
    // session does not close it.
    memcpy(s->key, key, LAN_KEY_EXCH_KEY_LEN);
    // Any role other than B starts as an initiator.
    s->state = role == LAN_KEY_EXCH_ROLE_B ? LAN_KEY_EXCH_B_WAIT_A : LAN_KEY_EXCH_A_INIT;
    *out = s;
    return 0;
}

void lan_key_exch_session_free(lan_key_exch_session *s)
{
    if (!s)
        return;
    memset(s, 0, sizeof *s); // the keys go with it
    pal_free(s);
}

int __send_frame(lan_key_exch_session *s, uint32_t ret, uint8_t type, const uint8_t *payload, uint32_t n)
{
    // The overhead has to equal 12 + 34 = 46, the bytes this layout places around the payload.
    uint32_t total = n + LAN_KEY_EXCH_OVERHEAD;
    // One allocation holds the frame and, behind it, room for the padded cipher output, so a
    // single free covers both.
    uint8_t *f = (uint8_t *)pal_malloc(total + lan_ecb_padded_len(n));
    if (!f)
        return -3;
    uint8_t *enc = f + total;
    memcpy(f, kHead, 2);
    f[2] = 0;
    f[OFF_TYPE] = type;
    lan_put_be32(f + OFF_LEN, n + LEN_FIELD_EXTRA);
    lan_put_be32(f + OFF_RET, ret);
    int r = lan_ecb_encrypt(s->key, payload, n, enc);
    if (r != 0) {
        PR_ERR("aes128_ecb_decode error: %d", r);
        pal_free(f);
        return r;
    }
    // Only the payload's own blocks go out, not the padding block the cipher appends.
    memcpy(f + OFF_PAYLOAD, enc, n);
    // Taken over the encrypted payload, which lets the receiver check it before decrypting.
    r = lan_hmac_sha256(s->key, LAN_KEY_EXCH_KEY_LEN, f + OFF_PAYLOAD, n, f + OFF_PAYLOAD + n);
    memcpy(f + OFF_PAYLOAD + n + LAN_HMAC_LEN, kTail, 2);
    int sent = r == 0 ? kora_hal_net_send(s->sock, f, total) : 0;
    memset(enc, 0, lan_ecb_padded_len(n));
    pal_free(f);
    if (r != 0)
        return r;
    // A partial send counts as a failure; the rest is not sent later.
    return sent == (int)total ? 0 : LAN_KEY_EXCH_ERR_SEND;
}

// Needs an established connection. The state changes only after the frame went out, so a failure
// leaves the session in its initial state.
int lan_key_exch_send_randA_msg(lan_key_exch_session *s)
{
    if (!s)
        return -2;
    int r = lan_random_mod255(s->rand_a, LAN_KEY_EXCH_RAND_LEN);
    if (r == 0)
        r = __send_frame(s, 0, LAN_KEY_EXCH_RAND_A, s->rand_a, LAN_KEY_EXCH_RAND_LEN);
    if (r != 0) {
        PR_ERR("__send_frame:%d", r);
        return r;
    }
    s->state = LAN_KEY_EXCH_A_WAIT_B;
    return 0;
}

int lan_key_exch_on_data_recv(lan_key_exch_session *s)
{
    if (!s)
        return -2;
    int n = kora_hal_net_recv(s->sock, s->rx, sizeof s->rx);
    if (n <= 0) {
        if (s->state == LAN_KEY_EXCH_A_WAIT_CLOSE) {
            // The responder closes after it checked the proof: the exchange is done.
            if (derive_into(s) != 0)
                return -1;
            s->state = LAN_KEY_EXCH_A_DONE;
            return 0;
        }
        PR_ERR("recv ret:%d state:%d errno:%d", n, s->state, pal_net_get_errno());
        return LAN_KEY_EXCH_ERR_FRAME;
    }
    // A frame must come whole in one receive; what follows it is not looked at.
    if ((uint32_t)n < LAN_KEY_EXCH_OVERHEAD) {
        PR_ERR("not enough data");
        return LAN_KEY_EXCH_ERR_FRAME;
    }
    if (memcmp(s->rx, kHead, 2) != 0) {
        PR_ERR("data is invalid");
        return LAN_KEY_EXCH_ERR_FRAME;
    }
    uint8_t type = s->rx[OFF_TYPE];
    uint32_t want = expected_len(type);
    if (!want) {
        PR_ERR("unknow type: %d", type);
        return LAN_KEY_EXCH_ERR_FRAME;
    }
    uint32_t f = lan_get_be32(s->rx + OFF_LEN);
    // The sum is done in 64 bits, since a length near the 32-bit maximum would wrap: 0xFFFFFFFF +
    // 12 would become 11 and pass.
    if (f < want || (uint64_t)f + OFF_PAYLOAD > (uint64_t)n) {
        PR_ERR("len is invalid head len:%u valid len:%u recv len:%d", f, want, n);
        return LAN_KEY_EXCH_ERR_FRAME;
    }
    // The payload is f - 34 bytes long, so the tail starts at 12 + (f - 34) + 32 = f + 10 and the
    // HMAC at f - 22. For f = 66 these are 76 and 44.
    if (memcmp(s->rx + f + 10, kTail, 2) != 0) {
        PR_ERR("tail is invald: %x", (unsigned)(s->rx[f + 10] << 8 | s->rx[f + 11]));
        return LAN_KEY_EXCH_ERR_FRAME;
    }
    uint8_t mac[LAN_HMAC_LEN];
    int r = lan_hmac_sha256(s->key, LAN_KEY_EXCH_KEY_LEN, s->rx + OFF_PAYLOAD, want - LEN_FIELD_EXTRA, mac);
    if (r != 0 || !lan_mem_equal(mac, s->rx + f - 22, LAN_HMAC_LEN)) {
        PR_ERR("hmac is not match");
        return LAN_KEY_EXCH_ERR_FRAME;
    }
    uint8_t plain[LAN_KEY_EXCH_RX_MAX];
    r = lan_ecb_decrypt(s->key, s->rx + OFF_PAYLOAD, f - LEN_FIELD_EXTRA, plain);
    if (r != 0) {
        PR_ERR("aes128_ecb_decode error: %d", r);
        return r;
    }
    r = on_msg(s, type, plain);
    // Wiped whatever on_msg returned, as the plaintext holds the randoms the session key comes
    // from.
    memset(plain, 0, sizeof plain);
    return r;
}

// For callers that learn of the close as a connection error. It ends like the close in
// lan_key_exch_on_data_recv: success if A was waiting for it, failure in any other state.
int lan_key_exch_on_conn_err(lan_key_exch_session *s)
{
    if (!s)
        return -2;
    if (s->state == LAN_KEY_EXCH_A_WAIT_CLOSE && derive_into(s) == 0) {
        s->state = LAN_KEY_EXCH_A_DONE;
        return 0;
    }
    fail(s);
    return -1;
}

int lan_key_exch_get_session_key(const lan_key_exch_session *s, uint8_t *key)
{
    if (!s || !key)
        return -2;
    // Also serves as the completion test: the initiator's loop calls it after each accepted
    // message and takes -1 as still running.
    if (s->state != LAN_KEY_EXCH_A_DONE && s->state != LAN_KEY_EXCH_B_DONE)
        return -1;
    memcpy(key, s->session_key, LAN_KEY_EXCH_KEY_LEN);
    return 0;
}
