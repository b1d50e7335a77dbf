// CTR-DRBG of the TLS client, seeded from the platform entropy source.
#include "kora_tls_rand.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "pal_log.h"
#include "pal_system.h"

namespace {

// Personalisation text mixed into the seed.
const char PERS[] = "qx_gw_rand";

// State of the one shared generator. The mutex guards seeded and both contexts; drbg draws on
// entropy through the pointer given at seeding, so the two are set up and freed as a pair.
struct tls_rand {
    MUTEX_HANDLE mutex;
    bool seeded;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

tls_rand s_rand;

int ensure_mutex() {
    if (s_rand.mutex) return 0;
    return pal_mutex_create_init(&s_rand.mutex);
}

} // namespace

int kora_tls_rand_init(void) {
    int ret = ensure_mutex();
    if (ret != 0) return ret;
    pal_mutex_lock(s_rand.mutex);
    // A repeated init reseeds: the old contexts are freed before being initialised again, and
    // seeded drops to false so that a failing seed leaves requests refused with -1.
    if (s_rand.seeded) {
        mbedtls_ctr_drbg_free(&s_rand.drbg);
        mbedtls_entropy_free(&s_rand.entropy);
        s_rand.seeded = false;
    }
    mbedtls_entropy_init(&s_rand.entropy);
    mbedtls_ctr_drbg_init(&s_rand.drbg);
    ret = mbedtls_ctr_drbg_seed(&s_rand.drbg, mbedtls_entropy_func, &s_rand.entropy,
                                (const unsigned char *)PERS, sizeof(PERS) - 1);
    if (ret != 0) {
        mbedtls_ctr_drbg_free(&s_rand.drbg);
        mbedtls_entropy_free(&s_rand.entropy);
        pal_mutex_unlock(s_rand.mutex);
        PR_ERR("mbedtls_ctr_drbg_seed fail. %d", ret);
        return ret;
    }
    s_rand.seeded = true;
    pal_mutex_unlock(s_rand.mutex);
    PR_NOTICE("kora_tls_rand_init ok!");
    return 0;
}

int kora_tls_drbg_random(void *ctx, unsigned char *out, size_t len) {
    (void)ctx;
    if (!out && len) return -2;
    if (!s_rand.mutex) return -1;
    pal_mutex_lock(s_rand.mutex);
    int ret = s_rand.seeded ? 0 : -1;
    // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes a call.
    while (ret == 0 && len > 0) {
        // With a maximum of 1024, a request for 2500 bytes takes rounds of 1024, 1024 and 452. If
        // a round fails the loop stops, and the caller must discard out even though its front may
        // be filled.
        size_t n = len > MBEDTLS_CTR_DRBG_MAX_REQUEST ? MBEDTLS_CTR_DRBG_MAX_REQUEST : len;
        ret = mbedtls_ctr_drbg_random(&s_rand.drbg, out, n);
        out += n;
        len -= n;
    }
    pal_mutex_unlock(s_rand.mutex);
    return ret;
}

int kora_tls_rand_deinit(void) {
    if (!s_rand.mutex) return 0;
    pal_mutex_lock(s_rand.mutex);
    // The mutex itself is kept, so a kora_tls_drbg_random call arriving later can still lock it,
    // finds seeded false and returns -1.
    if (s_rand.seeded) {
        mbedtls_ctr_drbg_free(&s_rand.drbg);
        mbedtls_entropy_free(&s_rand.entropy);
        s_rand.seeded = false;
    }
    pal_mutex_unlock(s_rand.mutex);
    return 0;
}
