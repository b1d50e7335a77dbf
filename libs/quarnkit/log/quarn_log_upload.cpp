// The upload thread: the earlier gateway log once, then the live panel log as it grows.
#include "quarn_log_upload.h"

#include "pkl_root.h"
#include "quarn_log.h"
#include "quarn_log_client.h"
#include "quarn_log_file.h"
#include "quarn_utilities.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads up to len bytes at the descriptor's offset (a regular file returns what is there).
ssize_t read_some(int fd, uint8_t *out, size_t len)
{
    for (;;) {
        ssize_t r = read(fd, out, len);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

size_t mac_prefix_len(const char *mac)
{
    return strnlen(mac, QUARN_LOG_PREFIX_MAX - 1) + 1;
}

} // namespace

void quarn_up_log_state_init(quarn_up_log_state *st)
{
    if (st)
        memset(st, 0, sizeof(*st));
}

int quarn_up_log_size_bound(quarn_up_log_state *st, int live)
{
    long long size = quarn_file_size(QUARN_QUARN_LOG);
    bool over = size > QUARN_QUARN_LOG_LIMIT;
    if (over) {
        quarn_log_info *info = quarn_log_get_info();
        info->quarnLogClearFlag = (uint8_t)(info->quarnLogClearFlag + 1);
        setLogInfo(info);
        if (!live)
            QUARN_DBG_L(QUARN_DBG_DETAIL, "Quarn_log size %lld ,clear Quarn_log size", size);
    }
    if (!over && !st->clear_pending)
        return 0;
    int fd = open(pkl_path_s(QUARN_QUARN_LOG).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        if (live)
            QUARN_DBG_L(QUARN_DBG_EVENT, "Open QuarnLog Error:%s", strerror(errno));
        else
            QUARN_DBG_L(QUARN_DBG_EVENT, "open file error:%s", strerror(errno));
        st->clear_pending = 1;
        return 0;
    }
    close(fd);
    if (live)
        QUARN_DBG_L(QUARN_DBG_EVENT, "Clear QuarnLog! QuarnLog Size %lld ,Clear QuarnLog Size", size);
    else
        QUARN_DBG_L(QUARN_DBG_EVENT, "clear file!  size %lld ", size);
    st->live_offset = 0;
    st->clear_pending = 0;
    return 1;
}

int quarn_read_log_file(int sock, uint8_t *frame, size_t cap, const char *mac)
{
    quarn_log_info *info = quarn_log_get_info();
    if (quarn_file_size(QUARN_KORA_LOG) <= 0) {
        info->upMessagesFlag = 1;
        setLogInfo(info);
        return 1;
    }
    if (!quarn_system("cp " QUARN_KORA_LOG " " QUARN_KORA_LOG_COPY)) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Copy File Failed");
        return 0;
    }
    int fd = open(pkl_path_s(QUARN_KORA_LOG_COPY).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        QUARN_DBG_L(QUARN_DBG_EVENT, "Open Previous File Failed");
        QUARN_DBG_L(QUARN_DBG_EVENT, "Send Previous File Failed");
        return 0;
    }
    long long size = (long long)st.st_size;
    long long rem = size % QUARN_LOG_CHUNK;
    long long count = size / QUARN_LOG_CHUNK + (rem ? 1 : 0);
    QUARN_DBG_L(QUARN_DBG_EVENT, "Open %sFile Success,Size:%lld,ReadSize:%d,FinalReadSize:%lld,Read_Cnt:%lld",
                QUARN_KORA_LOG_COPY, size, QUARN_LOG_CHUNK, rem, count);
    size_t prefix = mac_prefix_len(mac);
    uint8_t *data = frame + QUARN_FRAME_HEAD + prefix;
    for (long long i = 0; i < count; i++) {
        quarn_client_sleep_ms(500);
        size_t want = (i == count - 1 && rem) ? (size_t)rem : (size_t)QUARN_LOG_CHUNK;
        ssize_t n = read_some(fd, data, want);
        QUARN_DBG_L(QUARN_DBG_EVENT, "Read logfile %dByte read_curCnt:%lld,read_cnt:%lldSuccess",
                    (int)n, i, count);
        bool sent = false;
        if (n <= 0) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "Read Previous File Error");
        } else {
            int len = quarn_frame_log_data(frame, cap, mac, data, (size_t)n);
            sent = len > 0 && quarn_log_file_send(sock, frame, (size_t)len) == 1;
        }
        if (!sent) {
            close(fd);
            QUARN_DBG_L(QUARN_DBG_EVENT, "Send Previous File Failed");
            return 0;
        }
    }
    close(fd);
    info->upMessagesFlag = 1;
    setLogInfo(info);
    QUARN_DBG_L(QUARN_DBG_EVENT, " Send Previous Log File Success");
    if (quarn_system("rm " QUARN_KORA_LOG_COPY))
        QUARN_DBG_L(QUARN_DBG_DETAIL, "RM Previous Log File Success");
    else
        QUARN_DBG_L(QUARN_DBG_EVENT, "RM Previous Log File Failed");
    return 1;
}

void quarn_up_live_turn(quarn_up_log_state *st, int sock, uint8_t *frame, size_t cap, const char *mac)
{
    quarn_client_sleep_ms(2000);
    quarn_up_log_size_bound(st, 1);
    int fd = open(pkl_path_s(QUARN_QUARN_LOG).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Fail to open file");
        return;
    }
    // Emptied or replaced by other means (remote logging switched off and on, a rotation): the
    // file starts again and so does the upload.
    struct stat sb;
    if (fstat(fd, &sb) == 0 && (long long)sb.st_size < st->live_offset)
        st->live_offset = 0;
    if (lseek(fd, (off_t)st->live_offset, SEEK_SET) < 0) {
        close(fd);
        return;
    }
    size_t prefix = mac_prefix_len(mac);
    uint8_t *data = frame + QUARN_FRAME_HEAD + prefix;
    while (quarn_log_upload_on == 1) {
        ssize_t n = read_some(fd, data, QUARN_LOG_CHUNK);
        if (n <= 0) {
            QUARN_DBG_L(QUARN_DBG_EVENT, "QuarnLog Not Upgrade");
            break;
        }
        int len = quarn_frame_log_data(frame, cap, mac, data, (size_t)n);
        if (len > 0 && quarn_log_file_send(sock, frame, (size_t)len) == 1) {
            quarn_client_sleep_ms(1000);
            st->live_offset += n;
        } else {
            QUARN_DBG_L(QUARN_DBG_EVENT, "QuarnLog Up Failed");
            st->skip = 1;
            quarn_client_sleep_ms(2000);
            break;
        }
    }
    close(fd);
}

void quarn_up_log_pass(quarn_up_log_state *st)
{
    quarn_log_info *info = quarn_log_get_info();
    if (info->logFlag == 1) {
        quarn_log_upload_on = 1;
        quarn_dbg_to_stdout = 1;
        quarn_dbg_level = info->logLevel;
    } else {
        quarn_log_upload_on = 0;
        quarn_dbg_to_stdout = 0;
    }
    quarn_up_log_size_bound(st, 0);

    quarn_tcp_info t = quarn_tcp_info_get();
    if (t.tcp_connect != 1) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Wait Tcp Connect....");
        return;
    }
    if (t.tcp_login != 1) {
        QUARN_DBG_L(QUARN_DBG_EVENT, "Wait Tcp Login....");
        return;
    }
    int sock = t.sock;
    st->skip = 0;
    QUARN_DBG_L(QUARN_DBG_EVENT, "Start Log Up!");

    char mac[18];
    quarn_client_mac(mac);
    std::vector<uint8_t> frame(QUARN_LOG_FRAME_MAX);
    if (info->upMessagesFlag == 0 && !quarn_read_log_file(sock, frame.data(), frame.size(), mac))
        return;
    while (quarn_log_upload_on == 1 && !st->skip)
        quarn_up_live_turn(st, sock, frame.data(), frame.size(), mac);
    QUARN_DBG_L(QUARN_DBG_EVENT, "Skipping upload due to conditions not met.");
}

void *pthread_quarn_up_log_file(void *)
{
    quarn_up_log_state st;
    quarn_up_log_state_init(&st);
    for (;;) {
        quarn_client_sleep_ms(5000);
        quarn_up_log_pass(&st);
    }
    return nullptr;
}
