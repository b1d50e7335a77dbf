// Host-operate table and the network-information files: registration, the system requests at the
// gateway peer, the two copies and their selector, the key lines' two forms, incomplete copies.
#include "kora_gw_host.h"
#include "pkl_root.h"
#include "z3_nwk_info_file.h"
#include "zb_host_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zbh;

namespace {

// Spelled as characters because LinesAsWrittenAndNoKeyInFilesOrLog looks for this key both as hex
// and as the sixteen-character text.
const uint8_t k_tc_key[16] = {'Z', 'i', 'g', 'B', 'e', 'e', 'A', 'l', 'l', 'i', 'a', 'n', 'c', 'e', '0', '9'};
// KeyLineForms repeats these bytes by hand in its lower-case and comma rows, so a change here has
// to be made in those literals too.
const uint8_t k_nwk_key[16] = {0xA1, 0x13, 0x7E, 0x7D, 0x11, 0x00, 0xFF, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// Builds a full record whose PAN id is the one thing that differs between calls, so a test can
// tell by pan_id which copy a restore came from.
PAL_ZG_NWK_DATA_S sample(uint16_t pan)
{
    PAL_ZG_NWK_DATA_S r;
    // Clears node_id as well, which is not set below; the saved text is expected to show it as
    // "Node ID:0".
    memset(&r, 0, sizeof(r));
    r.pan_id = pan;
    r.radio_tx_power = -3;
    r.radio_channel = 20;
    const uint8_t ext[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}; // LSB first
    memcpy(r.ext_pan_id, ext, 8);
    // Unlike the extended PAN id, which the file shows reversed as 1122334455667788, this one is
    // expected in stored order: 04030201004B1200.
    const uint8_t eui[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4B, 0x12, 0x00};
    memcpy(r.eui64, eui, 8);
    memcpy(r.tc_link_key, k_tc_key, 16);
    // All bits set, so a counter printed as a signed number would show; the file must read
    // 0xFFFFFFFF.
    r.global_fc = 0xFFFFFFFFu;
    memcpy(r.network_key, k_nwk_key, 16);
    r.network_fc = 0x00012345u;
    r.network_key_seq = 7;
    return r;
}

// Compares field by field, so padding bytes in the struct play no part. A field added to the
// record needs a term here, or its loss in a save would pass unnoticed.
bool same_record(const PAL_ZG_NWK_DATA_S &a, const PAL_ZG_NWK_DATA_S &b)
{
    return a.node_id == b.node_id && a.pan_id == b.pan_id && a.radio_tx_power == b.radio_tx_power &&
           a.radio_channel == b.radio_channel && !memcmp(a.ext_pan_id, b.ext_pan_id, 8) &&
           !memcmp(a.eui64, b.eui64, 8) && !memcmp(a.tc_link_key, b.tc_link_key, 16) && a.global_fc == b.global_fc &&
           !memcmp(a.network_key, b.network_key, 16) && a.network_fc == b.network_fc &&
           a.network_key_seq == b.network_key_seq;
}

// Upper-case digits with sep between bytes and none at either end: {0xA1, 0x13} with " " gives "A1
// 13", and n of 0 gives an empty string.
std::string hex(const uint8_t *p, size_t n, const char *sep)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02X", p[i]);
        if (i)
            s += sep;
        s += b;
    }
    return s;
}

// A backup folder short enough for the host's 32-character directory fields.
class NwkInfoTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        pkl_root_set(""); // the folders below are real ones, as on the board (no root)
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array. The result has 16 characters, well within the 32.
        char t[] = "/tmp/zbno.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // The first four folders are one and the same, so at() finds the record copies, the
        // selector and the storage key side by side.
        ZG_HOST_PATH_S p = {dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), nullptr, nullptr,
                            nullptr,     nullptr,     nullptr,     nullptr,     nullptr};
        ASSERT_EQ(kora_gw_host_operate_init(&p), 0);
        kora_gw_host_operate_reset_for_test();
        // Drops what the set-up logged, so the tests can expect exact counts from log_count.
        log_clear();
    }
    // gtest runs this even when SetUp stopped at an ASSERT. If mkdtemp failed, dir is still empty
    // and the command names no folder.
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
        HostTest::TearDown();
    }
    std::string at(const char *name) const { return dir + "/" + name; }
    // The result of the read is not checked, so a missing file is not told apart from an empty
    // one; comparing with "" asks for presence and content at once.
    std::string text(const char *name) const
    {
        std::string s;
        fx::read_file(at(name), &s);
        return s;
    }
    void put(const char *name, const std::string &s) const { fx::write_file(at(name), s); }
    // Copies the record out before handing it back through the free callback, so callers own a
    // plain value. On a failure code *out is not written, and the callback must have left its
    // pointer null.
    int restore(PAL_ZG_NWK_DATA_S *out)
    {
        PAL_ZG_NWK_DATA_S *r = nullptr;
        int rc = kora_gw_host_nwk_info_restore_cb(&r);
        if (rc == 0 && r) {
            *out = *r;
            kora_gw_host_nwk_info_free_cb(r);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        return rc;
    }
    // The cast keeps a real byte in 0 to 255, so -1 can stand for a selector file that does not
    // hold exactly one byte.
    int flag_byte() const
    {
        std::string s = text("zigbee_net_valid_flag");
        return s.size() == 1 ? (uint8_t)s[0] : -1;
    }
    std::string dir;
};

} // namespace

TEST_F(NwkInfoTest, RegistrationFillsAllSixteenSlots)
{
    const PAL_ZG_HOST_OPERATE_CBS_S *c = pal_zigbee_host_get_operate_cbs();
    // Compared by address, so a callback that landed in another one's slot is noticed.
    EXPECT_EQ(c->host_reboot_req, kora_gw_host_reboot_req_cb);
    EXPECT_EQ(c->ncp_hard_reset_req, kora_gw_host_ncp_hard_reset_req_cb);
    EXPECT_EQ(c->nwk_info_free, kora_gw_host_nwk_info_free_cb);
    EXPECT_EQ(c->device_table_save, kora_gw_host_device_table_save_cb);
    EXPECT_EQ(c->iaszone_table_free, kora_gw_host_iaszone_table_free_cb);
    ZG_HOST_PATH_S bad{};
    // 40 characters exceed the 32-character directory field, so the registration must refuse the
    // path with -2 instead of cutting it short, and log that once.
    std::string long_dir(40, 'd');
    bad.bin_dir = long_dir.c_str();
    log_clear();
    EXPECT_EQ(kora_gw_host_operate_init(&bad), -2);
    EXPECT_EQ(log_count("kora_gw_host_set_path error: -2"), 1);
}

TEST_F(NwkInfoTest, SystemRequestsReachTheGatewayPeer)
{
    struct Case {
        // The lambdas capture nothing and so convert to a plain function pointer, which lets calls
        // with different argument types share one table. The bootloader rows share sub-code 3 and
        // differ in the flag byte.
        int (*call)();
        uint8_t sub, flag;
        const char *log;
    } cases[] = {
        {[] { return kora_gw_host_reboot_req_cb(9); }, 1, 0, "Host reboot request."},
        {[] { return kora_gw_host_ncp_hard_reset_req_cb(0x51); }, 2, 0, "Hard reset zigbee NCP request."},
        {[] { return kora_gw_host_enter_bootloader_req_cb(true); }, 3, 1, "Enter bootloader request  enter."},
        {[] { return kora_gw_host_enter_bootloader_req_cb(false); }, 3, 0, "Enter bootloader request not enter."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        log_clear();
        EXPECT_EQ(c.call(), 0);
        host_msg m;
        ASSERT_TRUE(gw->recv(&m, 1000));
        EXPECT_EQ(m.id, (uint32_t)HOST_MSG_SYSTEM_OPERATE);
        EXPECT_EQ(m.payload[0], c.sub);
        EXPECT_EQ(m.payload[1], c.flag);
        EXPECT_EQ(log_count(c.log), 1);
    }
    // Set to 0 first, so the 1 read below can come from the callback alone.
    kora_gw_host_globals()->ncp_resetandinit_flag = 0;
    kora_gw_host_set_ncp_resetandinit_flag_cb(true);
    EXPECT_EQ(kora_gw_host_globals()->ncp_resetandinit_flag, 1);
    kora_gw_host_set_ncp_resetandinit_flag_cb(false);
    EXPECT_EQ(kora_gw_host_globals()->ncp_resetandinit_flag, 0);
    EXPECT_EQ(kora_gw_host_send_zg_errno_cb(1), -1) << "no configuration callback";
}

// The selector holds 1 for zigbeeNetInfo.txt and 0 for the backup. A save writes the copy the
// selector does not name and then moves the selector to it: save a gives main and 1, save b gives
// backup and 0.
TEST_F(NwkInfoTest, CopiesAlternateAndTheSelectorNamesTheLastWritten)
{
    PAL_ZG_NWK_DATA_S got;
    EXPECT_EQ(restore(&got), -1) << "no save yet";
    EXPECT_EQ(log_count("no net_info_flag file."), 1);

    PAL_ZG_NWK_DATA_S a = sample(0x1111), b = sample(0x2222);
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&a), 0);
    EXPECT_NE(text("zigbeeNetInfo.txt"), "");
    EXPECT_EQ(flag_byte(), 1);
    ASSERT_EQ(restore(&got), 0);
    EXPECT_TRUE(same_record(got, a));

    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&b), 0);
    EXPECT_NE(text("zigbeeNetInfo_bak.txt"), "");
    EXPECT_EQ(flag_byte(), 0);
    ASSERT_EQ(restore(&got), 0);
    EXPECT_TRUE(same_record(got, b)) << "read from zigbeeNetInfo_bak.txt";

    // A selector byte of 2 counts as 1 for both: the save writes the backup copy, the restore reads
    // the main one.
    put("zigbee_net_valid_flag", std::string(1, '\x02'));
    PAL_ZG_NWK_DATA_S c = sample(0x3333);
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&c), 0);
    // The save of c went to the backup and reset the selector to 0, so the main copy still holds a
    // for the check below.
    EXPECT_EQ(flag_byte(), 0);
    ASSERT_EQ(restore(&got), 0);
    EXPECT_TRUE(same_record(got, c));
    // Forcing the selector back shows that the restore follows this byte and not the newest file:
    // it returns a although c was saved last.
    put("zigbee_net_valid_flag", std::string(1, '\x02'));
    ASSERT_EQ(restore(&got), 0);
    EXPECT_TRUE(same_record(got, a)) << "zigbeeNetInfo.txt still holds the first save";

    // Each of these must be readable and writable by the owner alone; masking with 0777 takes the
    // file type bits out of the comparison.
    for (const char *f : {"zigbeeNetInfo.txt", "zigbeeNetInfo_bak.txt", "zigbee_net_valid_flag", Z3_NWK_INFO_KEY_FILE}) {
        struct stat st;
        ASSERT_EQ(stat(at(f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

TEST_F(NwkInfoTest, LinesAsWrittenAndNoKeyInFilesOrLog)
{
    PAL_ZG_NWK_DATA_S a = sample(0x1A62);
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&a), 0);
    std::string t = text("zigbeeNetInfo.txt");
    // The key lines are matched up to their tag because the text after it changes with each save;
    // the other nine are matched whole, including the newline.
    for (const char *line : {"Node ID:0\n", "Pan ID:0x1A62\n", "Radio Channel:20\n", "Radio Power:-3\n",
                             "Extended Pan Id: 1122334455667788\n", "EUI64: 04030201004B1200\n",
                             "Global FC:0xFFFFFFFF\n", "Network FC:0x00012345\n", "Network Sequence Number:0x07\n",
                             "Global Key: " Z3_NWK_INFO_KEY_TAG, "Network Key: " Z3_NWK_INFO_KEY_TAG})
        EXPECT_NE(t.find(line), std::string::npos) << line;
    size_t lines = 0;
    for (char ch : t)
        lines += ch == '\n';
    // Nine plain lines and two key lines; the count catches an extra line that the searches above
    // would not see.
    EXPECT_EQ(lines, 11u);
    PAL_ZG_NWK_DATA_S got;
    ASSERT_EQ(restore(&got), 0);
    EXPECT_TRUE(same_record(got, a));
    // Four spellings are searched in both the file and the log: two keys, each with and without
    // spaces. The arrays decay to pointers in the list, hence the explicit length 16.
    for (const uint8_t *k : {k_tc_key, k_nwk_key}) {
        for (const char *sep : {"", " "}) {
            std::string h = hex(k, 16, sep);
            EXPECT_EQ(t.find(h), std::string::npos);
            EXPECT_EQ(log_all().find(h), std::string::npos);
        }
    }
    EXPECT_EQ(t.find("ZigBeeAlliance09"), std::string::npos);
    // Two saves of one key give different protected texts (a fresh nonce each time).
    char x[Z3_NWK_INFO_KEY_TEXT_LEN + 1], y[Z3_NWK_INFO_KEY_TEXT_LEN + 1];
    ASSERT_EQ(z3_nwk_info_key_encode(dir.c_str(), k_nwk_key, x, sizeof(x)), 0);
    ASSERT_EQ(z3_nwk_info_key_encode(dir.c_str(), k_nwk_key, y, sizeof(y)), 0);
    EXPECT_STRNE(x, y);
}

TEST_F(NwkInfoTest, KeyLineForms)
{
    char prot[Z3_NWK_INFO_KEY_TEXT_LEN + 1];
    ASSERT_EQ(z3_nwk_info_key_encode(dir.c_str(), k_nwk_key, prot, sizeof(prot)), 0);
    // The decoder gets what follows the colon of a line, so the value starts with a space.
    std::string good = std::string(" ") + prot;
    std::string flipped = good;
    // The replacement always differs from the old character: '0' becomes '1' and anything else
    // becomes '0'. The length stays the same, so the content alone must cause the refusal.
    flipped[20] = flipped[20] == '0' ? '1' : '0';
    std::string plain = " " + hex(k_nwk_key, 16, " ");
    struct Case {
        const char *name;
        std::string value;
        // This member hides the fixture's dir inside Case only; the dir.c_str() in the rows is
        // still the fixture's folder, where the storage key lies.
        const char *dir;
        int rc;
    } cases[] = {
        {"protected", good + "\n", dir.c_str(), 0},
        {"plain of an older file", plain + "\n", dir.c_str(), 0},
        {"plain lower case", " a1 13 7e 7d 11 00 ff 42 01 02 03 04 05 06 07 08", dir.c_str(), 0},
        {"protected, changed byte", flipped, dir.c_str(), -1},
        {"protected, cut short", good.substr(0, 40), dir.c_str(), -1},
        {"protected, no storage key there", good, "/nonexistent", -1},
        {"plain, 15 bytes", plain.substr(0, 45), dir.c_str(), -1},
        {"plain, comma", " A1,13 7E 7D 11 00 FF 42 01 02 03 04 05 06 07 08", dir.c_str(), -1},
        {"empty", "", dir.c_str(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so a key decoded by an earlier row cannot satisfy the comparison.
        uint8_t key[16] = {0};
        EXPECT_EQ(z3_nwk_info_key_decode(c.dir, c.value.c_str(), key), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(memcmp(key, k_nwk_key, 16), 0);
        }
    }
    EXPECT_EQ(log_all().find(hex(k_nwk_key, 16, "")), std::string::npos);

    // A file of an earlier version with plain key lines restores the same record.
    PAL_ZG_NWK_DATA_S a = sample(0x4444);
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&a), 0);
    std::string t = text("zigbeeNetInfo.txt");
    std::string old;
    size_t pos = 0;
    // Rewrites the saved text line by line, putting plain hex in place of the two protected keys.
    // It relies on the last line ending in a newline, which moves pos to the end of the text.
    while (pos < t.size()) {
        size_t nl = t.find('\n', pos);
        std::string line = t.substr(pos, nl - pos);
        if (line.rfind("Global Key:", 0) == 0)
            line = "Global Key: " + hex(k_tc_key, 16, " ");
        else if (line.rfind("Network Key:", 0) == 0)
            line = "Network Key: " + hex(k_nwk_key, 16, " ");
        old += line + "\n";
        pos = nl + 1;
    }
    // After a single save the selector is 1, so the restore below reads this rewritten main copy.
    put("zigbeeNetInfo.txt", old);
    PAL_ZG_NWK_DATA_S got;
    ASSERT_EQ(restore(&got), 0);
    EXPECT_TRUE(same_record(got, a));
}

TEST_F(NwkInfoTest, IncompleteCopiesAreNeverHandedOut)
{
    PAL_ZG_NWK_DATA_S a = sample(0x1111), b = sample(0x2222);
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&a), 0); // zigbeeNetInfo.txt
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&b), 0); // zigbeeNetInfo_bak.txt, selector 0
    const std::string full_a = text("zigbeeNetInfo.txt"), full_b = text("zigbeeNetInfo_bak.txt");
    // Returns the first n lines with their newlines; s must have at least n of them.
    auto first_lines = [](const std::string &s, int n) {
        size_t pos = 0;
        for (int i = 0; i < n; i++)
            pos = s.find('\n', pos) + 1;
        return s.substr(0, pos);
    };
    std::string no_colon = full_b;
    // Replaces the first line up to its newline, so the other lines stay whole and the missing
    // colon is the single defect.
    no_colon.replace(0, no_colon.find('\n'), "Node ID 0");
    std::string bad_key = full_b;
    // Flips the lowest bit of one character eight places after the start of the first tag, so the
    // file keeps its length and has all its lines.
    bad_key[bad_key.find(Z3_NWK_INFO_KEY_TAG) + 8] ^= 1;
    struct Case {
        const char *name;
        // The selector stays at 0 for the whole table, so selected goes to the backup file and
        // other to the main one.
        std::string selected, other;
        int rc;
        uint16_t pan; // of the record handed out
    } cases[] = {
        {"selected cut after six lines, other complete", first_lines(full_b, 6), full_a, 0, 0x1111},
        {"selected empty, other complete", "", full_a, 0, 0x1111},
        {"selected without a colon, other complete", no_colon, full_a, 0, 0x1111},
        {"selected key line altered, other complete", bad_key, full_a, 0, 0x1111},
        {"both cut short", first_lines(full_b, 10), first_lines(full_a, 6), -1, 0},
        {"both complete", full_b, full_a, 0, 0x2222},
    };
    // The last row also shows that falling back does not move the selector: had an earlier row set
    // it to 1, two complete copies would give 0x1111 instead of 0x2222.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put("zigbeeNetInfo_bak.txt", c.selected);
        put("zigbeeNetInfo.txt", c.other);
        PAL_ZG_NWK_DATA_S got;
        memset(&got, 0, sizeof(got));
        ASSERT_EQ(restore(&got), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(got.pan_id, c.pan);
            EXPECT_EQ(memcmp(got.network_key, k_nwk_key, 16), 0);
        }
    }
    // The selector file remains, which is why the answer is -2 here and not the -1 of a missing
    // selector.
    unlink(at("zigbeeNetInfo.txt").c_str());
    unlink(at("zigbeeNetInfo_bak.txt").c_str());
    PAL_ZG_NWK_DATA_S got;
    EXPECT_EQ(restore(&got), -2) << "neither copy can be opened";
}

TEST_F(NwkInfoTest, CopyCheckReadsOneCopyAsTheRestoreDoes)
{
    PAL_ZG_NWK_DATA_S a = sample(0x1111);
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&a), 0);
    const std::string full = text("zigbeeNetInfo.txt");
    std::string bad_key = full;
    bad_key[bad_key.find(Z3_NWK_INFO_KEY_TAG) + 8] ^= 1;
    char other[] = "/tmp/zbnk.XXXXXX"; // a folder without the storage key
    ASSERT_NE(mkdtemp(other), nullptr);
    struct Case {
        const char *name;
        // In the ten-line row the search starts before the final newline and so finds the one
        // ending line ten; adding 1 keeps that newline and drops the eleventh line alone.
        std::string copy;
        const char *key_dir;
        int rc;
    } cases[] = {
        {"complete", full, dir.c_str(), 0},
        {"cut after ten lines", full.substr(0, full.rfind('\n', full.size() - 2) + 1), dir.c_str(), 1},
        {"empty", "", dir.c_str(), 1},
        {"key line altered", bad_key, dir.c_str(), 1},
        {"complete, but no storage key beside it", full, other, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put("copy.txt", c.copy);
        EXPECT_EQ(z3_nwk_info_copy_check(at("copy.txt").c_str(), c.key_dir), c.rc);
    }
    // A copy that cannot be opened gives -2, apart from the 1 of a copy that opens but is
    // incomplete.
    EXPECT_EQ(z3_nwk_info_copy_check(at("absent.txt").c_str(), dir.c_str()), -2);
    rmdir(other);
}

TEST_F(NwkInfoTest, AFailedWriteKeepsTheSelector)
{
    PAL_ZG_NWK_DATA_S a = sample(0x1111), b = sample(0x2222);
    ASSERT_EQ(kora_gw_host_nwk_info_save_cb(&a), 0); // selector 1: the next save goes to the backup copy
    // Writes to /dev/full fail with "no space left", so the backup copy opens but cannot be
    // written. The link must be made before the second save, while no backup file exists.
    ASSERT_EQ(symlink("/dev/full", at("zigbeeNetInfo_bak.txt").c_str()), 0);
    EXPECT_EQ(kora_gw_host_nwk_info_save_cb(&b), -1);
    // The selector must move only after a complete write; otherwise the restore would be pointed
    // at the failed copy and a would be passed over.
    EXPECT_EQ(flag_byte(), 1);
    PAL_ZG_NWK_DATA_S got;
    ASSERT_EQ(restore(&got), 0);
    EXPECT_TRUE(same_record(got, a));

    EXPECT_EQ(kora_gw_host_nwk_info_save_cb(nullptr), -2);
}
