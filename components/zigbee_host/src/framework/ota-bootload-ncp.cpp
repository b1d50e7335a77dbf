/*
 * Updates the NCP's firmware through its standalone bootloader on the serial port. The image is
 * checked, the bootloader launched and the EZSP link closed; then the menu prompt is awaited,
 * upload chosen, the tagged element streamed by XMODEM and the new firmware started from the menu.
 * These steps share one port handle, which is -1 while no port is open. Backup and marker files
 * written before the first chunk let a later start recognise an interrupted update, and they are
 * removed only after the last chunk was accepted.
 */
#include "ota-bootload-ncp.h"

#include "af-main-host-ncp.h"
#include "af-main-host.h"
#include "ezsp-host-io.h"
#include "kora_gw_host.h"
#include "pal_log.h"
#include "pkl_uart.h"
#include "xmodem.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define EZSP_LAUNCH_STANDALONE_BOOTLOADER 0x8F

namespace {

int32_t s_port = -1; // the bootloader port while a transfer runs

const ZG_HOST_STORAGE_TBL_S *storage(void) { return kora_z3_host_get_storage(); }

bool port_open(void) { return s_port >= 0; }

// One byte within the wait: 1 read, 0 nothing pending, -1 time-out or error (logged by the caller
// through rc).
int read_byte(uint8_t *b, int *rc)
{
    *rc = pkl_uart_wait_for_data((pkl_uart_port)s_port, NCP_BOOTLOADER_WAIT_MS);
    if (*rc != 0)
        return -1;
    int n = pkl_uart_read((pkl_uart_port)s_port, b, 1);
    if (n == 1)
        return 1;
    // A read error is treated like an empty read, so callers simply wait again. Any other result
    // is handed over in rc with -2, which lets callers log it apart from a time-out.
    if (n == 0 || n == PKL_UART_ERR_READ)
        return 0;
    *rc = n;
    return -2;
}

// Fits emAfBootloadWaitChar to the callback the XMODEM sender takes; any byte is accepted, and its
// meaning is left to the sender.
bool xmodem_wait(uint8_t *byte) { return emAfBootloadWaitChar(byte, false, 0); }

uint8_t launch_bootloader(void)
{
    uint8_t p[1] = {NCP_BOOTLOADER_NORMAL_MODE}, r[4];
    size_t n = 0;
    int st = ezsp_command(af_ezsp(), EZSP_LAUNCH_STANDALONE_BOOTLOADER, p, 1, r, sizeof(r), &n);
    if (st != 0)
        return (uint8_t)st;
    // A reply without a status byte becomes 0xFF, so the caller sees it as a failed launch.
    return n >= 1 ? r[0] : 0xFF;
}

} // namespace

// Can be called repeatedly: once the handle is -1 the port is not released again.
void kora_ncp_bootloader_comm_end(void)
{
    if (port_open())
        pkl_uart_deinit((pkl_uart_port)s_port);
    s_port = -1;
}

bool emAfBootloadSendData(const uint8_t *data, uint16_t length)
{
    if (!port_open())
        return false;
    int n = pkl_uart_write((pkl_uart_port)s_port, data, length);
    // A short write counts as a failure; the rest is not sent again here.
    if (n != (int)length) {
        PR_ERR("emAfBootloadSendData failed to write to serial port: 0x%08x ,length: %d, op ret: %d", (unsigned)s_port,
               (int)length, n);
        return false;
    }
    return true;
}

// Empty reads are retried, and a time-out or an unexpected driver result ends the wait. With
// expect set, the first byte read decides: a different one returns false but is still left in
// *data.
bool emAfBootloadWaitChar(uint8_t *data, bool expect, uint8_t expected)
{
    if (!port_open() || !data)
        return false;
    for (;;) {
        int rc = 0;
        int got = read_byte(data, &rc);
        if (got == -1) {
            PR_ERR("pkl_uart_wait_for_data emAfBootloadWaitChar timeout serial port: 0x%08x, error:%d", (unsigned)s_port,
                   rc);
            return false;
        }
        if (got == -2) {
            PR_ERR("emAfBootloadWaitChar failed to read , serial port: 0x%08x , op ret: %d", (unsigned)s_port, rc);
            return false;
        }
        if (got == 1)
            return !expect || *data == expected;
    }
}

bool checkForBootloaderMenu(void)
{
    char window[5] = {0};
    const uint8_t wake[2] = {'\n', '\n'};
    if (!emAfBootloadSendData(wake, sizeof(wake)))
        return false;
    int seen = 0;
    // The limit counts received bytes, not passes, so empty reads use up nothing; a silent line
    // ends through the time-out in read_byte.
    while (seen < NCP_BOOTLOADER_MENU_BYTES) {
        usleep(10 * 1000);
        int rc = 0;
        uint8_t b = 0;
        int got = read_byte(&b, &rc);
        if (got == -1) {
            PR_ERR("pkl_uart_wait_for_data checkForBootloaderMenu error serial port: 0x%08x, error:%d",
                   (unsigned)s_port, rc);
            return false;
        }
        if (got == -2) {
            PR_ERR("checkForBootloaderMenu failed to read , serial port: 0x%08x , op ret: %d", (unsigned)s_port, rc);
            return false;
        }
        if (got == 0)
            continue;
        // The window holds the last four bytes, so the prompt is found wherever it falls in the
        // menu text: "abcd" followed by e becomes "bcde".
        memmove(window, window + 1, 3);
        window[3] = (char)b;
        seen++;
        if (memcmp(window, NCP_BOOTLOADER_PROMPT, 4) == 0)
            return true;
    }
    PR_ERR("Got %d bytes without seeing the bootloader menu prompt.\n", NCP_BOOTLOADER_MENU_BYTES);
    return false;
}

// Skips bytes that are not the start character, such as menu text still arriving, up to a fixed
// number. Empty reads do not count towards it.
bool checkForXmodemStart(void)
{
    PR_DEBUG("checkForXmodemStart\n");
    for (int i = 0; i < NCP_BOOTLOADER_START_BYTES;) {
        int rc = 0;
        uint8_t b = 0;
        int got = read_byte(&b, &rc);
        if (got == -1) {
            PR_ERR("pkl_uart_wait_for_data checkForXmodemStart timeout serial port: 0x%08x, error:%d", (unsigned)s_port,
                   rc);
            return false;
        }
        if (got == -2) {
            PR_ERR("checkForXmodemStart failed to read , serial port: 0x%08x , op ret: %d", (unsigned)s_port, rc);
            return false;
        }
        if (got == 0)
            continue;
        if (b == XMODEM_START)
            return true;
        i++;
    }
    PR_ERR("Failed to get Xmodem start message from bootloader.");
    return false;
}

// Leaves the NCP waiting for the first XMODEM block. On failure the port may stay open, and the
// caller has to release it with kora_ncp_bootloader_comm_end.
bool kora_ncp_bootloader_comm_start(void)
{
    PR_NOTICE(" ota bootloader delaying %d seconds", NCP_BOOTLOADER_SETTLE_MS / 1000);
    af_ncp_wait_ms(NCP_BOOTLOADER_SETTLE_MS);
    PR_DEBUG("Setting up serial port");
    char err[128] = {0};
    int32_t port = -1;
    if (ezspSetupSerialPort(&port, err, sizeof(err), true) != 0)
        PR_ERR("Error: Could not setup serial port: %s", err);
    s_port = port;
    // The handle decides, not the setup result above: a negative port ends the attempt here.
    if (!port_open()) {
        PR_ERR("Init boot seria port failed");
        return false;
    }
    if (!checkForBootloaderMenu()) {
        PR_ERR("Error: checkForBootloaderMenu");
        return false;
    }
    const uint8_t upload = '1';
    if (!emAfBootloadSendData(&upload, 1)) {
        PR_ERR("Failed to set bootloader in download mode.\n");
        return false;
    }
    return checkForXmodemStart();
}

// Expects the port still open after the transfer, because the menu must show up again before the
// run option can be chosen.
bool kora_ncp_bootloader_reboot(void)
{
    af_ncp_wait_ms(NCP_BOOTLOADER_SETTLE_MS);
    PR_NOTICE("Rebooting NCP\n");
    if (!checkForBootloaderMenu()) {
        PR_ERR("Failed to get bootloader menu prompt.\n");
        return false;
    }
    const uint8_t run = '2';
    emAfBootloadSendData(&run, 1);
    // The wait comes before the port is closed, giving the NCP time to take the command and start.
    af_ncp_wait_ms(NCP_BOOTLOADER_SETTLE_MS);
    int rc = pkl_uart_deinit((pkl_uart_port)s_port);
    if (rc != 0) {
        PR_ERR("Failed to pkl_uart_deinit port 0x%08x, error code:%d", (unsigned)s_port, rc);
        // The handle is kept when closing fails, so kora_ncp_bootloader_comm_end tries once more.
        return false;
    }
    s_port = -1;
    return true;
}

bool kora_ncp_ebl_transfer(const ota_image *image, uint16_t tag)
{
    const ZG_HOST_STORAGE_TBL_S *t = storage();
    PR_NOTICE("Transferring EBL file to NCP...");
    uint32_t offset = 0, size = 0;
    // The element is located before any file is written, so a missing tag leaves the backup pair
    // untouched.
    if (ota_image_tag_find(image, tag, &offset, &size) != 0) {
        PR_ERR("Failed to get offset and size for tag 0x%2X inside OTA file.", tag);
        return false;
    }
    bool mandated = af_ncp_pair_mandated();
    PR_DEBUG("NcpUpgrade_backup65_ota_file:%s.\n", mandated ? t->NcpUpgrade_backup65_ota_file : "none");
    bool interrupted = af_ncp_pair_interrupted();
    PR_DEBUG("NcpUpgrade_backup_ota_file:%s.\n", interrupted ? t->NcpUpgrade_backup_ota_file : "none");
    // Only a fresh update writes the pair; a resumed or mandated one already has its files. The
    // copy is made before the marker, so the marker is not set for a backup that failed to copy.
    if (!mandated && !interrupted) {
        PR_DEBUG("cmd_buf:%s.", "copy NcpUpgrade.ota to NcpUpgrade_backup.ota");
        if (af_ncp_copy_synced(image->path, t->NcpUpgrade_backup_ota_file) != 0 ||
            af_ncp_write_synced(t->coo_upgrating_file, "1", 1) != 0) {
            // Without its backup an update cut short could not be finished at the next start.
            PR_ERR("cannot write the backup pair, update not started");
            af_ncp_remove_synced(t->NcpUpgrade_backup_ota_file);
            return false;
        }
        PR_DEBUG("cmd_buf:%s.", "write 1 to coo_upgrating");
    }
    // The end is exclusive: offset 100 with size 300 gives 400, and the last byte read is at 399.
    uint32_t end = offset + size;
    PR_NOTICE("EBL data start: 0x%4X, end: 0x%4X, size: %d bytes", (unsigned)offset, (unsigned)end, (int)size);
    xmodem_io io = {emAfBootloadSendData, xmodem_wait};
    emAfInitXmodemState(&io, false); // the start "C" was seen
    uint32_t pos = offset;
    int last_pct = -1;
    while (pos < end) {
        uint8_t chunk[NCP_EBL_CHUNK];
        // The last chunk is cut to what remains, so nothing past the element is read or sent.
        uint32_t n = end - pos < NCP_EBL_CHUNK ? end - pos : NCP_EBL_CHUNK;
        if (ota_image_read(image, pos, chunk, n) != (int)n) {
            PR_ERR("Failed to read image data at offset 0x%4X", (unsigned)pos);
            return false;
        }
        // Tells the XMODEM sender that no data follows, so that it can finish the transfer.
        bool last = pos + n >= end;
        if (!emAfSendXmodemData(chunk, (uint16_t)n, last)) {
            PR_ERR("Failed to send data to NCP.");
            return false;
        }
        pos += n;
        int pct = size ? (int)((uint64_t)(pos - offset) * 100 / size) : 100;
        // Logs once per step of ten percent. Since -1 / 10 is 0 in C++, progress below 10% prints
        // nothing.
        if (pct / 10 != last_pct / 10) {
            PR_DEBUG("EBL transfer %d%%", pct);
            last_pct = pct;
        }
    }
    // An empty element never enters the loop, so the closing call has to be made here.
    if (size == 0 && !emAfSendXmodemData(nullptr, 0, true)) {
        PR_ERR("Failed to send data to NCP.");
        return false;
    }
    // The pair of the image just sent goes: the interrupted-update pair when it was there (or was
    // made above), else the mandated one; a mandated image that was not sent stays.
    if (mandated && !interrupted) {
        af_ncp_remove_synced(t->NcpUpgrade_backup65_ota_file);
        af_ncp_remove_synced(t->coo_upgdate65_file);
    } else {
        af_ncp_remove_synced(t->NcpUpgrade_backup_ota_file);
        af_ncp_remove_synced(t->coo_upgrating_file);
    }
    // This must come after the last read, since kora_ncp_bootload passes an image whose path is
    // this very file.
    af_ncp_remove_synced(t->zigbee_ncp_ug_file);
    PR_NOTICE("Transfer completed successfully");
    return true;
}

bool kora_ncp_bootload(uint16_t tag)
{
    // The image is checked before the NCP is touched: a file that does not check is never sent.
    ota_image image;
    memset(&image, 0, sizeof(image));
    snprintf(image.path, sizeof(image.path), "%s", storage()->zigbee_ncp_ug_file);
    uint32_t offset = 0, size = 0;
    if (!ota_dir_plain(storage()->zigbee_ota_dir) || ota_image_check(image.path, &image.header) != 0 ||
        ota_image_tag_find(&image, tag, &offset, &size) != 0) {
        PR_ERR("Error: no/invalid image %s with tag 0x%04X", image.path, tag);
        return false;
    }
    PR_NOTICE("Launching standalone bootloader...");
    uint8_t st = launch_bootloader();
    if (st != 0) {
        PR_ERR("Launch failed: 0x%X", st);
        // A failed launch normally ends the update with the EZSP link still open. With a pair on
        // disk an earlier update was not completed, so the NCP may already be in its bootloader
        // and unable to answer EZSP; the menu is tried anyway.
        if (!af_ncp_pair_interrupted() && !af_ncp_pair_mandated())
            return false;
    }
    // The EZSP link lets go of the serial port before the bootloader exchange sets it up for
    // itself.
    ezspSerialClose();
    PR_NOTICE("Starting bootloader communications.");
    bool ok = kora_ncp_bootloader_comm_start();
    if (!ok)
        PR_ERR("Failed to start bootloading communications.");
    else
        ok = kora_ncp_ebl_transfer(&image, tag) && kora_ncp_bootloader_reboot();
    // Does nothing after a successful reboot, which has closed the port already; it matters for
    // the paths that failed midway.
    kora_ncp_bootloader_comm_end();
    if (!ok)
        kora_ncp_init(); // back to the firmware that runs
    else
        kora_ncp_reset_request(); // the next pass brings the new firmware up
    return ok;
}
