// The optional hook tables of the Zigbee core: the Lua operator table (taken whole or not at all),
// the homekit table and the kit's slots, the product-id operator and data-report hook, the local-
// control wrappers, and the Matter bridge's send entry against the host link.
#include "codec_link.h"

#include "kora_z3_hooks.h"
#include "kora_zigbee_api.h"

using namespace cdc;

namespace {

// Log shared by the stub callbacks. The hook tables hold plain function pointers, so a stub cannot
// capture a local vector and records its calls here instead. The vector lives as long as the
// process, so a test clears it before it triggers the calls it wants to compare.
std::vector<std::string> &events()
{
    static std::vector<std::string> v;
    return v;
}

// Gives every slot a stub, so that blanking one slot is the only reason a table can be refused.
// data_report alone records its call and returns 7 where the others return 0, which lets a test
// see that the slot's own result comes back through the core.
z3_lua_mgr_ops full_lua_table()
{
    z3_lua_mgr_ops o;
    o.get_grp_indexs = [](const char *, uint8_t, uint8_t *, uint32_t *) { return 0; };
    o.get_grp_eps = [](const char *, uint8_t *, uint32_t *) { return 0; };
    o.get_dp_eps = [](const char *, uint8_t, uint8_t *) { return 0; };
    o.is_handled = [](const char *, int *flag) {
        *flag = 0;
        return 0;
    };
    o.dev_query = [](const char *) { return 0; };
    o.dev_join = [](const char *, const char *) { return 0; };
    o.dev_config = [](void *) { return 0; };
    o.dev_del = [](const char *) { return 0; };
    o.data_down = [](const char *, void **, uint8_t) { return 0; };
    o.data_report = [](const z3_zcl_msg *m) {
        events().push_back("report " + std::to_string(m->cluster_id));
        return 7;
    };
    o.config_step_a = [](void *) { return 0; };
    o.config_step_b = [](void *) { return 0; };
    o.config_step_c = [](void *) { return 0; };
    o.local_data_clear = [] { return 0; };
    return o;
}

// The operator table is process-wide state, so the test empties it first and again at the end.
TEST(Z3Hooks, LuaTableIsTakenWholeOrNotAtAll)
{
    *kora_z3_lua_mgr_get_ops() = {};
    EXPECT_EQ(-2, kora_z3_lua_mgr_set_lua_operature(nullptr));
    const z3_lua_mgr_ops full = full_lua_table();
    // Counts slots by size, which works because the table holds nothing but function pointers:
    // with 8-byte pointers, 112 / 8 = 14. The assertion below fails when a slot is added or
    // removed, a reminder to update full_lua_table() too.
    constexpr size_t kSlots = sizeof(z3_lua_mgr_ops) / sizeof(void (*)());
    ASSERT_EQ(14u, kSlots);
    for (size_t slot = 0; slot < kSlots; slot++) {
        SCOPED_TRACE(slot);
        z3_lua_mgr_ops t = full;
        // Blanks one slot by its byte offset, so the loop needs no member names. With 8-byte
        // pointers, slot 9 starts at byte 72, which is data_report.
        memset((char *)&t + slot * sizeof(void (*)()), 0, sizeof(void (*)()));
        EXPECT_EQ(-2, kora_z3_lua_mgr_set_lua_operature(&t));
        EXPECT_EQ(nullptr, kora_z3_lua_mgr_get_ops()->data_report); // nothing copied
    }
    ASSERT_EQ(0, kora_z3_lua_mgr_set_lua_operature(&full));
    // Slot 9 takes the received message.
    z3_zcl_msg rx;
    memset(&rx, 0, sizeof rx);
    rx.cluster_id = 0x0201;
    events().clear();
    // The 7 comes from the stub, so the call went through the registered slot and its result was
    // handed back unchanged.
    EXPECT_EQ(7, kora_zigbee_lc_data_report(&rx));
    // The stub prints the cluster in decimal: 0x0201 is 2 * 256 + 1 = 513.
    EXPECT_EQ((std::vector<std::string>{"report 513"}), events());
    // A refused table later leaves the one in force.
    z3_lua_mgr_ops t = full;
    t.local_data_clear = nullptr;
    EXPECT_EQ(-2, kora_z3_lua_mgr_set_lua_operature(&t));
    // The refused table had null in this slot, so a non-null value shows that the earlier table
    // was not overwritten.
    EXPECT_NE(nullptr, kora_z3_lua_mgr_get_ops()->local_data_clear);
    *kora_z3_lua_mgr_get_ops() = {};
}

// Registration works on the registrant's own table: the core keeps its address and writes the
// kit's functions into it. A refused table must be neither kept nor written to.
TEST(Z3Hooks, HomekitTableNeedsItsRequiredSlotsAndGetsTheKitsFour)
{
    kora_z3_homekit_mgr_reset();
    z3_homekit_ops full;
    // Zeroing leaves the optional slot and the four kit slots null, so the later checks can tell
    // what registration filled in.
    memset(&full, 0, sizeof full);
    full.dp_report = [](const char *, const obj_dp_data *, uint32_t) {};
    full.dev_bind = [](int, int, uint32_t, const char *, const char *, const char *, const char *, const char *,
                       const char *, uint8_t, const char *) {};
    full.dev_del = [](const char *) {};
    full.dev_alive = [](const char *) {};
    full.dev_ver = [](const char *, const char *, const char *) {};
    full.status_query = [](const char *) {};
    EXPECT_EQ(-2, kora_z3_homekit_mgr_set_ops(nullptr));
    // The setter takes a pointer to a pointer, so null is tried at both levels.
    z3_homekit_ops *none = nullptr;
    EXPECT_EQ(-2, kora_z3_homekit_mgr_set_ops(&none));
    // Pairs a trace label with a function that clears one required slot. Number 5 is left out
    // because a table without it is accepted.
    struct Missing {
        const char *slot;
        void (*clear)(z3_homekit_ops *);
    } missing[] = {
        {"0", [](z3_homekit_ops *t) { t->dp_report = nullptr; }},
        {"1", [](z3_homekit_ops *t) { t->dev_bind = nullptr; }},
        {"2", [](z3_homekit_ops *t) { t->dev_del = nullptr; }},
        {"3", [](z3_homekit_ops *t) { t->dev_alive = nullptr; }},
        {"4", [](z3_homekit_ops *t) { t->dev_ver = nullptr; }},
        {"6", [](z3_homekit_ops *t) { t->status_query = nullptr; }},
    };
    for (const Missing &m : missing) {
        SCOPED_TRACE(m.slot);
        z3_homekit_ops t = full;
        m.clear(&t);
        z3_homekit_ops *p = &t;
        EXPECT_EQ(-2, kora_z3_homekit_mgr_set_ops(&p));
        EXPECT_EQ(nullptr, kora_z3_homekit_mgr_get_ops());
        EXPECT_EQ(nullptr, t.data_down); // nothing written into a refused table
    }
    // Static storage keeps the table valid for as long as the core holds its address. It is
    // assigned separately so that a repeated run starts without the kit's functions from the run
    // before.
    static z3_homekit_ops table; // the registrant owns it; slot 5 is optional
    table = full;
    z3_homekit_ops *p = &table;
    ASSERT_EQ(0, kora_z3_homekit_mgr_set_ops(&p));
    EXPECT_EQ(&table, kora_z3_homekit_mgr_get_ops());
    EXPECT_EQ(nullptr, table.hb_timeout_get);
    EXPECT_NE(nullptr, table.identify);
    EXPECT_NE(nullptr, table.status_read);
    EXPECT_EQ(&kora_z3_homekit_timer_get, table.timer_get);
    EXPECT_EQ(&kora_z3_DevDataDown, table.data_down);
    kora_z3_homekit_mgr_reset();
}

// The test below compares only the address of this function and of report_hook.
int pid_of(const char *, const char *, char *out, uint32_t size)
{
    snprintf(out, size, "pid");
    return 0;
}
void report_hook(const z3_zcl_msg *) {}

// Both setters take the address of a function pointer, but they treat null differently: the
// operator setter refuses it, while the hook setter takes it as a request to clear.
TEST(Z3Hooks, ProductIdOperatorAndReportHook)
{
    EXPECT_EQ(-2, kora_z3_lua_mgr_set_pid_operature(nullptr));
    const Z3_PID_OPERATURE empty = nullptr;
    EXPECT_EQ(-2, kora_z3_lua_mgr_set_pid_operature(&empty));
    // Holds only if nothing earlier in the process registered an operator, and shows that the two
    // refused calls stored nothing.
    EXPECT_EQ(nullptr, kora_z3_lua_mgr_get_pid_operature());
    const Z3_PID_OPERATURE fn = pid_of;
    ASSERT_EQ(0, kora_z3_lua_mgr_set_pid_operature(&fn));
    EXPECT_EQ(&pid_of, kora_z3_lua_mgr_get_pid_operature());

    EXPECT_EQ(nullptr, kora_z3_report_hook_get());
    const Z3_DATA_REPORT_HOOK h = report_hook;
    EXPECT_EQ(0, kora_z3_report_hook_set(&h));
    EXPECT_EQ(&report_hook, kora_z3_report_hook_get());
    EXPECT_EQ(0, kora_z3_report_hook_set(nullptr));
    EXPECT_EQ(nullptr, kora_z3_report_hook_get());
}

// Runs the same nine calls without callbacks and then with them. The wrappers return 0 both times,
// so the return value does not tell a caller whether a callback ran.
TEST(Z3Hooks, LocalControlWrappersCallTheSlotsWhenSet)
{
    kora_zigbee_lc_mgr_reset();
    events().clear();
    const obj_dp_data d = dp(2, PROP_VALUE, 5);
    const uint8_t raw[] = {1, 2};
    auto all = [&] {
        EXPECT_EQ(0, kora_z3_lc_dev_join("d", "pid", "1.0.0"));
        EXPECT_EQ(0, kora_z3_lc_dev_leave("d"));
        EXPECT_EQ(0, kora_z3_lc_dev_offline("d"));
        EXPECT_EQ(0, kora_z3_lc_dev_online_ver("d", "1.0.1"));
        EXPECT_EQ(0, kora_z3_lc_dev_online("d"));
        EXPECT_EQ(0, kora_z3_lc_dev_upgrade_status("d", 3));
        EXPECT_EQ(0, kora_z3_lc_dev_upgrade_progress("d", 512, 9));
        EXPECT_EQ(0, kora_z3_lc_dp_report("d", &d, 1));
        EXPECT_EQ(0, kora_z3_lc_raw_dp_report("d", 24, raw, 2));
    };
    all();
    EXPECT_TRUE(events().empty());

    // Starts with every slot null. Eight slots serve the nine wrappers, because both online calls
    // arrive at user_hb.
    kora_zigbee_lc_cbs cbs = {};
    cbs.dev_join = [](const char *id, const char *pid, const char *ver) {
        events().push_back(std::string("join ") + id + " " + pid + " " + ver);
    };
    cbs.dev_leave = [](const char *id) { events().push_back(std::string("leave ") + id); };
    cbs.user_leave = [](const char *id, int) { events().push_back(std::string("offline ") + id); };
    // The online call without a version passes null here, logged as "-" because building a string
    // from a null pointer is undefined.
    cbs.user_hb = [](const char *id, const void *ver) {
        events().push_back(std::string("online ") + id + " " + (ver ? (const char *)ver : "-"));
    };
    cbs.ota_status = [](const char *, int st) { events().push_back("ota " + std::to_string(st)); };
    cbs.ota_block = [](const char *, uint32_t ofs, uint32_t v) {
        events().push_back("progress " + std::to_string(ofs) + " " + std::to_string(v));
    };
    // The data points arrive untyped. Only the first is printed, which is enough for the single
    // one sent; the count follows as "x1".
    cbs.dp_report = [](const char *, const void *dps, uint32_t n) {
        events().push_back("dp " + dp_text(*(const obj_dp_data *)dps) + " x" + std::to_string(n));
    };
    cbs.dp_report_sync = [](const char *, uint8_t id, const void *b, uint32_t n) {
        events().push_back("raw " + std::to_string(id) + " : " + tohex((const uint8_t *)b, n));
    };
    ASSERT_EQ(0, kora_zigbee_lc_mgr_reg_cbs(&cbs));
    all();
    EXPECT_EQ((std::vector<std::string>{"join d pid 1.0.0", "leave d", "offline d", "online d 1.0.1", "online d -",
                                        "ota 3", "progress 512 9", "dp 2 v5 x1", "raw 24 : 01 02"}),
              events());
    // Unhooks the recording callbacks so that later wrapper calls in this process do not reach
    // them.
    kora_zigbee_lc_mgr_reset();
}

// Adds nothing to CodecLink; it only gives the bridge test a suite name of its own.
class BridgeSend : public CodecLink {};

TEST_F(BridgeSend, FramesGoOutAsTheCodecsDo)
{
    // A null message gives -1, not the -2 of the table setters, and puts no frame on the link.
    EXPECT_EQ(-1, kora_z3_bridge_send_zcl(nullptr));
    EXPECT_TRUE(frames().empty());
    uint8_t payload[] = {0x00, 0x00};
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.cluster_id = 0x0006;
    m.cmd_type = 1;
    m.cmd_id = 0x00;
    m.src_endpoint = 1;
    m.dst_endpoint = 3;
    m.data = payload;
    m.data_len = sizeof payload;
    EXPECT_EQ(0, kora_z3_bridge_send_zcl(&m));
    // The text reads cluster/command type/command id, source>destination endpoint, then the
    // payload bytes in hex, so each field set above can be checked in it.
    EXPECT_EQ((std::vector<std::string>{"0006/1/00 ep 1>3 : 00 00"}), frames());
}

} // namespace
