// Connection to the maker's log server: resolve, connect (TCP then verified TLS), login and
// heartbeat, the reader with frame reassembly, frame writes, acknowledged log frames, the server's
// commands and the teardown.
#include "quarn_log_client.h"

#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "pal_log.h"
#include "quarn_dev_register.h"
#include "quarn_log.h"
#include "quarn_log_file.h"
#include "quarn_log_upload.h"
#include "quarn_utilities.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <vector>

int quarn_log_upload_on = 0;
// Dotted IPv4 text, empty while no look-up has succeeded. quarn_serverinfo_init writes it and
// quarn_tcp_connect_once reads it.
char quarn_server_ip[20];

namespace {

// A socket read of the reader never waits longer than this inside the write lock.
const int k_read_timeout_ms = 200;
// Handshake and writes give up after this long on a peer that stops answering.
const int k_io_timeout_s = 10;
// Bytes taken per read. A frame may span several reads; s_sess.rx holds the unfinished part
// between them.
const int k_read_size = 1024;

// Guards s_info alone. teardown_locked takes it with s_write_lock already held, so code holding
// this one must not ask for s_write_lock.
pthread_mutex_t s_state_lock = PTHREAD_MUTEX_INITIALIZER;
quarn_tcp_info s_info;

pthread_mutex_t s_reconnect_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_reconnect_cond = PTHREAD_COND_INITIALIZER;
// At 0 or more the connect thread may connect; -1 means a connection is up and the thread waits.
// It starts at 0, so the first attempt runs at once.
int s_reconnect = 0;

// Guards the TLS session and every call on it.
pthread_mutex_t s_write_lock = PTHREAD_MUTEX_INITIALIZER;
// The three belong to one connection: ssl null goes with fd -1, and rx is reset on each change so
// that no bytes of an old stream join a new one.
struct session {
    SSL *ssl;
    int fd;
    quarn_frame_rx rx;
};
session s_sess = {nullptr, -1, {{0}, 0}};

// The TLS context, made on the first connect and again when the CA file setting changes.
pthread_mutex_t s_ctx_lock = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX *s_ctx = nullptr;
std::string s_ctx_ca;

// Replaces the real pause when set; null means nanosleep.
void (*volatile s_sleep_hook)(unsigned) = nullptr;

pthread_mutex_t s_threads_lock = PTHREAD_MUTEX_INITIALIZER;
bool s_threads_started = false;

// ---- A socket BIO that writes with MSG_NOSIGNAL: a peer that has gone answers EPIPE instead of
// ending the process with SIGPIPE.

BIO_METHOD *s_bio_method = nullptr;
pthread_once_t s_bio_once = PTHREAD_ONCE_INIT;

// The descriptor is kept in the BIO's data pointer itself, so nothing is allocated or freed for
// it.
int bio_fd(BIO *b)
{
    return (int)(intptr_t)BIO_get_data(b);
}

// EAGAIN is also what an expired SO_RCVTIMEO or SO_SNDTIMEO gives. Marked as a retry, it reaches
// the caller as SSL_ERROR_WANT_READ or WANT_WRITE instead of a broken session.
bool io_retryable(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// The retry flags are cleared first, since a flag left from an earlier call would make a real
// error look temporary.
int bio_write(BIO *b, const char *data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t r = send(bio_fd(b), data, (size_t)len, MSG_NOSIGNAL);
    if (r < 0 && io_retryable(errno))
        BIO_set_retry_write(b);
    return (int)r;
}

int bio_read(BIO *b, char *data, int len)
{
    BIO_clear_retry_flags(b);
    ssize_t r = recv(bio_fd(b), data, (size_t)len, 0);
    if (r < 0 && io_retryable(errno))
        BIO_set_retry_read(b);
    return (int)r;
}

int bio_puts(BIO *b, const char *text)
{
    return bio_write(b, text, (int)strlen(text));
}

// OpenSSL flushes its BIO during the handshake and takes 0 as a failure, so the flush answers 1
// although there is nothing buffered here. Commands not handled answer 0.
long bio_ctrl(BIO *b, int cmd, long, void *ptr)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_C_GET_FD:
        if (ptr)
            *(int *)ptr = bio_fd(b);
        return bio_fd(b);
    default:
        return 0;
    }
}

// OpenSSL refuses to read or write through a BIO not marked as initialised. The descriptor is -1
// until bio_for_socket stores the real one.
int bio_create(BIO *b)
{
    BIO_set_data(b, (void *)(intptr_t)-1);
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO *)
{
    return 1; // the socket belongs to the session and is closed by the teardown
}

// Runs once through pthread_once. s_bio_method is set last, so it stays null if the method could
// not be made and bio_for_socket then returns null.
void bio_method_init()
{
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "quarn_socket");
    if (!m)
        return;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    s_bio_method = m;
}

BIO *bio_for_socket(int fd)
{
    pthread_once(&s_bio_once, bio_method_init);
    if (!s_bio_method)
        return nullptr;
    BIO *b = BIO_new(s_bio_method);
    if (b)
        BIO_set_data(b, (void *)(intptr_t)fd);
    return b;
}

// ---- TLS context.

SSL_CTX *make_ctx(const char *ca_file)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A peer that closes without close_notify reads as an orderly end of the stream.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Lets a repeated SSL_write pass the same bytes from a different address without being
    // rejected.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    int ok = (ca_file && *ca_file) ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr)
                                   : SSL_CTX_set_default_verify_paths(ctx);
    if (ok != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The context for the CA file in force; a new reference the caller frees.
SSL_CTX *get_ctx(const char *ca_file)
{
    // ca_file must not be null here, unlike in make_ctx, because it is compared with and stored in
    // a std::string. Empty selects the system's store.
    pthread_mutex_lock(&s_ctx_lock);
    if (s_ctx && s_ctx_ca != ca_file) {
        SSL_CTX_free(s_ctx);
        s_ctx = nullptr;
    }
    if (!s_ctx) {
        s_ctx = make_ctx(ca_file);
        // s_ctx stays null after a failure, so the next connection attempt tries to build the
        // context again.
        if (!s_ctx) {
            ERR_print_errors_fp(stderr);
            QUARN_DBG_L(QUARN_DBG_EVENT, "SSL_CTX_new Failed!");
        } else {
            s_ctx_ca = ca_file;
        }
    }
    SSL_CTX *ctx = s_ctx;
    // Taken under the lock: if another thread drops s_ctx right afterwards, the caller's own
    // reference keeps the context alive.
    if (ctx)
        SSL_CTX_up_ref(ctx);
    pthread_mutex_unlock(&s_ctx_lock);
    return ctx;
}

// Splits milliseconds into seconds and microseconds: 200 becomes {0, 200000} and 10000 becomes
// {10, 0}.
void set_timeouts(int fd, int recv_ms, int send_ms)
{
    struct timeval rt = {recv_ms / 1000, (recv_ms % 1000) * 1000};
    struct timeval st = {send_ms / 1000, (send_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof(rt));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &st, sizeof(st));
}

// With raise set, value is ignored and the counter goes up by one, so -1 becomes 0 and frees the
// waiting connect thread. Without it the counter is set to value.
void reconnect_set(int value, bool raise)
{
    pthread_mutex_lock(&s_reconnect_lock);
    if (raise)
        s_reconnect++;
    else
        s_reconnect = value;
    pthread_cond_broadcast(&s_reconnect_cond);
    pthread_mutex_unlock(&s_reconnect_lock);
}

void reconnect_wait()
{
    pthread_mutex_lock(&s_reconnect_lock);
    // A loop, because a condition wait may return without a signal and a broadcast is also sent
    // when the counter is set to -1.
    while (s_reconnect < 0)
        pthread_cond_wait(&s_reconnect_cond, &s_reconnect_lock);
    pthread_mutex_unlock(&s_reconnect_lock);
}

// Teardown with the write lock held. Runs once per connection: a second caller finds no session.
void teardown_locked()
{
    if (!s_sess.ssl)
        return;
    // Cleared before the pause and the shutdown, so that the heartbeat, upload and reader code
    // already sees the connection as gone while this one is being closed.
    quarn_tcp_info_clear();
    quarn_client_sleep_ms(100);
    int r = SSL_shutdown(s_sess.ssl);
    if (r != 0)
        QUARN_DBG_L(QUARN_DBG_EVENT, "SSL_shutdown Sucess!");
    else
        QUARN_DBG_L(QUARN_DBG_EVENT, "SSL_shutdown Failed!");
    SSL_free(s_sess.ssl);
    s_sess.ssl = nullptr;
    close(s_sess.fd);
    s_sess.fd = -1;
    quarn_frame_rx_reset(&s_sess.rx);
    // OpenSSL's error queue belongs to the thread; entries left here could mislead a later
    // SSL_get_error on it.
    ERR_clear_error();
    quarn_client_sleep_ms(100);
    // Comes last, when ssl and fd are already reset, so the connect thread wakes to an empty
    // session.
    reconnect_set(0, true);
}

// Teardown of the connection on sock only: a caller holding an older descriptor leaves a newer
// connection alone.
void teardown_of(int sock)
{
    pthread_mutex_lock(&s_write_lock);
    if (s_sess.ssl && s_sess.fd == sock)
        teardown_locked();
    pthread_mutex_unlock(&s_write_lock);
}

// Copies the bytes, because the frames are handled after the write lock is released, when the
// receive buffer may have changed.
void collect_frame(const uint8_t *frame, size_t len, void *ctx)
{
    static_cast<std::vector<std::string> *>(ctx)->emplace_back((const char *)frame, len);
}

// Builds the whole dump as one string and writes it with one call. With bytes false only the
// length is printed. Each hex row holds 16 bytes.
void print_frame_dump(const uint8_t *frame, int len, bool bytes)
{
    char stamp[26];
    struct tm tm;
    quarn_log_local_now(&tm);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S QUARN", &tm);
    std::string out = std::string("[") + stamp + "] " QUARN_YELLOW "[" + quarn_log_base_name(__FILE__) +
                      ":" + std::to_string(__LINE__) + "]" + "buf length=" + std::to_string(len) + "\n";
    if (bytes) {
        out += QUARN_GREEN;
        char hex[4];
        for (int i = 0; i < len; i++) {
            snprintf(hex, sizeof(hex), "%02X ", frame[i]);
            out += hex;
            if (i % 16 == 15)
                out += "\n";
        }
        out += QUARN_RESET "\n";
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

} // namespace

// ---- Pauses and the MAC text.

void quarn_client_set_sleep(void (*sleep_ms)(unsigned ms))
{
    s_sleep_hook = sleep_ms;
}

void quarn_client_sleep_ms(unsigned ms)
{
    // Read once into a local, so that a hook removed between the test and the call cannot lead to
    // a call through null.
    void (*hook)(unsigned) = s_sleep_hook;
    if (hook) {
        hook(ms);
        return;
    }
    // 1500 ms becomes {1, 500000000}. nanosleep puts the time left back into ts, so a signal
    // resumes the pause instead of restarting it.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void quarn_client_mac(char out[18])
{
    memset(out, 0, 18);
    if (quarn_mac_text[0]) {
        // Copies the 17 characters; the NUL comes from the memset above.
        memcpy(out, quarn_mac_text, 17);
        return;
    }
    // The log client starts before main has read the MAC: read it here.
    char ifname[PKL_IFNAME_MAX];
    pkl_wired_ifname(ifname);
    quarn_get_mac(out, ifname);
}

// ---- Connection state.

quarn_tcp_info quarn_tcp_info_get(void)
{
    pthread_mutex_lock(&s_state_lock);
    quarn_tcp_info copy = s_info;
    pthread_mutex_unlock(&s_state_lock);
    return copy;
}

// Changes only the fields named in mask and ignores the others in values. sock and tcp_connect
// share one bit, so a reader never sees a new descriptor with the old connection flag.
void quarn_tcp_info_set(int mask, const quarn_tcp_info *values)
{
    if (!values)
        return;
    pthread_mutex_lock(&s_state_lock);
    if (mask & QUARN_TCP_SET_SOCK) {
        s_info.sock = values->sock;
        s_info.tcp_connect = values->tcp_connect;
    }
    if (mask & QUARN_TCP_SET_LOGIN)
        s_info.tcp_login = values->tcp_login;
    if (mask & QUARN_TCP_SET_ACK)
        s_info.uplog_ack = values->uplog_ack;
    pthread_mutex_unlock(&s_state_lock);
}

void quarn_tcp_info_clear(void)
{
    pthread_mutex_lock(&s_state_lock);
    memset(&s_info, 0, sizeof(s_info));
    pthread_mutex_unlock(&s_state_lock);
}

// Called when the server confirms an upload; quarn_log_file_send polls for this flag.
void quarn_tcp_set_ack(void)
{
    quarn_tcp_info v = {0, 0, 0, 1};
    quarn_tcp_info_set(QUARN_TCP_SET_ACK, &v);
}

int quarn_tcp_reconnect_get(void)
{
    pthread_mutex_lock(&s_reconnect_lock);
    int v = s_reconnect;
    pthread_mutex_unlock(&s_reconnect_lock);
    return v;
}

// ---- Resolve.

int quarn_serverinfo_init(void)
{
    quarn_client_settings cfg;
    quarn_client_settings_get(&cfg);
    char ip[INET_ADDRSTRLEN] = "";
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET; // the connect speaks IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(cfg.log_host, nullptr, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo error: %s\n", gai_strerror(rc));
    } else {
        if (res && res->ai_family == AF_INET) {
            inet_ntop(AF_INET, &((struct sockaddr_in *)res->ai_addr)->sin_addr, ip, sizeof(ip));
            printf("%s: %s\n", "IPv4", ip);
            fflush(stdout);
        }
        freeaddrinfo(res);
    }
    // Also runs after a failed look-up, when ip is still empty, so an older address is not kept.
    snprintf(quarn_server_ip, sizeof(quarn_server_ip), "%s", ip);
    if (!quarn_server_ip[0]) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Get Ip Failed");
        return -1;
    }
    char mac[18];
    quarn_client_mac(mac);
    QUARN_DBG_L(QUARN_DBG_DETAIL, "Get Ip Success :%s", quarn_server_ip);
    QUARN_DBG_L(QUARN_DBG_DETAIL, "mac :%s", mac);
    // Its result is ignored: a failed registration does not hold back the log client. It repeats
    // with each successful look-up, and the waiting thread stops after the first.
    quarn_dev_register();
    return 1;
}

// Ends after one successful look-up and one attempt to start the worker threads. Until then it
// looks up again after each 5 s pause, without a limit.
void *pthread_quarn_wait_network(void *)
{
    // The first look-up runs at once; a name server that does not answer holds up this thread
    // only, never the start of the panel.
    if (quarn_serverinfo_init() == 1) {
        if (quarn_log_thread_init() == 1)
            QUARN_DBG_L(QUARN_DBG_DETAIL, "Quarn_log_start Success :%s", quarn_server_ip);
        else
            QUARN_DBG_L(QUARN_DBG_FAIL, "Quarn_tcp_thread_init Failed");
        return nullptr;
    }
    QUARN_DBG_L(QUARN_DBG_EVENT, "No Network,Wait Network...");
    for (;;) {
        quarn_client_sleep_ms(5000);
        if (quarn_serverinfo_init() == 1)
            break;
    }
    if (quarn_log_thread_init() == 1)
        QUARN_DBG_L(QUARN_DBG_EVENT, "Quarn_wait_network success:%s", quarn_server_ip);
    else
        QUARN_DBG_L(QUARN_DBG_FAIL, "Quarn_tcp_thread_init Failed");
    return nullptr;
}

// ---- Threads.

int quarn_log_thread_init(void)
{
    // Held while the threads are created, so two callers cannot both start a set. A call after a
    // successful start returns 1 without doing anything.
    pthread_mutex_lock(&s_threads_lock);
    if (s_threads_started) {
        pthread_mutex_unlock(&s_threads_lock);
        return 1;
    }
    struct {
        void *(*body)(void *);
        const char *name, *failure;
    } threads[] = {
        {pthread_tcp_connect, "log_tcp_conn", "Create Tcp Connect Pthread Failed!"},
        {pthread_quarn_login_heart, "log_login_hb", "Create Login_heart Pthread Failed!"},
        {pthread_quarn_tcp_read, "log_tcp_read", "Create Tcp Read Pthread Failed!"},
        {pthread_quarn_up_log_file, "log_upload", "Create Get Log Pthread Failed!"},
    };
    for (const auto &t : threads) {
        pthread_t id;
        if (pthread_create(&id, nullptr, t.body, nullptr) != 0) {
            pthread_mutex_unlock(&s_threads_lock);
            QUARN_DBG_L(QUARN_DBG_FAIL, "%s", t.failure);
            return 0;
        }
        // Linux limits a thread name to 15 characters and a NUL; a longer one would be refused and
        // the thread left unnamed.
        pthread_setname_np(id, t.name);
        // The threads loop without end and nobody joins them.
        pthread_detach(id);
    }
    s_threads_started = true;
    pthread_mutex_unlock(&s_threads_lock);
    return 1;
}

// Seconds the connect thread waits after an attempt: 30 when the server refused or the handshake
// failed, 60 for each other result.
int quarn_tcp_connect_pause(int result)
{
    switch (result) {
    case QUARN_CONNECT_REFUSED:
    case QUARN_CONNECT_TLS:
        return 30;
    default:
        return 60; // also after a success: no new connection earlier than 60 s after the last
    }
}

// Makes one attempt: TCP connect, then the TLS handshake, on local ssl and fd, without the write
// lock. Only a finished session is moved into s_sess. Until then ssl and fd belong to this
// function, and the exit at out frees whatever it still holds.
int quarn_tcp_connect_once(void)
{
    quarn_client_settings cfg;
    quarn_client_settings_get(&cfg);
    SSL_CTX *ctx = get_ctx(cfg.ca_file);
    if (!ctx)
        return QUARN_CONNECT_NO_CONTEXT;

    int result = QUARN_CONNECT_OK;
    SSL *ssl = nullptr;
    char ip[20];
    snprintf(ip, sizeof(ip), "%s", quarn_server_ip);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Declared before the first goto, because C++ does not let a jump cross an initialised
    // variable in the same scope. The later blocks in braces exist for the same reason.
    struct sockaddr_in local, server;
    memset(&local, 0, sizeof(local));
    memset(&server, 0, sizeof(server));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)cfg.log_port);
    if (fd < 0) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Create Socket Failed!");
        result = QUARN_CONNECT_SOCKET;
        goto out;
    }
    if (bind(fd, (struct sockaddr *)&local, sizeof(local)) != 0) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Client Bind Port Failed!");
        result = QUARN_CONNECT_BIND;
        goto out;
    }
    if (inet_pton(AF_INET, ip, &server.sin_addr) != 1) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Server IP Address Error!");
        result = QUARN_CONNECT_ADDRESS;
        goto out;
    }
    // Set before connect, since on Linux the send timeout also limits how long connect may block.
    set_timeouts(fd, k_io_timeout_s * 1000, k_io_timeout_s * 1000);
    if (connect(fd, (struct sockaddr *)&server, sizeof(server)) != 0) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Can Not Connect To %s!", ip);
        result = QUARN_CONNECT_REFUSED;
        goto out;
    }
    {
        // The server must present a chain to a trusted CA that names the configured host.
        ssl = SSL_new(ctx);
        BIO *bio = ssl ? bio_for_socket(fd) : nullptr;
        bool ok = bio != nullptr;
        if (ok) {
            // The SSL object now owns the BIO, used for both directions, and SSL_free releases it.
            // The socket is not closed with it, as bio_destroy leaves it alone.
            SSL_set_bio(ssl, bio, bio);
            struct in_addr probe;
            // log_host may be an address or a name. An address is checked against the
            // certificate's IP entries; a name is checked as a host name and also sent as SNI,
            // which does not allow literal addresses.
            if (inet_pton(AF_INET, cfg.log_host, &probe) == 1) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.log_host) == 1;
            } else {
                ok = SSL_set1_host(ssl, cfg.log_host) == 1 &&
                     SSL_set_tlsext_host_name(ssl, cfg.log_host) == 1;
            }
        }
        if (!ok || SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
            ERR_print_errors_fp(stderr);
            fflush(stderr);
            QUARN_DBG_L(QUARN_DBG_EVENT, "SSL Connect failed!");
            result = QUARN_CONNECT_TLS;
            goto out;
        }
    }
    // From here a read waits at most 200 ms, so the reader never holds the write lock for long.
    set_timeouts(fd, k_read_timeout_ms, k_io_timeout_s * 1000);
    pthread_mutex_lock(&s_write_lock);
    // This also raises the reconnect counter, which is why it is set to -1 only further down.
    teardown_locked(); // a session still up is replaced, not leaked
    s_sess.ssl = ssl;
    s_sess.fd = fd;
    quarn_frame_rx_reset(&s_sess.rx);
    pthread_mutex_unlock(&s_write_lock);
    // s_sess owns the object now; the null keeps the exit path from freeing a live session. fd is
    // given up later, since its number is still needed below.
    ssl = nullptr;
    QUARN_DBG_L(QUARN_DBG_EVENT, "SSL Connect Success!");
    QUARN_DBG_L(QUARN_DBG_DETAIL, "Tcp Connect Success,SocketId: %d", fd);
    {
        // The two zeros are ignored under this mask. The login flag is already 0, from the start
        // or from the last clear, so the heartbeat thread logs in anew.
        quarn_tcp_info v = {fd, 1, 0, 0};
        quarn_tcp_info_set(QUARN_TCP_SET_SOCK, &v);
        QUARN_DBG_L(QUARN_DBG_DETAIL, ">>>>>>>>>>Tcp set state:%d", 1);
    }
    // Makes pthread_tcp_connect wait until a teardown raises the counter again.
    reconnect_set(-1, false);
    fd = -1;
out:
    if (ssl)
        SSL_free(ssl);
    if (fd >= 0)
        close(fd);
    ERR_clear_error();
    // Gives back the reference from get_ctx; a live SSL object holds its own.
    SSL_CTX_free(ctx);
    return result;
}

// The pause follows each attempt, successes included. If a connection drops 10 s after it was
// made, the next attempt still waits for the remaining 50 s.
void *pthread_tcp_connect(void *)
{
    int attempts = 0;
    for (;;) {
        QUARN_DBG_L(QUARN_DBG_DETAIL, "Tcp Connect %dCnt ing...", attempts);
        reconnect_wait();
        QUARN_DBG_L(QUARN_DBG_DETAIL, "in SSL_CTX_new!");
        attempts++;
        int r = quarn_tcp_connect_once();
        if (r == QUARN_CONNECT_OK)
            attempts = 0;
        quarn_client_sleep_ms((unsigned)quarn_tcp_connect_pause(r) * 1000u);
    }
    return nullptr;
}

void quarn_tcp_teardown(void)
{
    pthread_mutex_lock(&s_write_lock);
    teardown_locked();
    pthread_mutex_unlock(&s_write_lock);
}

// Puts the client back to its starting state. Unlike a teardown it sends no TLS shutdown and makes
// no pauses, and it also drops the context and the server address. Threads already running are not
// stopped.
void quarn_log_client_reset(void)
{
    pthread_mutex_lock(&s_write_lock);
    if (s_sess.ssl) {
        SSL_free(s_sess.ssl);
        close(s_sess.fd);
    }
    s_sess.ssl = nullptr;
    s_sess.fd = -1;
    quarn_frame_rx_reset(&s_sess.rx);
    pthread_mutex_unlock(&s_write_lock);
    quarn_tcp_info_clear();
    reconnect_set(0, false);
    pthread_mutex_lock(&s_ctx_lock);
    if (s_ctx)
        SSL_CTX_free(s_ctx);
    s_ctx = nullptr;
    s_ctx_ca.clear();
    pthread_mutex_unlock(&s_ctx_lock);
    quarn_server_ip[0] = '\0';
    quarn_log_upload_on = 0;
}

// ---- Writes.

int quarn_tcp_write(int sock, const uint8_t *frame, size_t length)
{
    // SSL_write takes its length as an int, hence the upper limit.
    if (!frame || length == 0 || length > (size_t)INT32_MAX)
        return 0;
    pthread_mutex_lock(&s_write_lock);
    // A caller may still hold the descriptor of a connection that has been replaced; its frame
    // must not go into the new session.
    if (!s_sess.ssl || s_sess.fd != sock) {
        pthread_mutex_unlock(&s_write_lock);
        QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Write Failed!");
        return 0;
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        ERR_clear_error();
        errno = 0;
        int w = SSL_write(s_sess.ssl, frame, (int)length);
        // Partial writes are not enabled on the context, so success means the full length.
        if (w == (int)length) {
            pthread_mutex_unlock(&s_write_lock);
            return 1;
        }
        QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Write Error:%s", strerror(errno));
        quarn_client_sleep_ms(1000);
    }
    // Part of the frame may already have gone out, and another frame after it would put the server
    // out of step. The connection is therefore given up.
    teardown_locked();
    pthread_mutex_unlock(&s_write_lock);
    QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Write Failed!");
    return 0;
}

// Builds a login frame for QUARN_CMD_LOGIN and a heartbeat, with the current log flag and level,
// for any other command. Returns 1 once the frame is written, which says nothing about the
// server's answer.
int quarn_tcp_data_generate(int sock, int command)
{
    quarn_client_settings cfg;
    quarn_client_settings_get(&cfg);
    char mac[18];
    quarn_client_mac(mac);
    uint8_t frame[QUARN_FRAME_HEAD + sizeof(cfg.product_key) + sizeof(cfg.product_secret) + 18];
    int len;
    bool login = command == QUARN_CMD_LOGIN;
    if (login) {
        len = quarn_frame_login(frame, sizeof(frame), cfg.product_key, cfg.product_secret, mac);
    } else {
        const quarn_log_info *info = quarn_log_get_info();
        len = quarn_frame_heart(frame, sizeof(frame), info->logFlag, info->logLevel);
    }
    // The frame has its own copy of the credentials by now, so the settings are wiped here and the
    // frame after the write.
    OPENSSL_cleanse(&cfg, sizeof(cfg));
    if (len < 0)
        return 0;
    QUARN_DBG_L(QUARN_DBG_EVENT, "Sending data ...");
    print_frame_dump(frame, len, !login); // the login carries the credentials: length only
    int ok = quarn_tcp_write(sock, frame, (size_t)len);
    OPENSSL_cleanse(frame, sizeof(frame));
    QUARN_DBG_L(QUARN_DBG_EVENT, ok ? "success" : "error");
    return ok ? 1 : 0;
}

// Returns 1 when the server acknowledges the frame, else -1. Each of the three tries writes it
// again and waits 1 s, then up to ten more, so a silent server costs about 33 s before the
// connection is torn down.
int quarn_log_file_send(int sock, const uint8_t *frame, size_t length)
{
    for (int attempt = 1; attempt <= 3; attempt++) {
        quarn_tcp_info v = {0, 0, 0, 0};
        // Cleared before the write: an acknowledgement of an earlier frame must not count, and
        // clearing it afterwards could erase a quick answer.
        quarn_tcp_info_set(QUARN_TCP_SET_ACK, &v);
        if (!quarn_tcp_write(sock, frame, length)) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Quarn Log File Send failed");
            return -1;
        }
        quarn_client_sleep_ms(1000);
        for (int t = 1; t <= 10; t++) {
            quarn_tcp_info info = quarn_tcp_info_get();
            if (info.uplog_ack == 1)
                return 1;
            if (info.tcp_connect != 1 || info.sock != sock) {
                // Torn down meanwhile: no acknowledgement can come on this connection.
                QUARN_DBG_L(QUARN_DBG_EVENT, "Quarn Log File Send failed");
                return -1;
            }
            QUARN_DBG_L(QUARN_DBG_EVENT, "Wait Uplog Ack %dsec ing...", t);
            quarn_client_sleep_ms(1000);
        }
        QUARN_DBG_L(QUARN_DBG_EVENT, "Wait Ack %d-10sec,retry tcp write!", attempt);
    }
    // Three tries unanswered mean the connection is of no use although writes succeed. Only the
    // connection on sock is closed, not one that replaced it.
    teardown_of(sock);
    QUARN_DBG_L(QUARN_DBG_EVENT, "Up Log Three Times Failed but Write Sucess!");
    return -1;
}

// ---- Login and heartbeat.

int quarn_login_heart_once(void)
{
    quarn_tcp_info info = quarn_tcp_info_get();
    if (info.tcp_connect != 1) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "quarn_tcp_info.tcp_connect[%d]", info.tcp_connect);
        return 0;
    }
    while (info.tcp_login == 0) {
        if (!quarn_tcp_data_generate(info.sock, QUARN_CMD_LOGIN)) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Login Cmd Failed!");
            return 0;
        }
        // Gives the reader thread time to receive the answer; quarn_tcp_data_parse sets tcp_login
        // from it.
        quarn_client_sleep_ms(1000);
        int sock = info.sock;
        info = quarn_tcp_info_get();
        // The connection was lost or replaced during the pause, so this login no longer counts and
        // the next call starts over.
        if (info.tcp_connect != 1 || info.sock != sock)
            return 0;
        if (info.tcp_login == 1) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Login Cmd Success!");
        } else {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Login Cmd Failed!");
            // With the 1 s above, an unanswered login is repeated after about 4 s.
            quarn_client_sleep_ms(3000);
        }
    }
    if (quarn_tcp_data_generate(info.sock, QUARN_CMD_HEART))
        return 1;
    QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Heart Cmd Failed!");
    return 0;
}

void *pthread_quarn_login_heart(void *)
{
    for (;;) {
        // Heartbeats go out about every 25 s, 20 after a success plus these 5. After a failure
        // only the 5 s apply.
        quarn_client_sleep_ms(5000);
        if (quarn_login_heart_once() == 1)
            quarn_client_sleep_ms(20000);
    }
    return nullptr;
}

// ---- Reader.

int quarn_tcp_read_once(int wait_ms)
{
    pthread_mutex_lock(&s_write_lock);
    if (!s_sess.ssl) {
        pthread_mutex_unlock(&s_write_lock);
        return -1;
    }
    int fd = s_sess.fd;
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll would wait
    // although data is ready.
    bool buffered = SSL_pending(s_sess.ssl) > 0;
    pthread_mutex_unlock(&s_write_lock);

    if (!buffered) {
        struct pollfd p = {fd, POLLIN, 0};
        // Waits without the lock, so that writers can use the session while the line is quiet.
        int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno != EINTR) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Socket Select Error!");
            return -2;
        }
        if (r <= 0)
            return 0;
    }

    std::vector<std::string> frames;
    uint8_t buf[k_read_size];
    int result = 1;
    pthread_mutex_lock(&s_write_lock);
    // The lock was free during the poll, so the session may have been torn down or replaced since.
    if (!s_sess.ssl || s_sess.fd != fd) {
        pthread_mutex_unlock(&s_write_lock);
        return -1;
    }
    // SSL_get_error also looks at the thread's error queue, so an old entry would turn a plain
    // timeout into a failure.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(s_sess.ssl, buf, sizeof(buf));
    if (n > 0) {
        if (quarn_frame_rx_feed(&s_sess.rx, buf, (size_t)n, collect_frame, &frames) != 0) {
            // A declared length beyond any server frame: the stream is out of step for good.
            QUARN_DBG_L(QUARN_DBG_EVENT, "Server Frame Length Error!");
            teardown_locked();
            result = -1;
        }
    } else {
        int err = SSL_get_error(s_sess.ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            result = 0; // a partial TLS record: the rest comes with a later read
        } else if (n == 0 || err == SSL_ERROR_ZERO_RETURN) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Server Disconnect");
            teardown_locked();
            result = -1;
        } else {
            // A broken session does not recover: start a new connection.
            QUARN_DBG_L(QUARN_DBG_EVENT, "Recieve From Server Error:%s", strerror(errno));
            teardown_locked();
            result = -1;
        }
    }
    pthread_mutex_unlock(&s_write_lock);
    // Frames are handled outside the lock: a command may rewrite files or reboot.
    for (const std::string &f : frames)
        quarn_tcp_data_parse((const uint8_t *)f.data(), f.size());
    return result;
}

// Waits in 5 s steps for a connection, then reads until its state is cleared. A result of -1 needs
// no test here, since the next look at tcp_connect ends the loop; -2 goes back to the 5 s wait.
void *pthread_quarn_tcp_read(void *)
{
    for (;;) {
        quarn_client_sleep_ms(5000);
        quarn_tcp_info info = quarn_tcp_info_get();
        if (info.tcp_connect != 1) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Wait Tcp Connect...");
            continue;
        }
        QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Start Read");
        for (;;) {
            info = quarn_tcp_info_get();
            if (info.tcp_connect != 1) {
                QUARN_DBG_L(QUARN_DBG_EVENT, "Tcp Stop Read");
                break;
            }
            if (quarn_tcp_read_once(k_read_timeout_ms) == -2)
                break;
        }
    }
    return nullptr;
}

// ---- Server commands.

void setKoraLogLevel(int level)
{
    QUARN_LOG_E("set kora log level: %d", level);
    pal_log_set_level(level);
}

// Switches remote logging off: empties the log file, stores the cleared flag, ends uploads and
// moves the output to QUARN_KORA_LOG.
void quarn_log_stop(void)
{
    // Silent from here: the lines below would land in the file being emptied.
    quarn_dbg_level = 0;
    std::string path = pkl_path_s(QUARN_QUARN_LOG);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        // Opening with O_TRUNC is what empties the file, so it is closed straight away. Without
        // O_CREAT a missing file is not made.
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            QUARN_DBG_L(QUARN_DBG_EVENT, "Clear QuarnLog!");
        } else {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Open Quarn_log Error:%s", strerror(errno));
        }
    }
    quarn_log_info *info = quarn_log_get_info();
    info->logFlag = 0;
    setLogInfo(info);
    quarn_log_upload_on = 0;
    quarnLogDup(QUARN_KORA_LOG);
}

// Handles one complete frame: a 32-bit command, a 32-bit body length, then the body. It runs on
// the reader thread without the write lock, so quarn_log_stop and the state setters may be called
// from here.
void quarn_tcp_data_parse(const uint8_t *frame, size_t length)
{
    if (!frame || length < QUARN_FRAME_HEAD)
        return;
    uint32_t command = quarn_frame_get_u32(frame);
    uint32_t body_len = quarn_frame_get_u32(frame + 4);
    // The declared length must match the bytes received exactly; a shorter or longer body drops
    // the frame but keeps the connection.
    if (body_len != length - QUARN_FRAME_HEAD) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Server Frame Length Error!");
        return;
    }
    const uint8_t *body = frame + QUARN_FRAME_HEAD;
    bool value_ok = body_len == 4;
    // The 0 used for a body of another size is not a real value, so the commands that take a
    // number test value_ok first.
    uint32_t value = value_ok ? quarn_frame_get_u32(body) : 0;
    quarn_log_info *info = quarn_log_get_info();

    switch (command) {
    case QUARN_CMD_REPLY: {
        // The body as a text: up to its first NUL.
        std::string text((const char *)body, strnlen((const char *)body, body_len));
        if (text == QUARN_REPLY_LOGIN_OK) {
            quarn_tcp_info v = {0, 0, 1, 0};
            quarn_tcp_info_set(QUARN_TCP_SET_LOGIN, &v);
            QUARN_DBG_L(QUARN_DBG_DETAIL, "Tcp Login Success!");
        } else if (text == QUARN_REPLY_UPLOAD_OK) {
            quarn_tcp_set_ack();
        }
        break;
    }
    case QUARN_CMD_REMOTE_LOG:
        if (!value_ok) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Server Frame Length Error!");
            break;
        }
        QUARN_DBG_L(QUARN_DBG_DETAIL, "level onoff [ %d->%d ]", info->logFlag, (int)value);
        // Repeating the state already in force changes nothing, so a second "on" does not reset
        // the stored flags or redirect the output again.
        if (value == info->logFlag)
            break;
        // Only 1 and 0 act; another number is printed and then ignored. The settings are stored
        // before uploads are enabled and the output is moved to QUARN_QUARN_LOG.
        if (value == 1) {
            setKoraLogLevel(4);
            info->logFlag = 1;
            info->logLevel = 4;
            info->upMessagesFlag = 0;
            info->quarnLogClearFlag = 0;
            setLogInfo(info);
            quarn_log_upload_on = 1;
            quarnLogDup(QUARN_QUARN_LOG);
        } else if (value == 0) {
            quarn_log_stop();
        }
        break;
    case QUARN_CMD_LOG_LEVEL:
        if (!value_ok) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Server Frame Length Error!");
            break;
        }
        QUARN_DBG_L(QUARN_DBG_DETAIL, "setKorLogLevel[%d]", (int)value);
        // Changes the level and stores it without touching logFlag, so it applies whether remote
        // logging is on or off.
        setKoraLogLevel((int)value);
        info->logLevel = (uint8_t)value;
        setLogInfo(info);
        break;
    case QUARN_CMD_REBOOT:
        // If the call returns, control falls into default, which only leaves the switch.
        quarn_reboot();
    default:
        break;
    }
}
