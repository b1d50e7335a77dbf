// The mesh gateway core's runtime (debug print and trace, message queues, mutexes, conversions,
// list, task objects, the timer module on a driven clock), its link's traces and limits, the
// QoS machines of its command objects and the BGAPI step machine.
#include "core/api_impl.h"
#include "core/bgapi_evt.h"
#include "core/bgapi_step.h"
#include "core/data_hub.h"
#include "core/mesh_ncp_cmd.h"
#include "core/mesh_ncp_machines.h"
#include "core/mesh_gw_dispatcher.h"
#include "ncp_bytes.h"
#include "core/prb_fsm.h"
#include "utility/cmd_obj.h"
#include "utility/mesh_gw_nodes.h"
#include "utility/mesh_gw_timer.h"
#include "utility/mesh_gw_util.h"

#include "mesh_gw_uart.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Milliseconds that driven_clock hands to the runtime. Tests move it while the timer thread may be
// reading it, hence the atomic. Nothing sets it back between tests: each one adds to whatever
// value the last one left, so a test must work with differences and not with absolute times.
std::atomic<uint64_t> g_now{1000000};
uint64_t driven_clock(void) { return g_now; }

// Runs a test on the driven clock with freshly reset runtime tables. The reset before each test is
// what lets the tests below expect handles counted from 0, for example 15 for the sixteenth queue.
// BgapiSteps and NcpEvents build on this fixture, so what is set up here also holds for the step
// and event tests.
class MeshCoreRuntime : public ::testing::Test {
protected:
    void SetUp() override
    {
        uni_time_set_ms_clock(driven_clock);
        mesh_gw_util_reset();
    }
    void TearDown() override
    {
        // The timer module is stopped first, since its thread reads the clock that is taken away
        // two steps later. This also runs after tests that did not start the module, so the stop
        // has to accept that case.
        mesh_gw_timer_deinit();
        mesh_gw_util_reset();
        uni_time_set_ms_clock(nullptr);
    }
    // Standard output of f.
    template <class F> static std::string out_of(F f)
    {
        ::testing::internal::CaptureStdout();
        // Whatever f prints to standard output ends up in the returned text, including the message
        // of a failed expectation inside it. A failed ASSERT in f leaves f alone and not the test
        // around it. The capture cannot be nested, because googletest accepts one capturer of
        // standard output at a time; f must not call out_of itself.
        f();
        return ::testing::internal::GetCapturedStdout();
    }
    // A folder of the test's own that stands in for the root directory. The debug switch file
    // below is created under it, so the machine's real /tmp is not touched.
    fx::TempRoot root_;
};

TEST_F(MeshCoreRuntime, DebugPrintFollowsMaskAndSwitchFile)
{
    // Nothing has set the mask yet, so this shows the default one: a print of level 4 passes and a
    // print of level 8 does not.
    EXPECT_EQ(out_of([] {
                  mesh_gw_debug_printf(8, "trace\n");
                  mesh_gw_debug_printf(4, "dump %d\n", 1);
              }),
              "dump 1\n");
    mesh_gw_debug_mask_set(8);
    EXPECT_EQ(out_of([] { mesh_gw_debug_printf(8, "trace\n"); }), "trace\n");
    // The file is created empty, so its existence is what counts and not its content. The level 8
    // line that was printed a moment ago under the same mask no longer appears.
    std::ofstream(root_.at("/tmp/debug_switch")) << "";
    EXPECT_EQ(out_of([] {
                  mesh_gw_debug_printf(8, "trace\n");
                  mesh_gw_debug_printf(2, "err\n");
              }),
              "");
}

TEST_F(MeshCoreRuntime, StateTracePrintsAChangeOncePerFamily)
{
    // With every mask bit set, a line that stays out below is held back by the state trace itself
    // and not by the print mask.
    mesh_gw_debug_mask_set(0xFF);
    std::string out = out_of([] {
        // The letter in the text picks the family whose last value is remembered, and the number
        // is the value compared. A goes 1, 1, 2 and prints twice; B and S have values of their
        // own, so B's 5 between the two A lines does not make A's 1 look new.
        mesh_gw_state_trace(8, "_A_one\n", 1);
        mesh_gw_state_trace(8, "_B_x\n", 5);
        mesh_gw_state_trace(8, "_A_one\n", 1); // the B state between does not reprint it
        mesh_gw_state_trace(8, "_S_s\n", 2);
        mesh_gw_state_trace(8, "_A_two\n", 2);
        mesh_gw_state_trace(0, "_A_off\n", 3); // no bit 8
        // A letter outside the families A, B and S prints nothing, even though 9 is a value not
        // seen before.
        mesh_gw_state_trace(8, "_C_other\n", 9);
    });
    EXPECT_EQ(out, "_A_one\n_B_x\n_S_s\n_A_two\n");
}

TEST_F(MeshCoreRuntime, QueueFullAndEmptyByCount)
{
    uint16_t q;
    ASSERT_EQ(mesh_gw_mq_create(20, sizeof(uint32_t), &q), 1);
    // All 20 places can be filled; the queue does not give one up to tell full from empty. The
    // values 0 to 19 let the drain further down check the order.
    for (uint32_t i = 0; i < 20; i++) {
        ASSERT_EQ(mesh_gw_mq_send(q, &i), 1);
    }
    uint32_t v = 99;
    EXPECT_NE(out_of([&] { EXPECT_EQ(mesh_gw_mq_send(q, &v), 0); }).find("mq error : iPtr error\r\n"),
              std::string::npos);
    uint32_t got;
    // The peek leaves the element in place: the receive after it returns the same 0.
    ASSERT_EQ(mesh_gw_mq_peek(q, &got, 0), 1);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(mesh_gw_mq_recv(q, &got, 0), 1);
    EXPECT_EQ(got, 0u);
    // One element was taken out, so exactly one fits again. It goes into the place just freed,
    // which brings the write index back to the read index.
    EXPECT_EQ(mesh_gw_mq_send(q, &v), 1);
    // Full again with in == out: the count, not the indices, says what is left.
    std::vector<uint32_t> all;
    // What is left are the values 1 to 19 in order and then the 99 sent last, 20 in all. The loop
    // ends at the first receive that returns 0, which with a wait of 0 means empty.
    while (mesh_gw_mq_recv(q, &got, 0))
        all.push_back(got);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), 99u);
    EXPECT_EQ(mesh_gw_mq_count(q), 0u);
}

TEST_F(MeshCoreRuntime, QueueHandlesAndTableLimit)
{
    uint32_t v = 1;
    // Handle 16 is one past the table, while handle 3 in the next check is inside it but was not
    // created. Both are refused with 0, so a caller cannot tell the two apart by the return value.
    EXPECT_EQ(mesh_gw_mq_send(16, &v), 0);
    EXPECT_NE(out_of([&] { EXPECT_EQ(mesh_gw_mq_send(3, &v), 0); }).find("mq error : wrong handler\r\n"),
              std::string::npos);
    EXPECT_NE(out_of([&] { EXPECT_EQ(mesh_gw_mq_recv(16, &v, 5), 0); }).find("mq error : wrong handler"),
              std::string::npos);
    uint16_t h;
    // The reset in SetUp left the table empty, so sixteen creations fill it and the last handle is
    // 15. The seventeenth is refused with its own message.
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(mesh_gw_mq_create(2, 4, &h), 1);
    }
    EXPECT_EQ(h, 15);
    EXPECT_NE(out_of([&] { EXPECT_EQ(mesh_gw_mq_create(2, 4, &h), 0); }).find("mq failure: max queue number reached!\r\n"),
              std::string::npos);
    // Destroying a queue twice, or one outside the table, must do no harm. The creation that
    // follows shows it: exactly place 7 is free again and is handed out.
    mesh_gw_mq_destroy(7);
    mesh_gw_mq_destroy(7);
    mesh_gw_mq_destroy(40);
    ASSERT_EQ(mesh_gw_mq_create(2, 4, &h), 1);
    EXPECT_EQ(h, 7);
}

TEST_F(MeshCoreRuntime, RecvWaitsForAnotherThreadsElement)
{
    uint16_t q;
    ASSERT_EQ(mesh_gw_mq_create(4, 8, &q), 1);
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
    // The sender sleeps first so that the receiver normally finds the queue empty and has to wait.
    // The 5000 ms are the bound for a failing run; a working one ends after about 20 ms.
    std::thread t([&] {
        mesh_gw_sleep_ms(20);
        mesh_gw_mq_send(q, in);
    });
    EXPECT_EQ(mesh_gw_mq_recv(q, out, 5000), 1);
    // The receive can return while the thread is still inside its send call. The thread uses the
    // queue handle and the input array of this function, so it is joined before either goes out of
    // scope.
    t.join();
    EXPECT_EQ(memcmp(in, out, 8), 0);
}

// Here the returned value is the handle itself, 0 to 4, and 0xFFFF reports a full table. Lock and
// unlock answer 1 for success; locking a handle that was not created gives 0 and prints an error.
TEST_F(MeshCoreRuntime, MutexTableHoldsFive)
{
    for (uint16_t i = 0; i < 5; i++) {
        EXPECT_EQ(mesh_gw_mutex_create(), i);
    }
    EXPECT_EQ(mesh_gw_mutex_create(), 0xFFFF);
    EXPECT_EQ(mesh_gw_mutex_lock(4), 1);
    EXPECT_EQ(mesh_gw_mutex_unlock(4), 1);
    EXPECT_NE(out_of([] { EXPECT_EQ(mesh_gw_mutex_lock(5), 0); }).find("pthread_mutex_lock error : "),
              std::string::npos);
}

TEST_F(MeshCoreRuntime, NumberTexts)
{
    // The rows fix the kinds: 0 for binary, 1 for octal, 2 for decimal, 3 for hexadecimal and 4
    // for no number. "017" is octal 15, and "08" is no number since 8 is not an octal digit. A
    // prefix without digits keeps its kind with value 0, as "0x" does, while a wrong digit after a
    // prefix gives kind 4.
    struct {
        const char *text;
        uint32_t value;
        uint8_t kind;
    } const cases[] = {
        {"0x1F", 31, 3}, {"0XaB", 0xAB, 3}, {"017", 15, 1}, {"0b101", 5, 0}, {"0B", 0, 0}, {"0x", 0, 3},
        {"0", 0, 2},     {"123", 123, 2},   {"08", 0, 4},   {"", 0, 4},      {"x1", 0, 4}, {"12a", 0, 4},
        {"0b102", 0, 4}, {"0xG", 0, 4},     {"0q", 0, 4},
    };
    for (const auto &c : cases) {
        // Both functions do the same conversion with the return value and the output swapped. The
        // outputs start at 77 so that a text that is no number must still overwrite them, the
        // value with 0 and the kind with 4.
        uint8_t kind = 77;
        EXPECT_EQ(mesh_gw_str_to_num(c.text, &kind), c.value) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
        uint32_t v = 77;
        EXPECT_EQ(mesh_gw_str_to_num_kind(c.text, &v), c.kind) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint8_t kind;
    EXPECT_EQ(mesh_gw_str_to_num(nullptr, &kind), 0u);
    EXPECT_EQ(kind, 4);
}

TEST_F(MeshCoreRuntime, HexConversions)
{
    uint8_t buf[3] = {};
    // An odd number of digits is accepted: "aB" gives 0xAB and the single digit left over gets a
    // byte of its own. These conversions return 0 for success and 1 for failure, the reverse of
    // the queue calls above.
    EXPECT_EQ(mesh_gw_hex_to_bytes("aB0", buf, 3, 3), 0);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(mesh_gw_hex_to_bytes("0102030", buf, 3, 7), 1); // more digits than the buffer holds
    EXPECT_EQ(mesh_gw_hex_to_bytes("0g", buf, 3, 2), 1);
    EXPECT_EQ(mesh_gw_hex_to_bytes(nullptr, buf, 3, 2), 1);
    // 256 digits make 128 bytes, which would fit into the 200 given here. The refusal therefore
    // comes from a limit on the number of digits, not from the room in the buffer.
    std::string many(256, '0');
    std::vector<uint8_t> big(200);
    EXPECT_EQ(mesh_gw_hex_to_bytes(many.c_str(), big.data(), 200, 256), 1);

    const uint8_t b[] = {0x00, 0xAF, 0x19};
    char text[7];
    // Three bytes need six digits and the closing NUL, so a size of 7 is just enough and 6 is
    // refused. No bytes at all still need one character for the NUL and give the empty string.
    EXPECT_EQ(mesh_gw_bytes_to_hex(b, text, 3, 7), 0);
    EXPECT_STREQ(text, "00AF19");
    EXPECT_EQ(mesh_gw_bytes_to_hex(b, text, 3, 6), 1); // no room for the NUL
    EXPECT_EQ(mesh_gw_bytes_to_hex(b, text, 0, 1), 0);
    EXPECT_STREQ(text, "");
}

TEST_F(MeshCoreRuntime, LinkedList)
{
    // The list starts with a head node that carries no element: after three appends the count is 3
    // and index 0 is the first appended node. Nodes and their data come from mesh_gw_malloc, which
    // the list relies on when it frees them.
    mesh_gw_list_node *head = mesh_gw_list_create();
    ASSERT_NE(head, nullptr);
    mesh_gw_list_node *n[3];
    for (int i = 0; i < 3; i++) {
        n[i] = (mesh_gw_list_node *)mesh_gw_malloc(sizeof(mesh_gw_list_node));
        n[i]->data = mesh_gw_malloc(4);
        n[i]->next = head; // append sets it
        mesh_gw_list_append(head, n[i]);
    }
    EXPECT_EQ(mesh_gw_list_count(head), 3u);
    EXPECT_EQ(mesh_gw_list_get(head, 2), n[2]);
    EXPECT_EQ(mesh_gw_list_get(head, 3), nullptr);
    EXPECT_EQ(mesh_gw_list_delete(head, n[1]), 1);
    EXPECT_EQ(mesh_gw_list_get(head, 1), n[2]);
    // This node lives on the stack and is not part of the list. The delete has to look for it
    // before it frees anything, and answers 0 because it finds nothing.
    mesh_gw_list_node stranger = {nullptr, nullptr};
    EXPECT_EQ(mesh_gw_list_delete(head, &stranger), 0);
    // The data pointer is read before the unlink, because the node must not be looked at
    // afterwards. Unlike the delete above, the unlink takes the address of the first link and
    // hands the data to a callback, here one that just remembers it.
    void *kept = n[0]->data;
    static void *seen;
    EXPECT_EQ(mesh_gw_list_unlink(&head->next, n[0], [](void *d, mesh_gw_list_node *) { seen = d; }), 1);
    EXPECT_EQ(seen, kept);
    mesh_gw_free(kept); // unlink leaves the data to its caller
    EXPECT_EQ(mesh_gw_list_count(head), 1u);
    mesh_gw_list_destroy(head);
}

TEST_F(MeshCoreRuntime, TaskObjectsAndRegistry)
{
    // A capacity of 0 means no queue on that side. The first creation would have neither a command
    // nor a response queue and is refused; the second has commands only and is accepted.
    mesh_gw_task_obj a{}, b{}, c{};
    EXPECT_EQ(mesh_gw_task_obj_create(0, 4, 0, 4, &a), 0);
    ASSERT_EQ(mesh_gw_task_obj_create(4, 12, 0, 0, &a), 1);
    EXPECT_EQ(a.cmd_capacity, 4u);
    EXPECT_EQ(a.rsp_capacity, 0u);
    ASSERT_EQ(mesh_gw_task_obj_create(2, 8, 3, 20, &b), 1);
    EXPECT_NE(b.cmd_q, b.rsp_q);
    mesh_gw_task_obj_enable_2(1, &b);
    EXPECT_EQ(b.enable_2, 1);
    mesh_gw_task_obj_reg *reg = mesh_gw_task_obj_registry();
    EXPECT_EQ(mesh_gw_task_obj_register(reg, nullptr), 0);
    EXPECT_EQ(mesh_gw_task_obj_register(reg, &a), 1);
    EXPECT_EQ(mesh_gw_task_obj_register(reg, &b), 1);
    EXPECT_EQ(reg->count, 2);
    // The registry has two places and both are taken, so a third object is refused and the first
    // two stay where they are.
    EXPECT_EQ(mesh_gw_task_obj_register(reg, &c), 0);
    EXPECT_EQ(reg->slot[0], &a);
    EXPECT_EQ(reg->slot[1], &b);
}

// The timer thread calls back on its own thread; the fired handles are counted here.
std::atomic<int> g_fired[MESH_GW_TIMER_MAX];
// Runs on the timer thread while the test reads the counters on its own, which is why the counters
// are atomic. The handle serves as the index, so it must be below MESH_GW_TIMER_MAX.
void count_cb(uint32_t h) { g_fired[h]++; }

// Moves the driven clock and lets the timer thread scan.
void advance(uint64_t ms)
{
    g_now += ms;
    // The tests read counters and fired events right after this call without waiting. They depend
    // on the scan, with its callbacks, being finished when the wake returns.
    mesh_gw_timer_wake();
}

TEST_F(MeshCoreRuntime, TimersFireOnTheDrivenClock)
{
    // The counters are global and outlive a test, and handles are given out from the start again
    // each time, so old counts would otherwise be taken for new ones.
    for (auto &f : g_fired)
        f = 0;
    ASSERT_EQ(mesh_gw_timer_init(), 0);
    EXPECT_EQ(mesh_gw_timer_init(), 1);
    uint32_t per, once;
    // The second argument tells a periodic timer (1) from a one-shot (0). Registering does not
    // start a timer; that takes the start call, and the intervals count from there.
    ASSERT_EQ(mesh_gw_timer_register(100, 1, &per, count_cb), 0);
    ASSERT_EQ(mesh_gw_timer_register(250, 0, &once, count_cb), 0);
    ASSERT_EQ(mesh_gw_timer_start(per), 0);
    ASSERT_EQ(mesh_gw_timer_start(once), 0);
    advance(99);
    EXPECT_EQ(g_fired[per], 0);
    advance(1);
    EXPECT_EQ(g_fired[per], 1);
    advance(100);
    // The clock has now moved 300 ms. The periodic timer fired at 100, 200 and 300. The one-shot
    // was due at 250 and is noticed by the scan at 300, since nothing scans between two calls of
    // advance.
    advance(100);
    EXPECT_EQ(g_fired[per], 3);
    EXPECT_EQ(g_fired[once], 1);
    advance(500);
    EXPECT_EQ(g_fired[once], 1); // one-shot: registered, not running
    EXPECT_EQ(mesh_gw_timer_start(once), 0);
    // The one-shot has just been started again and the periodic one is stopped. Its count is read
    // after the stop, because how often it fired in the single jump of 500 ms is left open here.
    // The next 300 ms cover the one-shot's 250 and bring it to 2.
    ASSERT_EQ(mesh_gw_timer_stop(per), 0);
    int before = g_fired[per];
    advance(300);
    EXPECT_EQ(g_fired[per], before);
    EXPECT_EQ(g_fired[once], 2);
    EXPECT_EQ(mesh_gw_timer_start(20), 1);
    EXPECT_EQ(mesh_gw_timer_start(5), 1); // not registered
}

TEST_F(MeshCoreRuntime, TimerRegistrationLimits)
{
    ASSERT_EQ(mesh_gw_timer_init(), 0);
    uint32_t h;
    // 360000000 ms, which is 100 hours, is the longest interval accepted; one millisecond more is
    // refused. This registration keeps its place in the table, which is why the loop below starts
    // at 1 and needs just 19 more to fill the 20.
    EXPECT_EQ(mesh_gw_timer_register(360000000u, 0, &h, count_cb), 0);
    EXPECT_NE(out_of([&] { EXPECT_EQ(mesh_gw_timer_register(360000001u, 0, &h, count_cb), 1); })
                  .find("timer interval too long!\r\n"),
              std::string::npos);
    for (int i = 1; i < 20; i++) {
        ASSERT_EQ(mesh_gw_timer_register(10, 0, &h, count_cb), 0);
    }
    EXPECT_NE(out_of([&] { EXPECT_EQ(mesh_gw_timer_register(10, 0, &h, count_cb), 1); }).find("timer full!\r\n"),
              std::string::npos);
    // The failed registration still writes the handle: it is now 20, one past the last valid one,
    // which the deregistration below refuses. A caller must go by the return value and not by
    // whether the handle was set.
    EXPECT_EQ(h, 20u);
    EXPECT_EQ(mesh_gw_timer_deregister(3), 0);
    EXPECT_EQ(mesh_gw_timer_deregister(20), 1);
    // After timer 3 was given back it is the one free place, so the next registration receives
    // handle 3 again. An old copy of a handle can therefore name a new timer.
    ASSERT_EQ(mesh_gw_timer_register(10, 0, &h, count_cb), 0);
    EXPECT_EQ(h, 3u);
}

TEST_F(MeshCoreRuntime, FiredEventsQueueAndDeregistration)
{
    ASSERT_EQ(mesh_gw_timer_init(), 0);
    int32_t a = MESH_GW_TIMER_NONE, b = MESH_GW_TIMER_NONE;
    // This call registers and starts a one-shot in one go and keeps the handle in the caller's
    // variable. With mesh_gw_timer_fired as the callback, the handle is put into the fired queue
    // when the timer expires, and the test collects it from there.
    mesh_gw_timer_restart_once(&a, 10, mesh_gw_timer_fired);
    mesh_gw_timer_restart_once(&b, 20, mesh_gw_timer_fired);
    ASSERT_NE(a, MESH_GW_TIMER_NONE);
    advance(10);
    advance(10);
    // a fired, then b; deregistering a turns its queued event into -1.
    EXPECT_EQ(mesh_gw_timer_deregister((uint32_t)a), 0);
    // The cancelled entry still takes up its place in the queue and comes out as -1, and the event
    // of b follows it. A single -1 therefore does not prove that the queue is empty.
    EXPECT_EQ(mesh_gw_timer_evt_take(), -1);
    EXPECT_EQ(mesh_gw_timer_evt_take(), b);
    EXPECT_EQ(mesh_gw_timer_evt_take(), -1); // empty
    // A restart replaces the timer in the word.
    int32_t old = b;
    mesh_gw_timer_restart_once(&b, 50, mesh_gw_timer_fired);
    EXPECT_NE(b, MESH_GW_TIMER_NONE);
    (void)old;
    advance(49);
    EXPECT_EQ(mesh_gw_timer_evt_take(), -1);
    advance(1);
    EXPECT_EQ(mesh_gw_timer_evt_take(), b);

    // The queue holds 20 events, one for each possible timer. The twenty-first is refused with 0
    // and a message, and the 20 stored before come out unharmed and in order.
    for (int32_t i = 0; i < 20; i++) {
        ASSERT_EQ(mesh_gw_timer_evt_put(i), 1);
    }
    EXPECT_NE(out_of([] { EXPECT_EQ(mesh_gw_timer_evt_put(5), 0); }).find("timer evt Q full\r\n"), std::string::npos);
    for (int32_t i = 0; i < 20; i++) {
        EXPECT_EQ(mesh_gw_timer_evt_take(), i);
    }
    EXPECT_EQ(mesh_gw_timer_evt_take(), -1);
}

} // namespace

namespace {

// QoS machines: every callback call is recorded as "<state><r|x>".
std::string g_calls;
// One function per state number, so that the recorded text shows which state's callback ran and in
// what order. "r" marks the callback of being in the state, "x" the one of leaving it.
template <int S> void on_run(void *, void *) { g_calls += std::to_string(S) + "r "; }
template <int S> void on_exit(void *, void *) { g_calls += std::to_string(S) + "x "; }

// The table holds a pair for each state: entry 2 * n is called while state n is current, entry 2 *
// n + 1 when it is left. States 0 and 1 are the outer idle and busy states, 2 and 3 belong to the
// second stage. Other tests put a finish callback at index 3, the exit of the busy state.
const prb_state_fn CBS[8] = {on_run<0>, on_exit<0>, on_run<1>, on_exit<1>,
                             on_run<2>, on_exit<2>, on_run<3>, on_exit<3>};

// Flag B leads from idle to busy, and A or C leads back. One run makes at most one transition: the
// callback of the current state first, then its exit if it is left. The new state's own callback
// waits for the next run, so "B makes it busy" records "0r 0x" without "1r".
TEST(QosMachines, Qos1Transitions)
{
    struct {
        const char *name;
        uint32_t from;
        uint8_t a, b, c;
        uint32_t to;
        const char *calls;
    } const cases[] = {
        {"idle stays idle", 0, 0, 0, 0, 0, "0r "},
        {"idle with A and C stays idle", 0, 1, 0, 1, 0, "0r "},
        {"B makes it busy", 0, 0, 1, 0, 1, "0r 0x "},
        {"busy with only B stays busy", 1, 0, 1, 0, 1, "1r "},
        {"A ends busy", 1, 1, 0, 0, 0, "1r 1x "},
        {"C ends busy", 1, 0, 0, 1, 0, "1r 1x "},
        {"a flag of 2 is not 1", 0, 0, 2, 0, 0, "0r "},
    };
    for (const auto &c : cases) {
        qos1Fsm f;
        qos1_fsm_init(&f, CBS);
        // The machine is put into the row's starting state by hand after the init, which leaves it
        // idle. The flags are set afterwards for the same reason.
        f.super.cur = c.from ? &f.s1 : &f.s0;
        f.flag_a = c.a;
        f.flag_b = c.b;
        f.flag_c = c.c;
        g_calls.clear();
        run_qos_1_fsm(&f, nullptr);
        EXPECT_EQ(f.super.cur->id, c.to) << c.name;
        EXPECT_EQ(g_calls, c.calls) << c.name;
    }
}

TEST(QosMachines, Qos2BusyPeriodRunsStageTwoAndRestartsIt)
{
    // The first run goes from idle to busy and leaves the second stage alone. The flags are not
    // cleared by the machine in this sequence; the test takes back each one itself before the next
    // run.
    qos2Fsm f;
    qos2_fsm_init(&f, CBS);
    EXPECT_EQ(f.super.super.cur->id, 0u);
    EXPECT_EQ(f.cur2->id, 2u);
    g_calls.clear();
    f.super.flag_b = 1;
    run_qos_2_fsm(&f, nullptr); // 0 -> 1
    f.super.flag_b = 0;
    // The outer A moves the second stage from 2 to 3 here and does not end the busy period, as it
    // would in the one-stage machine.
    f.super.flag_a = 1;
    run_qos_2_fsm(&f, nullptr); // stage 2: 2 -> 3
    f.super.flag_a = 0;
    run_qos_2_fsm(&f, nullptr); // 3 stays without stage-2 B
    f.flag_c = 1;
    run_qos_2_fsm(&f, nullptr); // stage-2 C ends the busy period; stage 2 back at 2
    // Run by run: "0r 0x" is idle to busy, "1r 2r 2x" is busy with stage two moving on, "1r 3r" is
    // busy with stage two staying, and "1r 1x" ends it. In the last run stage two is not called
    // any more, but it is back at state 2 for the next busy period.
    EXPECT_EQ(g_calls, "0r 0x 1r 2r 2x 1r 3r 1r 1x ");
    EXPECT_EQ(f.super.super.cur->id, 0u);
    EXPECT_EQ(f.cur2->id, 2u);

    // Without an on_exit of the busy state, stage 2 keeps its state.
    prb_state_fn no_exit[8] = {on_run<0>, on_exit<0>, on_run<1>, nullptr, on_run<2>, on_exit<2>, on_run<3>, on_exit<3>};
    qos2_fsm_init(&f, no_exit);
    f.super.super.cur = &f.super.s1;
    f.cur2 = &f.s3;
    f.super.flag_c = 1;
    run_qos_2_fsm(&f, nullptr);
    EXPECT_EQ(f.super.super.cur->id, 0u);
    EXPECT_EQ(f.cur2->id, 3u);
}

TEST(QosMachinesDeathTest, WrongLevelOrStateAborts)
{
    // In this style googletest starts the test program anew for the dying statement instead of
    // merely forking, so threads left running by other tests cannot disturb it. The deaths come
    // from assert, so the tests need a build in which assert is active.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qos1Fsm f1;
    qos1_fsm_init(&f1, nullptr);
    f1.super.qos = QoS_2;
    // The pattern is the text of the asserted condition. Renaming a member or rewording that
    // assert breaks this test even if the check still works.
    EXPECT_DEATH(run_qos_1_fsm(&f1, nullptr), "qos1Fsm->super.qos == QoS_1");
    qos2Fsm f2;
    qos2_fsm_init(&f2, nullptr);
    f2.super.super.qos = QoS_1;
    EXPECT_DEATH(run_qos_2_fsm(&f2, nullptr), "qos2Fsm->super.super.qos == QoS_2");
    qos2_fsm_init(&f2, nullptr);
    // The outer state must be one of the outer machine's own states. Here it points to a state of
    // stage two, and the last case below does the opposite by pointing stage two at the outer idle
    // state.
    f2.super.super.cur = &f2.s2;
    EXPECT_DEATH(run_qos_2_fsm(&f2, nullptr), "Assertion");
    qos2_fsm_init(&f2, nullptr);
    f2.super.super.cur = &f2.super.s1;
    f2.cur2 = &f2.super.s0;
    EXPECT_DEATH(run_qos_2_fsm(&f2, nullptr), "Assertion");
}

TEST(LinkTrace, KeyCarryingPacketsAreNamedNotShown)
{
    // Four header bytes decide: the third is the class and the fourth the id, and the first byte
    // has a say too, since 20 10 15 03 is recognised and A0 10 15 03 is not. A new command that
    // carries a key needs a row here with true.
    struct {
        uint8_t hdr[4];
        bool secret;
    } const cases[] = {
        {{0x20, 0x10, 0x15, 0x03}, true},  {{0x20, 0x10, 0x15, 0x07}, true},  {{0x20, 0x10, 0x15, 0x09}, true},
        {{0x20, 0x10, 0x15, 0x18}, true},  {{0x20, 0x12, 0x15, 0x16}, true},  {{0x20, 0x10, 0x22, 0x1A}, true},
        {{0x20, 0x10, 0x22, 0x1C}, true},  {{0x20, 0x10, 0x19, 0x00}, true},  {{0x20, 0x02, 0x15, 0x19}, false},
        {{0xA0, 0x10, 0x15, 0x03}, false}, {{0x20, 0x00, 0x01, 0x01}, false}, {{0x20, 0x10, 0x22, 0x1B}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ncp_pkt_carries_key(c.hdr), c.secret) << std::hex << (int)c.hdr[2] << "/" << (int)c.hdr[3];
    }
}

TEST(LinkTrace, PipeTraceWithholdsAKeyPayload)
{
    mesh_gw_debug_mask_set(0xFF);
    mesh_gw_pipe_reset();
    // The second header byte gives the length, 4 bytes after the header, and class and id 15/03
    // are on the list of key carriers above. The second packet is harmless and shows that the
    // withholding stops again.
    const uint8_t key_cmd[] = {0x20, 0x04, 0x15, 0x03, 0xDE, 0xAD, 0xBE, 0xEF};
    const uint8_t plain[] = {0x20, 0x01, 0x01, 0x01, 0x42};
    ASSERT_EQ(mesh_gw_pipe_put(sizeof(key_cmd), key_cmd), 0);
    ASSERT_EQ(mesh_gw_pipe_put(sizeof(plain), plain), 0);
    uint8_t b[8];
    ::testing::internal::CaptureStdout();
    // The packets are read as the link reads them, header and payload separately. When the payload
    // is traced its header has already gone by, so the trace must have remembered that these next
    // 4 bytes are not to be shown.
    EXPECT_EQ(mesh_gw_pipe_read(4, b), 4);
    EXPECT_EQ(mesh_gw_pipe_read(4, b), 4);
    EXPECT_EQ(mesh_gw_pipe_read(4, b), 4);
    EXPECT_EQ(mesh_gw_pipe_read(1, b), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The mask is global and this test has no fixture to put it back, so it is restored before the
    // checks.
    mesh_gw_debug_mask_set(MESH_GW_LOG_MASK_DEFAULT);
    EXPECT_EQ(out.find("DE AD"), std::string::npos) << out;
    EXPECT_NE(out.find("get pipe: [4 bytes withheld]"), std::string::npos) << out;
    EXPECT_NE(out.find("get pipe: [42 ]"), std::string::npos) << out;
}

TEST(LinkFrames, OverflowDumpsAtMostOneASecond)
{
    fx::TempRoot root;
    ncp_rx_ctx *ctx = new ncp_rx_ctx;
    ncp_rx_init(ctx);
    // A full buffer's worth of bytes. In each round 5 bytes are fed first and stay in the buffer,
    // so the 8192 that follow cannot fit any more and cause one overflow. The 5 is the figure
    // expected in the "recv_buf: 5" line.
    std::vector<uint8_t> junk(MESH_GW_RX_BUF, 0x11);
    mesh_gw_debug_mask_set(MESH_GW_LOG_ERR | MESH_GW_LOG_DUMP);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) {
        ncp_rx_feed(ctx, junk.data(), 5, [](const uint8_t *, uint32_t, void *) {}, nullptr);
        ncp_rx_feed(ctx, junk.data(), MESH_GW_RX_BUF, [](const uint8_t *, uint32_t, void *) {}, nullptr);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    mesh_gw_debug_mask_set(MESH_GW_LOG_MASK_DEFAULT);
    // The counter and the error line report each of the three overflows; just the long dump of the
    // buffer is held to one a second. The rounds follow each other directly, so one dump is
    // expected.
    EXPECT_EQ(ctx->counters.overflow, 3u);
    size_t errs = 0, dumps = 0;
    // Counts how often the line occurs. The step of one past each hit makes the next search find a
    // later one.
    for (size_t p = 0; (p = out.find("uart recv err.\r\n", p)) != std::string::npos; p++)
        errs++;
    for (size_t p = 0; (p = out.find("recv_buf: 5\r\n", p)) != std::string::npos; p++)
        dumps++;
    EXPECT_EQ(errs, 3u);
    EXPECT_EQ(dumps, 1u);
    EXPECT_NE(out.find("buf: 8192\r\n"), std::string::npos);
    delete ctx;
}

TEST(LinkInit, PathLongerThan255IsRefused)
{
    std::string path = "/dev/" + std::string(251, 'x'); // 256 characters
    EXPECT_EQ(mesh_gw_link_init(path.c_str()), -1);
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
    // Set by hand so that the next init has something to clear. That call fails as well, yet the
    // mode is back at 0 after it.
    mesh_gw_link_mode_set();
    EXPECT_EQ(mesh_gw_link_mode_get(), 1);
    EXPECT_EQ(mesh_gw_link_init("/dev/ttyAMA0"), -1); // the receive side started and cleared it
    EXPECT_EQ(mesh_gw_link_mode_get(), 0);
}

} // namespace

namespace {

// Node table and network files, in a folder of their own.
class MeshFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock matters for the list of nodes heard recently, which drops entries by age. The
        // tables are reset first and then pointed at this test's own folder, so nothing stored on
        // the machine is read or overwritten.
        uni_time_set_ms_clock(driven_clock);
        mesh_gw_nodes_reset();
        mesh_gw_files_dir_set(dir_.path().c_str());
    }
    void TearDown() override
    {
        mesh_gw_nodes_reset();
        uni_time_set_ms_clock(nullptr);
    }
    // The node table and the network record live in two hidden files in the files folder. The
    // golden images below describe their bytes exactly.
    std::string dt() const { return dir_ / ".dt"; }
    std::string nwk() const { return dir_ / ".nwk"; }
    template <class F> static std::string out_of(F f)
    {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
    fx::TempRoot dir_;
};

typedef std::vector<uint8_t> Bytes;
// Appends the low n bytes of v with the lowest first: le(b, 0x0211, 2) adds 11 02. The golden
// files are built field by field with it, so they do not depend on how a compiler lays out a
// struct.
void le(Bytes &b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
Bytes file_bytes(const std::string &path)
{
    std::string s = fx::slurp(path);
    return Bytes(s.begin(), s.end());
}
// The assertion inside ends this helper and not the calling test. A failed write is still
// reported, but the caller goes on and may report follow-up failures.
void put_file(const std::string &path, const Bytes &b)
{
    ASSERT_TRUE(fx::write_file(path, std::string(b.begin(), b.end())));
}

// A node record does not contain the opcodes of a vendor model but points to them. The array is
// global so that the pointers in records returned by sample_node stay valid.
uint8_t g_ops[2] = {1, 3};

// A two-element node whose elements share one composition: configuration server (not in the SIG
// table), generic on/off server, light lightness server and one vendor model with opcodes 1 and 3.
mesh_node_rec sample_node(uint16_t addr)
{
    mesh_node_rec r = {};
    r.addr = addr;
    r.netkey_index = 0x0105; // only the low 8 bits are kept
    // The key is set to a visible pattern, yet the golden file has no place for it, and the node
    // looked up after loading has 0 here. The node table does not keep device keys.
    memset(r.dev_key, 0xDD, 16);
    r.friend_state = 0;
    r.relay_state = 1;
    for (int i = 0; i < 6; i++)
        r.bd_addr[i] = (uint8_t)(0xA0 + i);
    r.company_id = 0x0211;
    r.product_id = 0x0102;
    r.version_id = 0x0003;
    r.elem_count = 2;
    for (int e = 0; e < 2; e++) {
        mesh_node_elem &el = r.elem[e];
        el.location = 0x0100;
        el.sig_count = 3;
        el.sig_ids[0] = 0x0000;
        el.sig_ids[1] = 0x1000;
        el.sig_ids[2] = 0x1300;
        el.vnd_count = 1;
        el.vnd[0] = {0x0000, 0x0211, g_ops, 2};
    }
    r.uuid_len = 16;
    for (int i = 0; i < 16; i++)
        r.uuid[i] = (uint8_t)i;
    return r;
}

// The node table file of sample_node(0x0010) alone, byte by byte.
Bytes golden_dt()
{
    // Three tables follow each other, each behind a 32-bit count: nodes, compositions, vendor
    // models. The sizes add up to 81 bytes: 12 for the counts, 40 for the node, 17 for the
    // composition and 12 for the vendor model. Nodes refer to compositions by number, and a
    // composition refers to vendor models the same way.
    Bytes b;
    le(b, 1, 4);           // nodes
    le(b, 0, 4);           // reserved
    for (int i = 0; i < 16; i++)
        b.push_back((uint8_t)i);
    for (int i = 0; i < 6; i++)
        b.push_back((uint8_t)(0xA0 + i));
    // Several fields share these 16 bits. In 0x2105 the low byte 05 is the network key index,
    // 0x0100 is the relay bit and 2 << 12 is the number of elements. This is also why an index of
    // 0x0105 comes back as 5.
    le(b, 0x2105, 2);      // key index 5, relay, two elements
    le(b, 0x0211, 2);      // company
    le(b, 0x0003, 2);      // version
    le(b, 0x0102, 2);      // product
    le(b, 0x0010, 2);      // address
    le(b, 0, 2);
    le(b, 0, 2);           // both elements: composition 0
    le(b, 1, 4);           // compositions
    le(b, 1ull | 1ull << 34 | 1ull << 52, 8);
    le(b, 0, 4);
    le(b, 0x0100, 2);
    b.push_back(1);
    le(b, 0, 2);           // vendor model 0
    le(b, 1, 4);           // vendor models
    // Opcodes are stored as a 64-bit mask with the opcode as the bit number: 1 << 1 and 1 << 3
    // make 0x0A.
    le(b, 0x0A, 8);        // opcodes 1 and 3
    le(b, 0x0211, 2);
    le(b, 0x0000, 2);
    return b;
}

// A group as the network file stores it: the name, the control address and the application key
// index. Index 0xFF marks a group that has no key yet and is printed as "n/a".
struct GroupRow {
    const char *name;
    uint16_t ctrl;
    uint8_t key;
};
Bytes golden_nwk(const std::vector<GroupRow> &groups)
{
    // The fixed head is 273 bytes long: 4 + 2 + 2 + 1 + 3 for the network, one byte for the
    // pending flag at offset 12, 256 for the path and 4 for its argument. Each group adds 48
    // bytes: 12 + 1 + 1 + 31 + 1 + 2. The size checks of the later tests rest on these two
    // numbers.
    Bytes b;
    le(b, 0x01020304, 4);
    le(b, 0x0001, 2);
    le(b, 0x0000, 2);
    b.push_back(1);
    b.insert(b.end(), 3, 0);
    b.push_back(0);        // no upgrade pending
    Bytes path(256, 0);
    memcpy(path.data(), "ble-ota-files/BleNcpUpgrade.gbl", 31);
    b.insert(b.end(), path.begin(), path.end());
    le(b, 0x11223344, 4);
    for (const auto &g : groups) {
        b.insert(b.end(), 12, 0);
        b.push_back(g.key);
        // The length byte holds the full length of the name, while at most 30 characters are
        // copied and the last of the 31 bytes stays NUL. For a name of 31 characters the file
        // therefore says 31 but holds 30.
        b.push_back((uint8_t)strlen(g.name));
        Bytes name(31, 0);
        memcpy(name.data(), g.name, strlen(g.name) < 30 ? strlen(g.name) : 30);
        b.insert(b.end(), name.begin(), name.end());
        b.push_back(0);
        le(b, g.ctrl, 2);
    }
    return b;
}

TEST_F(MeshFiles, NodeTableMatchesTheGoldenFileAndReadsBack)
{
    // Opening without a file succeeds with 0 and writes an empty table at once. The network file
    // behaves differently: its open reports a newly created file with 2.
    EXPECT_NE(out_of([] { EXPECT_EQ(mesh_dt_open(), 0); }).find("no backup file, create a new one"),
              std::string::npos);
    EXPECT_EQ(file_bytes(dt()).size(), 12u); // three zero counts
    mesh_node_rec n = sample_node(0x0010);
    EXPECT_EQ(mesh_dt_node_insert(&n), 0);
    EXPECT_EQ(file_bytes(dt()), golden_dt());
    // Inserting the same node twice is refused with 7. The second node below differs from the
    // first just in its address and is accepted with the same UUID, so it is the address that
    // makes a duplicate.
    EXPECT_EQ(mesh_dt_node_insert(&n), 7);

    // A second node of the same product adds no composition or vendor model.
    mesh_node_rec m = sample_node(0x0020);
    EXPECT_EQ(mesh_dt_node_insert(&m), 0);
    // One node record is 40 bytes. The file grows by that alone, because the second node refers to
    // the composition and vendor model stored for the first.
    EXPECT_EQ(file_bytes(dt()).size(), golden_dt().size() + 40);
    // Deleting every node keeps the shared records.
    EXPECT_EQ(mesh_dt_node_remove(0x0020), 0);
    EXPECT_EQ(file_bytes(dt()), golden_dt());
    EXPECT_EQ(mesh_dt_node_remove(0x0020), 2);

    // Loaded from the golden file and written again: the same bytes.
    mesh_gw_nodes_reset();
    put_file(dir_ / "golden.dt", golden_dt());
    ASSERT_TRUE(mesh_dt_load((dir_ / "golden.dt").c_str()));
    ASSERT_TRUE(mesh_dt_save());
    EXPECT_EQ(file_bytes(dir_ / "golden.dt"), golden_dt());

    // The caller has to provide the room for the opcodes: each vendor entry of the record gets a
    // pointer to its own array before the lookup, which then writes through it. Without these
    // pointers the opcodes would have nowhere to go.
    uint8_t ops[2][MESH_NODE_VND_MAX][MESH_NODE_OPCODE_MAX] = {};
    mesh_node_rec r = {};
    for (int e = 0; e < 2; e++)
        for (int v = 0; v < MESH_NODE_VND_MAX; v++)
            r.elem[e].vnd[v].opcodes = ops[e][v];
    ASSERT_EQ(mesh_dt_node_lookup(0x0010, &r), 0);
    // Stored were 0x0105 but just the low byte survives. Device key and configuration server do
    // not come back either, so a looked-up record is not equal to the inserted one, and the test
    // compares field by field.
    EXPECT_EQ(r.netkey_index, 5);
    EXPECT_EQ(r.relay_state, 1);
    EXPECT_EQ(r.friend_state, 0);
    EXPECT_EQ(r.company_id, 0x0211);
    EXPECT_EQ(r.version_id, 0x0003);
    EXPECT_EQ(r.product_id, 0x0102);
    EXPECT_EQ(r.uuid_len, 16);
    EXPECT_EQ(memcmp(r.uuid, n.uuid, 16), 0);
    EXPECT_EQ(memcmp(r.bd_addr, n.bd_addr, 6), 0);
    EXPECT_EQ(r.dev_key[0], 0);
    ASSERT_EQ(r.elem_count, 2);
    for (int e = 0; e < 2; e++) {
        EXPECT_EQ(r.elem[e].location, 0x0100);
        ASSERT_EQ(r.elem[e].sig_count, 2); // the configuration server is not restored
        EXPECT_EQ(r.elem[e].sig_ids[0], 0x1000);
        EXPECT_EQ(r.elem[e].sig_ids[1], 0x1300);
        ASSERT_EQ(r.elem[e].vnd_count, 1);
        EXPECT_EQ(r.elem[e].vnd[0].company_id, 0x0211);
        ASSERT_EQ(r.elem[e].vnd[0].opcode_count, 2);
        EXPECT_EQ(ops[e][0][0], 1);
        EXPECT_EQ(ops[e][0][1], 3);
    }
    EXPECT_EQ(mesh_dt_node_lookup(0x0011, &r), 1);
}

TEST_F(MeshFiles, NodeTableFaults)
{
    // Before any load every operation refuses.
    mesh_node_rec n = sample_node(0x0010);
    EXPECT_NE(out_of([&] { EXPECT_FALSE(mesh_dt_node_add(&n)); }).find("device table not initialized!"),
              std::string::npos);
    // A file cut inside a record keeps the records before it and the table usable.
    Bytes cut = golden_dt();
    // The cut falls into the 12-byte vendor model record at the end. The node and its composition
    // lie before it and are kept, so the open reports the damage with 2 and still counts one node.
    cut.resize(cut.size() - 5);
    put_file(dt(), cut);
    EXPECT_NE(out_of([] { EXPECT_EQ(mesh_dt_open(), 2); }).find("file error!"), std::string::npos);
    EXPECT_EQ(mesh_dt_node_count(), 1u);
    // A node of nine elements does not fit the record and is refused.
    n.addr = 0x0030;
    n.elem_count = 9;
    EXPECT_EQ(mesh_dt_node_insert(&n), 2);
    EXPECT_TRUE(mesh_dt_erase());
    EXPECT_NE(access(dt().c_str(), F_OK), 0);
    // The first erase removed the file, so a second one has nothing to remove and answers false.
    EXPECT_FALSE(mesh_dt_erase());
}

TEST_F(MeshFiles, NodeActivityListExistsAfterTheFirstPurge)
{
    // No purge has run yet, so there is no list and this mark is lost without an error. The check
    // after it shows that.
    mesh_dt_heard_mark(0x0010);
    EXPECT_FALSE(mesh_dt_heard_check(0x0010));
    mesh_dt_heard_purge();
    mesh_dt_heard_mark(0x0010);
    g_now += 3000;
    mesh_dt_heard_mark(0x0020);
    EXPECT_TRUE(mesh_dt_heard_check(0x0010));
    // Node 0x0010 was marked 5001 ms ago and node 0x0020 2001 ms ago. The purge drops the first
    // and keeps the second.
    g_now += 2001;
    mesh_dt_heard_purge();
    EXPECT_FALSE(mesh_dt_heard_check(0x0010));
    EXPECT_TRUE(mesh_dt_heard_check(0x0020));
}

TEST_F(MeshFiles, NetworkFileMatchesTheGoldenFileAndRoundTrips)
{
    // A return of 2 here does not mean failure: there was no file and a new one of 273 bytes, the
    // head without groups, was written. Later tests expect the same 2 on their first open.
    EXPECT_EQ(mesh_nwk_open(), 2); // created
    EXPECT_EQ(file_bytes(nwk()).size(), 273u);
    mesh_nwk_info info = {0x01020304, 0x0001, 0x0000, 1, {0, 0, 0}};
    mesh_nwk_info_write(&info);
    mesh_nwk_dfu_file_set("ble-ota-files/BleNcpUpgrade.gbl", 0x11223344);
    const char *twenty = "twenty-characters-xy";
    const char *long_name = "a-group-name-of-thirty-two-char";
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add_save("living", &g), 0);
    // Each group takes two neighbouring addresses and ctrl_addr is the even, first one: 0xC000,
    // 0xC002, 0xC004. The second is the group's status address, so a search for 0xC003 further
    // down finds the group at 0xC002.
    EXPECT_EQ(g.ctrl_addr, 0xC000);
    ASSERT_EQ(mesh_nwk_group_add_save(twenty, &g), 0);
    EXPECT_EQ(g.ctrl_addr, 0xC002);
    EXPECT_EQ(g.name_len, 20);
    ASSERT_EQ(mesh_nwk_group_add_save(long_name, &g), 0);
    EXPECT_EQ(g.ctrl_addr, 0xC004);
    EXPECT_EQ(mesh_nwk_group_add("living", nullptr), 7);
    Bytes golden = golden_nwk({{"living", 0xC000, 0xFF}, {twenty, 0xC002, 0xFF}, {long_name, 0xC004, 0xFF}});
    EXPECT_EQ(file_bytes(nwk()), golden);

    // All memory of the network is dropped and the folder is set again, so the following checks
    // see what the file gives back and not what is still in the tables.
    mesh_gw_nodes_reset();
    mesh_gw_files_dir_set(dir_.path().c_str());
    ASSERT_EQ(mesh_nwk_open(), 0);
    EXPECT_EQ(mesh_nwk_save(), 0);
    EXPECT_EQ(file_bytes(nwk()), golden);
    EXPECT_STREQ(mesh_nwk_dfu_file_path(), "ble-ota-files/BleNcpUpgrade.gbl");
    EXPECT_EQ(mesh_nwk_dfu_file_arg(), 0x11223344u);
    EXPECT_EQ(mesh_nwk_group_find(twenty, &g), 0);
    EXPECT_STREQ(g.name, twenty);
    EXPECT_EQ(mesh_nwk_group_find(long_name, &g), 0); // compared over 30 characters
    EXPECT_EQ(strlen(g.name), 30u);
    // One character less than the stored name is not a match; the comparison does not accept a
    // mere beginning of the name.
    EXPECT_EQ(mesh_nwk_group_find("twenty-characters-x", nullptr), 1);
    ASSERT_TRUE(mesh_nwk_group_by_addr(0xC003, &g));
    EXPECT_EQ(g.ctrl_addr, 0xC002);
    EXPECT_FALSE(mesh_nwk_group_by_addr(0xC006, &g));
    // The next free address is worked out again from the loaded groups: the highest was 0xC004, so
    // the new group gets 0xC006.
    EXPECT_EQ(mesh_nwk_group_add("next", &g), 0);
    EXPECT_EQ(g.ctrl_addr, 0xC006);

    // The pending flag rewrites the file only when it changes.
    struct stat before, after;
    mesh_nwk_dfu_pending_set(1);
    ASSERT_EQ(stat(nwk().c_str(), &before), 0);
    mesh_nwk_dfu_pending_set(1);
    ASSERT_EQ(stat(nwk().c_str(), &after), 0);
    // A save puts a new file in place of the old one, which shows as a new inode number. The same
    // number before and after means that setting the flag to the value it already had wrote
    // nothing.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(file_bytes(nwk())[12], 1);
}

TEST_F(MeshFiles, GroupAddressesAfterLoading)
{
    struct Case {
        std::vector<GroupRow> stored;
        int rc;
        uint16_t next;
    } cases[] = {
        {{}, 0, 0xC000},
        {{{"a", 0xC000, 0xFF}, {"b", 0xC002, 1}}, 0, 0xC004},
        {{{"a", 0xC000, 0xFF}, {"b", 0xC008, 1}}, 0, 0xC00A},
        {{{"a", 0xC000, 0xFF}, {"b", 0xCFFC, 1}}, 2, 0}, // the base is past 0xCFFD
    };
    // The next address follows the highest stored control address and gaps are not filled: 0xC000
    // and 0xC008 lead to 0xC00A. After 0xCFFC the next would be 0xCFFE, which is past the limit,
    // so the add fails with 2.
    for (const auto &c : cases) {
        mesh_gw_nodes_reset();
        mesh_gw_files_dir_set(dir_.path().c_str());
        put_file(nwk(), golden_nwk(c.stored));
        ASSERT_EQ(mesh_nwk_open(), 0);
        mesh_group_rec g = {};
        EXPECT_EQ(mesh_nwk_group_add("new", &g), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(g.ctrl_addr, c.next);
        }
    }
    // Deleting a group keeps its addresses out of use until the next load.
    ASSERT_EQ(mesh_nwk_group_delete("a"), 0);
    EXPECT_EQ(mesh_nwk_group_delete("a"), 2);
    EXPECT_EQ(mesh_nwk_group_count(), 1u);
}

TEST_F(MeshFiles, NoControlAddressPast0xCFFD)
{
    ASSERT_EQ(mesh_nwk_open(), 2);
    mesh_group_rec g = {};
    char name[16];
    // The control addresses run from 0xC000 to 0xCFFC in steps of two, which gives 0xFFC / 2 + 1 =
    // 2047 groups. The names must differ, since a name already present would be refused.
    for (int i = 0; i < 2047; i++) {
        snprintf(name, sizeof name, "g%d", i);
        ASSERT_EQ(mesh_nwk_group_add(name, &g), 0);
    }
    EXPECT_EQ(g.ctrl_addr, 0xCFFC);
    EXPECT_EQ(mesh_nwk_group_add("one-more", &g), 2);
    EXPECT_EQ(mesh_nwk_group_count(), 2047u);
}

TEST_F(MeshFiles, ResetForgetsGroupsAndNodes)
{
    ASSERT_EQ(mesh_dt_open(), 0);
    ASSERT_EQ(mesh_nwk_open(), 2);
    mesh_node_rec n = sample_node(0x0010);
    ASSERT_EQ(mesh_dt_node_insert(&n), 0);
    ASSERT_EQ(mesh_nwk_group_add_save("a", nullptr), 0);
    ASSERT_EQ(mesh_nwk_group_add_save("b", nullptr), 0);
    // The reset empties both files, not just the network's: they shrink to their bare heads of 273
    // and 12 bytes. Address assignment starts over at 0xC000, unlike after the deletion of single
    // groups.
    EXPECT_EQ(mesh_nwk_reset(), 0);
    EXPECT_EQ(mesh_dt_node_count(), 0u);
    EXPECT_EQ(file_bytes(nwk()).size(), 273u);
    EXPECT_EQ(file_bytes(dt()).size(), 12u);
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add("c", &g), 0);
    EXPECT_EQ(g.ctrl_addr, 0xC000);
}

TEST_F(MeshFiles, KilledSaveLeavesTheOldOrTheNewFile)
{
    ASSERT_EQ(mesh_nwk_open(), 2);
    for (int round = 0; round < 6; round++) {
        // The child inherits a copy of the parent's tables, so it resets them and opens the file
        // itself. It then saves without end until it is killed, which makes it likely that the
        // kill lands in the middle of a save. Each round goes on with the file the previous round
        // left.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            mesh_gw_nodes_reset();
            mesh_gw_files_dir_set(dir_.path().c_str());
            mesh_nwk_open();
            char name[32];
            for (int i = 0;; i++) {
                snprintf(name, sizeof name, "r%d-%d", round, i);
                // The round number is part of the name, so groups saved by an earlier child do not
                // collide with new ones. The child leaves with _exit, which skips the exit
                // handlers and buffered output it inherited from the parent.
                if (mesh_nwk_group_add_save(name, nullptr) != 0)
                    _exit(1);
            }
        }
        usleep(2000 + round * 3000); // lets the child get some saves in before the kill
        kill(pid, SIGKILL);
        int st = 0;
        // Waiting for the child makes sure that nobody writes any more when the file is read.
        waitpid(pid, &st, 0);
        Bytes b = file_bytes(nwk());
        ASSERT_GE(b.size(), 273u);
        // A file that was half written would normally not end on a record boundary. The head plus
        // a whole number of 48-byte groups, and as many groups after loading, show that one
        // complete save is in place.
        ASSERT_EQ((b.size() - 273) % 48, 0u);
        mesh_gw_nodes_reset();
        mesh_gw_files_dir_set(dir_.path().c_str());
        ASSERT_EQ(mesh_nwk_open(), 0);
        EXPECT_EQ(mesh_nwk_group_count(), (b.size() - 273) / 48);
        mesh_group_rec g;
        if (mesh_nwk_group_count() > 0) {
            // Groups were added without gaps, so the last of n has the control address 0xC000 + 2
            // * (n - 1); with 5 groups that is 0xC008. Finding it shows that the records are
            // intact up to the end.
            ASSERT_TRUE(mesh_nwk_group_by_addr((uint16_t)(0xC000 + 2 * (mesh_nwk_group_count() - 1)), &g));
        }
    }
    EXPECT_GT(mesh_nwk_group_count(), 0u); // the children did save
}

TEST_F(MeshFiles, Printouts)
{
    ASSERT_EQ(mesh_dt_open(), 0);
    ASSERT_EQ(mesh_nwk_open(), 2);
    EXPECT_EQ(out_of([] { mesh_lib_dump_nodes(); }), "[sl_bt_mesh_lib_dump]: Device table is empty!\r\n");
    EXPECT_EQ(out_of([] { mesh_lib_dump_groups(); }), "[sl_bt_mesh_lib_dump]: Group table is empty!\r\n");
    mesh_node_rec n = sample_node(0x0010);
    ASSERT_EQ(mesh_dt_node_insert(&n), 0);
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add("hall", &g), 0);
    // The text must match to the character. Node address, flags and UUID stand just in the first
    // line of a node, the element number in the first line of each element. The 0x0000 in each
    // element is the vendor model's id, since the configuration server with the same number is not
    // kept.
    EXPECT_EQ(out_of([] { mesh_lib_dump_nodes(); }),
              "\r\n[Device table] -----------------------------------------------------------:\r\n"
              "addr\tele\tmodel\tf?\tr?\tuuid\r\n"
              "0x0010\t0x00\t0x1000\toff\ton\t000102030405060708090A0B0C0D0E0F\r\n"
              " \t \t0x1300\t\r\n"
              " \t \t0x0000\t\r\n"
              " \t0x01\t0x1000\t\r\n"
              " \t \t0x1300\t\r\n"
              " \t \t0x0000\t\r\n"
              ":-------------------------------------------------------------------------\r\n");
    // One group gives two lines, its control address and the address after it for the status. The
    // key column reads "n/a" because the new group has no application key yet.
    EXPECT_EQ(out_of([] { mesh_lib_dump_groups(); }),
              "\r\n[Formed groups] ------------------------------:\r\naddr\tkIdx\ttype\tname\r\n"
              "0xC000\tn/a\tctrl\thall\r\n"
              "0xC001\tn/a\tstat\thall\r\n"
              ":----------------------------------------------\r\n");
}

} // namespace

// BGAPI steps against a fake NCP at the transport's byte hooks; the test plays the action machine.
namespace {

// A fake NCP behind the transport's byte hooks. sncp_output takes a whole command, records it in
// cmds and puts the response into rx at once; sncp_input and sncp_peek serve those bytes back. The
// response is thus complete before the sender starts reading, and no thread is needed. A test sets
// answer to choose the results and reads cmds afterwards.
struct StepNcp {
    // One command as received, without its length byte: the payload's size tells the length.
    struct Cmd {
        uint8_t cls, id;
        std::vector<uint8_t> payload;
    };
    std::vector<Cmd> cmds;
    std::deque<uint8_t> rx;
    // Result and the fields after it, per command; none: result 0.
    std::function<std::vector<uint8_t>(const Cmd &)> answer;
    // Gives the commands in order as class and id in hex, each followed by a space, for example
    // "15/09 08/04 ". Expected texts must include the space at the end.
    std::string trace_ids() const
    {
        std::string t;
        char b[8];
        for (const auto &c : cmds) {
            snprintf(b, sizeof b, "%02X/%02X ", c.cls, c.id);
            t += b;
        }
        return t;
    }
};
StepNcp g_sncp;

// The length includes the four header bytes, with class and id at offsets 2 and 3. Anything
// shorter than a header is ignored. The reset command gets no response, so a caller waiting for
// one would find the queue empty.
void sncp_output(uint32_t len, const uint8_t *d)
{
    if (len < 4)
        return;
    StepNcp::Cmd c{d[2], d[3], std::vector<uint8_t>(d + 4, d + len)};
    g_sncp.cmds.push_back(c);
    if (c.cls == 0x01 && c.id == 0x01)
        return; // reset: no response
    // Without an answer function the response is the two bytes of result 0, success. A set
    // function returns the whole payload of the response: the result, low byte first, then any
    // further fields.
    std::vector<uint8_t> p = g_sncp.answer ? g_sncp.answer(c) : std::vector<uint8_t>{0, 0};
    uint8_t h[4] = {0x20, (uint8_t)p.size(), c.cls, c.id};
    g_sncp.rx.insert(g_sncp.rx.end(), h, h + 4);
    g_sncp.rx.insert(g_sncp.rx.end(), p.begin(), p.end());
}
// Hands out all the bytes asked for or none. Too few bytes give -1 instead of a wait, so an
// unanswered command makes the test fail and not hang.
int32_t sncp_input(uint32_t len, uint8_t *d)
{
    if (g_sncp.rx.size() < len)
        return -1;
    for (uint32_t i = 0; i < len; i++) {
        d[i] = g_sncp.rx.front();
        g_sncp.rx.pop_front();
    }
    return (int32_t)len;
}
int32_t sncp_peek(void) { return (int32_t)g_sncp.rx.size(); }

// Drives BGAPI steps as the action machine would. A test fills in the handlers, delays and arg_,
// then calls run, pump or until_settled; run passes them to the step record when a step starts.
// The fake NCP shows the commands sent, and the timers run on the driven clock.
class BgapiSteps : public MeshCoreRuntime {
protected:
    void SetUp() override
    {
        MeshCoreRuntime::SetUp();
        g_sncp = StepNcp{};
        bglib_reset();
        bglib_io_hooks(sncp_output, sncp_input, sncp_peek);
        // The scan counter is global and shared by all steps, so one test's scans must not count
        // in the next.
        bgapi_scan_ref_reset();
        ASSERT_EQ(mesh_gw_timer_init(), 0);
        step_ = bgapi_step{};
    }
    void TearDown() override
    {
        // The step's timer is given back while the timer module still runs; the base class stops
        // the module at the end.
        bgapi_step_timer_release(&step_);
        bglib_reset();
        MeshCoreRuntime::TearDown();
    }
    // One pass of the action machine: a fresh record at every start, then the run.
    int run(const bglib_msg *evt, int32_t fired)
    {
        // The handlers and times are taken over just at a start. A test that wants new ones for a
        // second step assigns an empty record to step_ first, which puts it back into the start
        // state.
        if (step_.state == _B_BGAPI_START)
            bgapi_step_init(start_, send_, wait_, delay_, timeout_, &arg_, fired, evt, &step_);
        // Event and fired timer belong to one pass and are set again on each call. Left standing,
        // an old event would be looked at a second time.
        step_.evt = evt;
        step_.fired_timer_id = fired;
        return bgapi_step_run(&step_);
    }
    // Moves the clock by ms and runs the step once for each fired timer; the last run's result.
    int pump(uint64_t ms)
    {
        // All timers that became due in this jump are collected one after the other, and each
        // gives the step one pass. A timer started during such a pass counts from the new time, so
        // a single pump does not run through several waits in a row.
        advance(ms);
        int rc = 0;
        for (int32_t h; (h = mesh_gw_timer_evt_take()) != MESH_GW_TIMER_NONE;)
            rc = run(nullptr, h);
        return rc;
    }
    // Runs until the step is done or gives up, at most n passes.
    int until_settled(int n)
    {
        // Start, end and retry states go on by themselves, so they get a pass at once. The send
        // state is waiting for its pacing delay and the remaining one for its time-out, so there
        // the clock is moved by just that much. The loop ends when the step is done, when it
        // returns non-zero because it gave up, or after n rounds.
        int rc = run(nullptr, -1);
        while (rc == 0 && step_.state != _B_BGAPI_DONE && n-- > 0)
            rc = step_.state == _B_BGAPI_START || step_.state == _B_BGAPI_END || step_.state == _B_BGAPI_RETRY
                     ? run(nullptr, -1)
                     : pump(step_.state == _B_BGAPI_SEND ? delay_ : timeout_);
        return rc;
    }
    bgapi_step step_;
    bgapi_step_fn start_ = nullptr, send_ = nullptr, wait_ = nullptr;
    // The pause before a command is sent and the time allowed for its status, both in
    // milliseconds. Tests that need other values change them before the step starts.
    uint32_t delay_ = 500, timeout_ = 10000;
    bgapi_step_arg arg_{};
};

// Wait handler of a model-publication status: its handle must be the request's.
void wait_pub_status(bgapi_step *s)
{
    // The payload starts with a 16-bit result, so the handle lies at offset 2. Events of another
    // kind or with another handle leave the step waiting; the result itself is not looked at here.
    if (s->evt && BGLIB_HDR_KEY(s->evt->header) == BGLIB_EVT_ID(0x27, 0x03) &&
        ncp_le32(s->evt->payload + 2) == (uint32_t)s->req_handle)
        s->state = _B_BGAPI_END;
}

TEST_F(BgapiSteps, StatusOfAnotherHandleWaitsForTheTimeoutAndElevenAttemptsFail)
{
    bgapi_model_pub_in in{};
    in.node = 0x0010;
    // The element is given as an address but sent as an index within the node: 0x0011 - 0x0010 =
    // 1, the fifth byte of the expected request.
    in.element = 0x0011;
    in.model_id = 0x1000;
    in.vendor_id = 0xFFFF;
    in.pub_addr = 0xC000;
    arg_.in = &in;
    send_ = bgapi_send_model_pub_set;
    wait_ = wait_pub_status;
    // Result 0 followed by the handle 7. The step keeps that number in req_handle, and the status
    // event must carry the same one.
    g_sncp.answer = [](const StepNcp::Cmd &) { return std::vector<uint8_t>{0, 0, 7, 0, 0, 0}; };
    std::string out = out_of([&] {
        EXPECT_EQ(run(nullptr, -1), 0);
        // The first pass just starts the pacing delay of 500 ms. At 499 nothing has been sent, and
        // the next millisecond brings the command.
        EXPECT_EQ(pump(499), 0);
        EXPECT_TRUE(g_sncp.cmds.empty()); // paced by the send delay
        EXPECT_EQ(pump(1), 0);
        ASSERT_EQ(g_sncp.cmds.size(), 1u);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_WAIT);
        EXPECT_EQ(step_.req_handle, 7);
        // A status for handle 8 is not this request's.
        bglib_msg evt{BGLIB_HDR(BGLIB_TYPE_EVT, 6, 0x27, 0x03), {0, 0, 8, 0, 0, 0}};
        EXPECT_EQ(run(&evt, -1), 0);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_WAIT);
        // The status with the wrong handle did not restart the time-out: it still expires 10000 ms
        // after the command, at 9999 plus 1.
        EXPECT_EQ(pump(9999), 0);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_WAIT);
        EXPECT_EQ(pump(1), 0);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_RETRY);
        // The first attempt is over and ten more follow, each with its delay and its time-out,
        // before the step returns 1. That makes the 11 commands counted below. The step is left in
        // the retry state and not in the done state, and its timer is released.
        EXPECT_EQ(until_settled(200), 1);
    });
    EXPECT_EQ(g_sncp.cmds.size(), 11u);
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_RETRY);
    EXPECT_EQ(step_.timer_id, MESH_GW_TIMER_NONE);
    EXPECT_NE(out.find("BGAPI failure, max retries reached\r\n"), std::string::npos);
    EXPECT_NE(out.find("operation timeout!, will retry\r\n"), std::string::npos);
    // The request bytes: net 0, node, element index 1, vendor, model, address, app key 0, ...
    const std::vector<uint8_t> want = {0x00, 0x00, 0x10, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x10, 0x00, 0xC0,
                                       0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(g_sncp.cmds[0].payload, want);
    EXPECT_EQ(g_sncp.cmds[0].cls, 0x27);
    EXPECT_EQ(g_sncp.cmds[0].id, 0x0C);
}

TEST_F(BgapiSteps, MatchingStatusEndsTheStep)
{
    bgapi_model_pub_in in{};
    arg_.in = &in;
    send_ = bgapi_send_model_pub_set;
    wait_ = wait_pub_status;
    g_sncp.answer = [](const StepNcp::Cmd &) { return std::vector<uint8_t>{0, 0, 9, 0, 0, 0}; };
    out_of([&] {
        run(nullptr, -1);
        pump(500);
        bglib_msg evt{BGLIB_HDR(BGLIB_TYPE_EVT, 6, 0x27, 0x03), {0, 0, 9, 0, 0, 0}};
        EXPECT_EQ(run(&evt, -1), 0);
        // The matching status just moves the step to its end state. One more pass closes it, which
        // also releases the timer, so a caller has to run the step once more after the event.
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(run(nullptr, -1), 0);
    });
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_DONE);
    EXPECT_EQ(step_.timer_id, MESH_GW_TIMER_NONE);
}

// A start handler can finish the step before anything is sent by moving it straight to the end
// state.
void start_skip(bgapi_step *s) { s->state = _B_BGAPI_END; }

TEST_F(BgapiSteps, StartHandlersSkipOrMakeTheFirstFailureFinal)
{
    bgapi_node_in in{0, 0x20};
    arg_.in = &in;
    send_ = bgapi_send_node_reset;
    start_ = start_skip;
    out_of([&] { EXPECT_EQ(until_settled(5), 0); });
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_DONE);
    EXPECT_TRUE(g_sncp.cmds.empty());

    step_ = bgapi_step{};
    // With this start handler the first failure is final: one command goes out and the step
    // returns 1. The response bytes 81 01 are the result 0x0181, printed as 0x181.
    start_ = bgapi_start_no_retry;
    g_sncp.answer = [](const StepNcp::Cmd &) { return std::vector<uint8_t>{0x81, 0x01}; };
    std::string out = out_of([&] { EXPECT_EQ(until_settled(5), 1); });
    EXPECT_EQ(g_sncp.cmds.size(), 1u);
    EXPECT_NE(out.find("reset node call failed with result 0x181\r\n"), std::string::npos);
}

TEST_F(BgapiSteps, ScanIsCountedPerStep)
{
    // Scanning is shared by counting its users. The first start sends the command and the second
    // just counts up; the first stop counts down and the last one sends the stop. One stop too
    // many leaves the count at 0 and sends nothing. The last column is the total of commands so
    // far: 1, 1, 1, 2, 2.
    struct {
        bgapi_step_fn fn;
        uint8_t ref;
        size_t cmds;
    } const rows[] = {
        {bgapi_send_scan_start, 1, 1}, {bgapi_send_scan_start, 2, 1}, {bgapi_send_scan_stop, 1, 1},
        {bgapi_send_scan_stop, 0, 2},  {bgapi_send_scan_stop, 0, 2},
    };
    out_of([&] {
        for (const auto &r : rows) {
            // A new step for each row shows that the count belongs to the module and not to a
            // step. The step goes on to its wait whether or not a command was needed.
            bgapi_step s{};
            r.fn(&s);
            EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_WAIT);
            EXPECT_EQ(bgapi_scan_ref_get(), r.ref);
            EXPECT_EQ(g_sncp.cmds.size(), r.cmds);
        }
    });
    EXPECT_EQ(g_sncp.cmds[0].id, 0x01);
    EXPECT_EQ(g_sncp.cmds[1].id, 0x3A);
}

TEST_F(BgapiSteps, VendorMessageGoesInPiecesOfSixteenAndIsNotShown)
{
    mesh_vendor_msg m{};
    m.vendor_id = 0x0211;
    m.model_id = 0x0001;
    m.addr = 0x0100;
    m.index = 0;
    m.opcode = 0x05;
    // 40 bytes go out as 16, 16 and 8, each piece in a command of its own. The payload counts up
    // from 0xA0, so the first byte of the pieces must be A0, B0 and C0.
    m.len = 40;
    for (int i = 0; i < 40; i++)
        m.payload[i] = (uint8_t)(0xA0 + i);
    arg_.in = &m;
    send_ = bgapi_send_vendor_message;
    std::string out = out_of([&] { EXPECT_EQ(until_settled(5), 0); });
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_DONE);
    ASSERT_EQ(g_sncp.cmds.size(), 3u);
    const size_t lens[] = {16, 16, 8};
    for (size_t i = 0; i < 3; i++) {
        const auto &p = g_sncp.cmds[i].payload;
        // Each command has 15 bytes before the data. Offset 13 is the mark for the last piece,
        // offset 14 the length of this piece, and the data starts at 15.
        ASSERT_EQ(p.size(), 15 + lens[i]);
        EXPECT_EQ(g_sncp.cmds[i].cls, 0x19);
        EXPECT_EQ(p[13], i == 2 ? 1 : 0) << i; // final
        EXPECT_EQ(p[14], lens[i]);
        EXPECT_EQ(p[15], 0xA0 + 16 * i);
    }
    const std::vector<uint8_t> head = {0, 0, 0x11, 0x02, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0x05};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), g_sncp.cmds[0].payload.begin()));
    // The trace line must be there but without the message content. Both spellings of the first
    // data byte are searched for, as the log might print hex in either case.
    EXPECT_NE(out.find("[mesh_host]"), std::string::npos);
    EXPECT_EQ(out.find("0xa0"), std::string::npos);
    EXPECT_EQ(out.find("0xA0"), std::string::npos);
}

TEST_F(BgapiSteps, FailedPieceRetriesTheWholeMessageAndLongCommandsAreRefused)
{
    mesh_vendor_msg m{};
    m.len = 20;
    arg_.in = &m;
    send_ = bgapi_send_vendor_message;
    int n = 0;
    g_sncp.answer = [&](const StepNcp::Cmd &) {
        // The second command of the step fails. A message of 20 bytes has two pieces, 16 and 4,
        // and the receiver needs both, so the retry starts again with the first: 1, 2 with the
        // failure, then 1 and 2 again.
        return ++n == 2 ? std::vector<uint8_t>{0x82, 0x01} : std::vector<uint8_t>{0, 0};
    };
    out_of([&] { EXPECT_EQ(until_settled(10), 0); });
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_DONE);
    EXPECT_EQ(g_sncp.cmds.size(), 4u); // 1, fails at 2, then 1 and 2 again
    EXPECT_EQ(step_.retry, 1);

    g_sncp.cmds.clear();
    std::vector<uint8_t> big(257);
    // 257 bytes are one more than a command can carry. The call is refused before anything is
    // handed to the output, and the caller gets a result code like that of a failed command.
    EXPECT_EQ(bgapi_cmd(0x1E, 0x01, big.data(), 257, nullptr, 0), BGAPI_RESULT_TOO_LONG);
    EXPECT_TRUE(g_sncp.cmds.empty());
}

// One operation, its input and the one command it must send.
struct OpRow {
    const char *name;
    bgapi_step_fn fn;
    void *in;
    uint8_t cls, id;
    std::vector<uint8_t> payload;
};

// Calls each send function directly with just its input set, without running a step around it.
// Every row must produce exactly one command with the given bytes and leave the step waiting. The
// input pointer is untyped, so it is up to the row to pair a function with the record it reads.
void check_rows(const OpRow *rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const OpRow &r = rows[i];
        g_sncp.cmds.clear();
        // The first pointer is the operation's input and the second its output. The operations
        // checked here have nothing to return, so the output is null.
        bgapi_step_arg arg{r.in, nullptr};
        bgapi_step s{};
        s.arg = &arg;
        r.fn(&s);
        EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_WAIT) << r.name;
        ASSERT_EQ(g_sncp.cmds.size(), 1u) << r.name;
        EXPECT_EQ(g_sncp.cmds[0].cls, r.cls) << r.name;
        EXPECT_EQ(g_sncp.cmds[0].id, r.id) << r.name;
        EXPECT_EQ(g_sncp.cmds[0].payload, r.payload) << r.name;
    }
}

TEST_F(BgapiSteps, OperationsSendTheirCommandBytes)
{
    // Element address 0x0012 of node 0x0010 becomes index 2 in the requests to the node. The two
    // local operations go to the gateway itself and leave out network and node, so their bytes
    // begin with the element.
    bgapi_model_in model{0x0001, 0x0010, 0x0012, 0xFFFF, 0x1300, 0xC002, 0x0003};
    bgapi_appkey_in key{0x0001, 0x0010, 0x0003};
    bgapi_node_value_in relay{0x0001, 0x0010, 1, 2, 0x0140};
    static mesh_node_rec node;
    node = mesh_node_rec{};
    node.addr = 0x0010;
    node.netkey_index = 1;
    node.elem_count = 2;
    node.uuid_len = 2;
    node.uuid[0] = 0xAB;
    node.uuid[1] = 0xCD;
    for (int i = 0; i < 16; i++)
        node.dev_key[i] = (uint8_t)i;
    // The UUID field is 16 bytes wide whatever uuid_len says: the two bytes set here are followed
    // by zeros. After it come the device key, the network key index, the address and the number of
    // elements.
    std::vector<uint8_t> ddb(16, 0);
    ddb[0] = 0xAB;
    ddb[1] = 0xCD;
    for (int i = 0; i < 16; i++)
        ddb.push_back((uint8_t)i);
    ddb.insert(ddb.end(), {1, 0, 0x10, 0, 2});
    const OpRow rows[] = {
        {"sub add", bgapi_send_model_sub_add, &model, 0x27, 0x0E, {1, 0, 0x10, 0, 2, 0xFF, 0xFF, 0, 0x13, 0x02, 0xC0}},
        {"sub del", bgapi_send_model_sub_remove, &model, 0x27, 0x10, {1, 0, 0x10, 0, 2, 0xFF, 0xFF, 0, 0x13, 0x02, 0xC0}},
        {"bind", bgapi_send_model_bind, &model, 0x27, 0x08, {1, 0, 0x10, 0, 2, 3, 0, 0xFF, 0xFF, 0, 0x13}},
        {"appkey add", bgapi_send_appkey_add, &key, 0x27, 0x05, {1, 0, 0x10, 0, 3, 0, 1, 0}},
        {"relay set", bgapi_send_relay_set, &relay, 0x27, 0x22, {1, 0, 0x10, 0, 1, 2, 0x40, 0x01}},
        {"local bind", bgapi_send_local_model_bind, &model, 0x22, 0x0A, {0, 0, 3, 0, 0xFF, 0xFF, 0, 0x13}},
        {"local sub", bgapi_send_local_sub_add, &model, 0x22, 0x0C, {0, 0, 0xFF, 0xFF, 0, 0x13, 0x02, 0xC0}},
        {"ddb add", bgapi_send_ddb_add, &node, 0x15, 0x18, ddb},
    };
    std::string out = out_of([&] { check_rows(rows, sizeof rows / sizeof rows[0]); });
    // The device key goes to the NCP, never to the log.
    EXPECT_EQ(out.find("0x0f"), std::string::npos);
}

TEST_F(BgapiSteps, AcceptedResultsEndAsSuccess)
{
    bgapi_model_in model{};
    static mesh_node_rec node;
    node = mesh_node_rec{};
    // Which error results count as success depends on the operation. 0x0C01 is accepted for the
    // database entry and the local bind but not for the local subscription or the unbind, and
    // 0x0C02 is accepted for the subscription and the bind but not for the database entry.
    // Accepted ones move on to the wait, the others to a retry.
    struct {
        bgapi_step_fn fn;
        void *in;
        int result;
        uint32_t state;
    } const rows[] = {
        {bgapi_send_ddb_add, &node, 0x0C01, _B_BGAPI_WAIT},        {bgapi_send_ddb_add, &node, 0x0C04, _B_BGAPI_WAIT},
        {bgapi_send_ddb_add, &node, 0x0C02, _B_BGAPI_RETRY},       {bgapi_send_local_sub_add, &model, 0x0C02, _B_BGAPI_WAIT},
        {bgapi_send_local_sub_add, &model, 0x0C01, _B_BGAPI_RETRY}, {bgapi_send_local_model_bind, &model, 0x0C01, _B_BGAPI_WAIT},
        {bgapi_send_local_model_bind, &model, 0x0C02, _B_BGAPI_WAIT}, {bgapi_send_local_model_unbind, &model, 0x0C01, _B_BGAPI_RETRY},
    };
    out_of([&] {
        for (const auto &r : rows) {
            int res = r.result;
            g_sncp.answer = [res](const StepNcp::Cmd &) {
                return std::vector<uint8_t>{(uint8_t)res, (uint8_t)(res >> 8)};
            };
            bgapi_step_arg arg{r.in, nullptr};
            bgapi_step s{};
            bgapi_step_init(nullptr, r.fn, nullptr, 0, 0, &arg, -1, nullptr, &s);
            r.fn(&s);
            EXPECT_EQ(s.state, r.state) << std::hex << r.result;
        }
    });
}

TEST_F(BgapiSteps, ImageUploadGoesInPiecesOf128AndAFailureIsFinal)
{
    // 300 bytes go as 128, 128 and 44, each behind its own length byte. The pieces put together
    // again must give the image.
    std::vector<uint8_t> img(300);
    for (size_t i = 0; i < img.size(); i++)
        img[i] = (uint8_t)i;
    bgapi_image_in in{img.data(), (uint32_t)img.size()};
    arg_.in = &in;
    send_ = bgapi_send_dfu_upload;
    out_of([&] { EXPECT_EQ(until_settled(5), 0); });
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_DONE);
    ASSERT_EQ(g_sncp.cmds.size(), 3u);
    std::vector<uint8_t> got;
    for (const auto &c : g_sncp.cmds) {
        EXPECT_EQ(c.payload[0] + 1u, c.payload.size());
        got.insert(got.end(), c.payload.begin() + 1, c.payload.end());
    }
    EXPECT_EQ(got, img);

    step_ = bgapi_step{};
    g_sncp.cmds.clear();
    // The first piece fails with 0x0501. Unlike a vendor message, an upload is not tried again:
    // one command was sent and the step returns 1.
    g_sncp.answer = [](const StepNcp::Cmd &) { return std::vector<uint8_t>{0x01, 0x05}; };
    std::string out = out_of([&] { EXPECT_EQ(until_settled(5), 1); });
    EXPECT_EQ(g_sncp.cmds.size(), 1u);
    EXPECT_NE(out.find("dfu upload error!:501\r\n"), std::string::npos);
}

TEST_F(BgapiSteps, ProvisionChoosesTheCommandByBearerAndGivenAddress)
{
    // Bearer and address together choose one of four commands. Bearer 1 adds the connection
    // handle, 7 here, to the bytes, and an address other than 0 selects the command that carries
    // it.
    struct {
        uint8_t bearer, oob;
        uint16_t addr;
        uint8_t id;
        std::vector<uint8_t> payload;
    } const rows[] = {
        {0, 0, 0, 0x02, {4, 2, 0x11, 0x22}},
        {0, 16, 0x0100, 0x35, {4, 0x00, 0x01, 0, 0, 2, 0x11, 0x22}},
        {1, 0, 0, 0x15, {4, 7, 2, 0x11, 0x22}},
        {1, 0, 0x0100, 0x36, {4, 7, 0x00, 0x01, 0, 0, 2, 0x11, 0x22}},
    };
    out_of([&] {
        for (const auto &r : rows) {
            g_sncp.cmds.clear();
            bgapi_prov_rec p{};
            p.uuid[0] = 0x11;
            p.uuid[1] = 0x22;
            p.uuid_len = 2;
            p.bearer = r.bearer;
            p.oob_len = r.oob;
            p.addr = r.addr;
            p.conn = 7;
            p.net_id = 4;
            bgapi_step_arg arg{&p, nullptr};
            bgapi_step s{};
            s.arg = &arg;
            bgapi_send_provision(&s);
            EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_WAIT);
            // Two commands go out in one send: first the one that says how the device is
            // authenticated, then the provisioning itself. The second byte of the first is 2 when
            // the record has an OOB value and 1 when it has none.
            ASSERT_EQ(g_sncp.cmds.size(), 2u);
            const std::vector<uint8_t> oob = {0, (uint8_t)(r.oob ? 2 : 1), 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(g_sncp.cmds[0].id, 0x0A);
            EXPECT_EQ(g_sncp.cmds[0].payload, oob);
            EXPECT_EQ(g_sncp.cmds[1].id, r.id);
            EXPECT_EQ(g_sncp.cmds[1].payload, r.payload) << (int)r.id;
        }
    });
}

TEST_F(BgapiSteps, KnownDeviceSkipsProvisioningAndReconnectClosesFirst)
{
    bgapi_prov_rec p{};
    p.uuid_len = 16;
    arg_.in = &p;
    start_ = bgapi_start_ddb_lookup;
    send_ = bgapi_send_provision;
    // The device database answers with result 0, the 16-byte key, network key index 2 and address
    // 0x1234, low byte first. A device found this way is already provisioned, so the start handler
    // fills the record and ends the step; the trace shows the lookup alone.
    std::vector<uint8_t> ddb = {0, 0};
    for (int i = 0; i < 16; i++)
        ddb.push_back((uint8_t)(0x30 + i));
    ddb.insert(ddb.end(), {2, 0, 0x34, 0x12});
    g_sncp.answer = [&](const StepNcp::Cmd &) { return ddb; };
    std::string out = out_of([&] { EXPECT_EQ(until_settled(5), 0); });
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_DONE);
    EXPECT_EQ(g_sncp.trace_ids(), "15/16 ");
    EXPECT_EQ(p.ddb_addr, 0x1234);
    EXPECT_EQ(p.netkey_index, 2);
    EXPECT_EQ(p.dev_key[15], 0x3F);
    EXPECT_NE(out.find("found provisionee in the ddb!\r\n"), std::string::npos);

    // The gateway reconnects after a failed GATT connection: the old one is closed first.
    g_sncp.cmds.clear();
    g_sncp.answer = nullptr;
    p.conn = 3;
    bgapi_step s{};
    bgapi_step_arg arg{&p, nullptr};
    s.arg = &arg;
    out_of([&] {
        // On the first attempt there is no old connection to close and nothing is sent. With retry
        // at 1 the same handler closes connection 3, the handle the record still holds.
        bgapi_start_gap_reconnect(&s);
        s.retry = 1;
        bgapi_start_gap_reconnect(&s);
    });
    EXPECT_EQ(g_sncp.trace_ids(), "08/04 ");
    EXPECT_EQ(g_sncp.cmds[0].payload, std::vector<uint8_t>{3});
}

TEST_F(BgapiSteps, RestoreStopsAtTheFirstFailedKeyAndShowsNoKey)
{
    bgapi_key nets[2] = {{{0}, 0, 0}, {{0}, 1, 0}};
    bgapi_key apps[2] = {{{0}, 0, 1}, {{0}, 1, 1}};
    for (int i = 0; i < 16; i++)
        nets[0].key[i] = nets[1].key[i] = apps[0].key[i] = apps[1].key[i] = 0xE7;
    bgapi_prov_restore_in in{0x0001, 0x01020304, nets, 2, apps, 2};
    arg_.in = &in;
    send_ = bgapi_send_prov_restore;
    int appkeys = 0;
    g_sncp.answer = [&](const StepNcp::Cmd &c) {
        // Network and application keys use the same command, and the first payload byte 1 marks an
        // application key. The first of those is answered with 0x0502.
        if (c.cls == 0x22 && c.payload[0] == 1 && ++appkeys == 1)
            return std::vector<uint8_t>{0x02, 0x05};
        return std::vector<uint8_t>{0, 0};
    };
    std::string out = out_of([&] { EXPECT_EQ(until_settled(5), 0); });
    EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_DONE);
    // Start, address with IV index, two network keys and one application key. After the failure
    // the second application key is not sent, yet the step ends as done and is not repeated.
    EXPECT_EQ(g_sncp.trace_ids(), "15/00 15/37 22/1A 22/1A 22/1A ");
    EXPECT_EQ(g_sncp.cmds[1].payload, (std::vector<uint8_t>{1, 0, 4, 3, 2, 1}));
    ASSERT_EQ(g_sncp.cmds[4].payload.size(), 21u);
    EXPECT_EQ(g_sncp.cmds[4].payload[19], 1); // bound to network key 1
    EXPECT_NE(out.find("add appkey[0] error!:502\r\n"), std::string::npos);
    EXPECT_EQ(out.find("e7"), std::string::npos);
    EXPECT_EQ(out.find("E7"), std::string::npos);
}

TEST_F(BgapiSteps, GenericParametersAreLimitedByTheirCommand)
{
    std::vector<uint8_t> params(250, 0x42);
    // A command carries at most 256 payload bytes, and each limit is what its fixed fields leave
    // over: 237 + 19, 241 + 15, 240 + 16 and 246 + 10. One byte more sends nothing and leads to
    // the retry state.
    struct {
        bgapi_step_fn fn;
        uint8_t cls, id;
        uint16_t max;
    } const rows[] = {
        {bgapi_send_generic_client_set, 0x1E, 0x01, 237},      {bgapi_send_generic_client_publish, 0x1E, 0x02, 241},
        {bgapi_send_generic_server_response, 0x1F, 0x00, 240}, {bgapi_send_generic_server_update, 0x1F, 0x01, 246},
    };
    out_of([&] {
        for (const auto &r : rows)
            for (uint16_t len : {r.max, (uint16_t)(r.max + 1)}) {
                g_sncp.cmds.clear();
                bgapi_generic_in g{};
                g.params = params.data();
                g.len = len;
                bgapi_step_arg arg{&g, nullptr};
                bgapi_step s{};
                s.arg = &arg;
                r.fn(&s);
                bool sent = len == r.max;
                EXPECT_EQ(s.state, sent ? (uint32_t)_B_BGAPI_WAIT : (uint32_t)_B_BGAPI_RETRY) << (int)r.id << " " << len;
                ASSERT_EQ(g_sncp.cmds.size(), sent ? 1u : 0u);
                if (sent) {
                    EXPECT_EQ(g_sncp.cmds[0].payload.size(), 256u);
                    EXPECT_EQ(g_sncp.cmds[0].cls, r.cls);
                    EXPECT_EQ(g_sncp.cmds[0].id, r.id);
                }
            }
    });
}

TEST_F(BgapiSteps, VendorPublishAndKeyCreation)
{
    mesh_vendor_msg m{};
    m.vendor_id = 0x0211;
    m.model_id = 2;
    m.len = 20;
    arg_.in = &m;
    send_ = bgapi_send_vendor_publish;
    // The 20 bytes are first set in two pieces, the second marked as the last, and then the
    // publish command is sent. With no bytes at all, as in the next run, just the publish goes
    // out.
    out_of([&] { EXPECT_EQ(until_settled(5), 0); });
    EXPECT_EQ(g_sncp.trace_ids(), "19/01 19/01 19/03 ");
    EXPECT_EQ(g_sncp.cmds[1].payload[7], 1); // final on the second piece
    EXPECT_EQ(g_sncp.cmds[2].payload, (std::vector<uint8_t>{0, 0, 0x11, 0x02, 2, 0}));
    m.len = 0;
    g_sncp.cmds.clear();
    step_ = bgapi_step{};
    out_of([&] { EXPECT_EQ(until_settled(5), 0); });
    EXPECT_EQ(g_sncp.trace_ids(), "19/03 ");

    bgapi_key_create_in k{};
    k.netkey_index = 1;
    memset(k.key, 0xD3, sizeof k.key);
    g_sncp.cmds.clear();
    g_sncp.answer = [](const StepNcp::Cmd &c) {
        // The two creations answer in different widths: the network index is a single byte, the
        // application key index has two. Both operations write their result into the same index
        // member, so it is read between the two calls.
        return c.id == 0x03 ? std::vector<uint8_t>{0, 0, 5} : std::vector<uint8_t>{0, 0, 0x34, 0x12};
    };
    bgapi_step_arg arg{&k, nullptr};
    bgapi_step s{};
    s.arg = &arg;
    std::string out = out_of([&] {
        bgapi_send_network_create(&s);
        EXPECT_EQ(k.index, 5);
        bgapi_send_appkey_create(&s);
        EXPECT_EQ(k.index, 0x1234);
    });
    EXPECT_EQ(g_sncp.trace_ids(), "15/03 15/07 ");
    EXPECT_EQ(g_sncp.cmds[1].payload.size(), 19u);
    EXPECT_EQ(out.find("d3"), std::string::npos);
    EXPECT_EQ(out.find("D3"), std::string::npos);
}

TEST_F(BgapiSteps, HeartbeatAndTransmitOperations)
{
    // The same transmit record serves a remote node and the gateway: the remote command carries
    // the interval 0x0014 in two bytes, the local one in a single byte and without network and
    // node.
    bgapi_hb_pub_in hb{1, 0x0010, 0xC000, 1, 2, 3, 5, 0x000F};
    bgapi_nettx_in tx{1, 0x0010, 3, 0x0014};
    bgapi_hb_sub_in sub{0x0010, 0x0001, 4};
    uint16_t appkey = 2;
    const OpRow rows[] = {
        {"hb pub", bgapi_send_hb_pub_set, &hb, 0x27, 0x17, {1, 0, 0x10, 0, 0, 0xC0, 1, 0, 2, 3, 5, 0x0F, 0}},
        {"nettx", bgapi_send_nettx_set, &tx, 0x27, 0x24, {1, 0, 0x10, 0, 3, 0x14, 0}},
        {"local nettx", bgapi_send_local_nettx_set, &tx, 0x22, 0x01, {3, 0x14}},
        {"local hb sub", bgapi_send_local_hb_sub_set, &sub, 0x22, 0x14, {0x10, 0, 1, 0, 4}},
        {"local appkey del", bgapi_send_local_appkey_delete, &appkey, 0x22, 0x1B, {1, 2, 0}},
    };
    out_of([&] { check_rows(rows, sizeof rows / sizeof rows[0]); });
    // The output is four raw bytes. The first two are the heartbeat count, low byte first, so 2C
    // 01 is 300; the last is the answer's sixth byte.
    uint8_t got[4] = {0};
    g_sncp.answer = [](const StepNcp::Cmd &) { return std::vector<uint8_t>{0, 0, 0x2C, 0x01, 1, 3}; };
    bgapi_step_arg arg{nullptr, got};
    bgapi_step s{};
    s.arg = &arg;
    mesh_gw_debug_mask_set(0x0F); // the gateway node's successes print at the debug level
    std::string out = out_of([&] { bgapi_send_local_hb_sub_get(&s); });
    EXPECT_EQ(ncp_le16(got), 300);
    EXPECT_EQ(got[3], 3);
    EXPECT_NE(out.find("HB count: 300\r\n"), std::string::npos);
}

TEST_F(BgapiSteps, RemainingOperationsSendTheirCommandBytes)
{
    bgapi_key_refresh_in kr{};
    kr.netkey_index = 1;
    // Two application keys of two bytes each: the request has the count 2, then the length 4 in
    // bytes, then 03 00 04 01. The high byte of 0x0104 shows that the indexes are sent in full
    // width.
    kr.appkey_count = 2;
    kr.appkeys[0] = 0x0003;
    kr.appkeys[1] = 0x0104;
    bgapi_model_pub_in pub{0x0001, 0x0010, 0x0010, 0xFFFF, 0x1000, 0xC000, 0x0002, 1, 5, 0x1234, 3, 50};
    bgapi_local_cfg_in cfg{};
    cfg.state_id = 0x800C;
    cfg.len = 1;
    cfg.value[0] = 5;
    uint8_t on = 1;
    bgapi_coex_in coex{0x11223344, 0x01};
    const uint8_t user[] = {3, 0xA7, 0x02, 0x00};
    const OpRow rows[] = {
        {"key refresh", bgapi_send_key_refresh_start, &kr, 0x15, 0x0B, {1, 0, 2, 4, 3, 0, 4, 1}},
        {"local pub", bgapi_send_local_pub_set, &pub, 0x22, 0x11, {0, 0, 2, 0, 0xFF, 0xFF, 0, 0x10, 0, 0xC0, 5, 0x34, 3, 1}},
        {"local cfg set", bgapi_send_local_config_set, &cfg, 0x22, 0x18, {0x0C, 0x80, 0, 0, 1, 5}},
        {"coex", bgapi_send_coex_options, &coex, 0x20, 0x00, {0x44, 0x33, 0x22, 0x11, 1, 0, 0, 0}},
        {"user msg", bgapi_send_user_message, (void *)user, 0xFF, 0x00, {3, 0xA7, 0x02, 0x00}},
    };
    std::string out = out_of([&] { check_rows(rows, sizeof rows / sizeof rows[0]); });
    EXPECT_NE(out.find("local set config:32780,0,1,0x5\r\n"), std::string::npos);

    // IV update: the flag, then the IV index read into the network state.
    mesh_ncp_net_state_get()->iv_index = 0;
    g_sncp.cmds.clear();
    g_sncp.answer = [](const StepNcp::Cmd &c) {
        return c.cls == 0x14 ? std::vector<uint8_t>{0, 0, 0x78, 0x56, 0x34, 0x12, 1} : std::vector<uint8_t>{0, 0};
    };
    bgapi_step_arg arg{&on, nullptr};
    bgapi_step s{};
    s.arg = &arg;
    out = out_of([&] { bgapi_send_iv_update_set(&s); });
    EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_WAIT);
    EXPECT_EQ(g_sncp.trace_ids(), "22/08 14/0D ");
    EXPECT_EQ(g_sncp.cmds[0].payload, std::vector<uint8_t>{1});
    EXPECT_EQ(mesh_ncp_net_state_get()->iv_index, 0x12345678u);
    EXPECT_NE(out.find("update on success\r\n"), std::string::npos);
}

TEST_F(BgapiSteps, ReadsFillTheirRecordsAndKeepNoKeyInTheLog)
{
    // Device database: key, network key index and address into the node record.
    static mesh_node_rec node;
    node = mesh_node_rec{};
    node.uuid_len = 16;
    // Result, then a key of sixteen equal bytes, network key index 3 and address 0x0021. The equal
    // bytes make it easy to search the log for any trace of the key.
    std::vector<uint8_t> ddb = {0, 0};
    for (int i = 0; i < 16; i++)
        ddb.push_back(0xC5);
    ddb.insert(ddb.end(), {3, 0, 0x21, 0x00});
    g_sncp.answer = [&](const StepNcp::Cmd &c) {
        if (c.id == 0x19) // local configuration read: a 2-byte value
            return std::vector<uint8_t>{0, 0, 2, 7, 9};
        if (c.cls == 0xFF) // user message: an answer longer than the output's 16 bytes
            return std::vector<uint8_t>{0, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        return ddb;
    };
    bgapi_step_arg arg{&node, nullptr};
    bgapi_step s{};
    s.arg = &arg;
    std::string out = out_of([&] { bgapi_send_ddb_get(&s); });
    EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_WAIT);
    EXPECT_EQ(node.addr, 0x0021);
    EXPECT_EQ(node.netkey_index, 3);
    EXPECT_EQ(node.dev_key[15], 0xC5);
    EXPECT_EQ(g_sncp.cmds[0].payload.size(), 17u);
    EXPECT_NE(out.find("Successful get ddb\r\n"), std::string::npos);
    EXPECT_EQ(out.find("c5"), std::string::npos);
    EXPECT_EQ(out.find("C5"), std::string::npos);

    bgapi_local_cfg_in in{}, got{};
    in.state_id = 0x800F;
    arg = {&in, &got};
    s = bgapi_step{};
    s.arg = &arg;
    out_of([&] { bgapi_send_local_config_get(&s); });
    EXPECT_EQ(g_sncp.cmds.back().payload, (std::vector<uint8_t>{0x0F, 0x80, 0, 0}));
    // The read length is written into the input record as well as into the output. The value
    // itself goes to the output.
    EXPECT_EQ(in.len, 2);
    EXPECT_EQ(got.len, 2);
    EXPECT_EQ(got.value[1], 9);

    const uint8_t user[] = {1, 0xA7};
    // One byte for the length and 16 for the content. The NCP answers with 20 bytes; the copy
    // stops at 16 and the length byte says 16 too, so the four last bytes are dropped and nothing
    // is written past the array.
    uint8_t answer[17] = {0};
    arg = {(void *)user, answer};
    s = bgapi_step{};
    s.arg = &arg;
    out_of([&] { bgapi_send_user_message(&s); });
    EXPECT_EQ(answer[0], 16);
    EXPECT_EQ(answer[16], 16);

    // A failed command retries with its line.
    g_sncp.answer = [](const StepNcp::Cmd &) { return std::vector<uint8_t>{0x80, 0x01}; };
    bgapi_coex_in coex{};
    arg = {&coex, nullptr};
    s = bgapi_step{};
    s.arg = &arg;
    out = out_of([&] { bgapi_send_coex_options(&s); });
    EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_RETRY);
    EXPECT_NE(out.find("coex set option failed with result 0x180\r\n"), std::string::npos);
}

// ---- NCP events: the waits and the data hub's responses ----

bglib_msg evt_msg(uint8_t cls, uint8_t id, const std::vector<uint8_t> &p)
{
    // Builds the event as the receiver would deliver it, with type, payload length, class and id
    // packed into the header. The payload is copied without a check, so p must fit the message's
    // payload array.
    bglib_msg m{};
    m.header = BGLIB_HDR(BGLIB_TYPE_EVT, (uint32_t)p.size(), cls, id);
    memcpy(m.payload, p.data(), p.size());
    return m;
}

// Makes a byte list of several numbers with the same width, low byte first: le({7}, 4) gives 07 00
// 00 00. It is a different function from the one that appends to a Bytes and is told apart by its
// arguments.
std::vector<uint8_t> le(std::initializer_list<uint32_t> v, int width)
{
    std::vector<uint8_t> out;
    for (uint32_t x : v)
        for (int i = 0; i < width; i++)
            out.push_back((uint8_t)(x >> (8 * i)));
    return out;
}

// result (16), handle (32), then extra bytes
std::vector<uint8_t> status(uint16_t result, uint32_t handle, std::vector<uint8_t> extra = {})
{
    // The common beginning of the status events: the result at offset 0 and the handle at offset
    // 2. The wait handlers compare that handle with their request's.
    std::vector<uint8_t> p = le({result}, 2);
    auto h = le({handle}, 4);
    p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
}

// Adds event input to the step fixture. wait_on tests a wait handler by itself, while
// mesh_evt_to_hub_rsp is called directly by the tests of unsolicited events. The node table, the
// activity list and the unfinished vendor messages are global and are reset around each test.
class NcpEvents : public BgapiSteps {
protected:
    void SetUp() override
    {
        BgapiSteps::SetUp();
        mesh_gw_nodes_reset();
        mesh_dt_heard_purge(); // the activity list exists from here on
        mesh_evt_reassembly_reset();
    }
    void TearDown() override
    {
        mesh_evt_reassembly_reset();
        mesh_gw_nodes_reset();
        BgapiSteps::TearDown();
    }
    // The wait handler alone on a waiting step with request handle 7.
    uint32_t wait_on(bgapi_step_fn wait, const bglib_msg &e, void *in, void *out)
    {
        // The step is put together in its waiting state, with no timer and handle 7, so nothing
        // but the handler decides. The returned state is the verdict: still waiting, end or retry.
        // As the step is new on each call, anything a handler must remember between events has to
        // be in the output record.
        arg_ = {in, out};
        bgapi_step s{};
        s.state = _B_BGAPI_WAIT;
        s.req_handle = 7;
        s.timer_id = MESH_GW_TIMER_NONE;
        s.fired_timer_id = -1;
        s.arg = &arg_;
        s.evt = &e;
        wait(&s);
        return s.state;
    }
};

TEST_F(NcpEvents, StatusWaitsTakeOnlyTheirRequestsEvent)
{
    struct {
        const char *name;
        bgapi_step_fn wait;
        uint8_t id;
        bool heard;
        const char *ok, *fail;
    } const rows[] = {
        {"pub", bgapi_wait_pub_status, 0x0A, true, "pub status[7] ack ok\r\n", "pub status[7] ack not ok, will retry\r\n"},
        {"sub", bgapi_wait_sub_status, 0x0B, true, "sub status[7] ack ok\r\n", "sub status[7] ack not ok, will retry\r\n"},
        {"appkey", bgapi_wait_appkey_status, 0x04, true, "appkey status[7] ack ok\r\n", "appkey status[7] ack not ok"},
        {"bind", bgapi_wait_binding_status, 0x07, true, "appkey bind/unbind[7] ack ok\r\n",
         "appkey bind/unbind[7] ack 0x181, will retry\r\n"},
        {"nettx", bgapi_wait_nettx_status, 0x14, true, "net tx set[7] ack ok\r\n", "net tx set[7] ack 0x181, will retry\r\n"},
        {"reset", bgapi_wait_reset_status, 0x1B, false, "node 0x130 reset ok\r\n", "node 0x130 reset failure: 0x181\r\n"},
        {"hb pub", bgapi_wait_hb_pub_status, 0x0E, false, "HB pub set correctly done\r\n", "HB pub set failure: 0x181\r\n"},
        {"friend", bgapi_wait_friend_status, 0x16, true, "friend function is 1\r\n", "get/set friend failure: 0x181\r\n"},
        {"ttl", bgapi_wait_ttl_status, 0x11, true, "ttl is 1\r\n", "get/set ttl failure: 0x181\r\n"},
        {"beacon", bgapi_wait_beacon_status, 0x10, true, "beacon is 1\r\n", "get/set beacon failure: 0x181\r\n"},
        {"relay", bgapi_wait_relay_status, 0x13, true, "Relay function is 1\r\n", "get/set relay failure: 0x181\r\n"},
    };
    mesh_gw_debug_mask_set(0x0F);
    uint16_t node = 0x0100;
    for (const auto &r : rows) {
        // The activity list keeps its marks for the whole test, so each row needs an address of
        // its own. The sixth row, reset, gets 0x0100 + 6 * 8 = 0x0130, the address in its expected
        // texts; a row added or moved before it changes that.
        node += 8; // a node not heard yet
        bgapi_node_in in{1, node};
        bgapi_node_value_in got{};
        const std::vector<uint8_t> value = {1, 2, 30};
        bglib_msg other = evt_msg(0x27, r.id, status(0, 8, value));
        // An event of another kind with the right handle. The row that itself waits for 0x0A gets
        // 0x0B instead.
        bglib_msg wrong_kind = evt_msg(0x27, r.id == 0x0A ? 0x0B : 0x0A, status(0, 7, value));
        bglib_msg ok = evt_msg(0x27, r.id, status(0, 7, value));
        bglib_msg bad = evt_msg(0x27, r.id, status(0x0181, 7, value));
        std::string out = out_of([&] {
            // Wrong handle and wrong kind leave the step waiting and must not mark the node as
            // heard. After them the good status ends the step, and the same status with result
            // 0x0181 asks for a retry.
            EXPECT_EQ(wait_on(r.wait, other, &in, &got), (uint32_t)_B_BGAPI_WAIT) << r.name;
            EXPECT_EQ(wait_on(r.wait, wrong_kind, &in, &got), (uint32_t)_B_BGAPI_WAIT) << r.name;
            EXPECT_FALSE(mesh_dt_heard_check(node)) << r.name;
            EXPECT_EQ(wait_on(r.wait, ok, &in, &got), (uint32_t)_B_BGAPI_END) << r.name;
            EXPECT_EQ(mesh_dt_heard_check(node), r.heard) << r.name;
            EXPECT_EQ(wait_on(r.wait, bad, &in, &got), (uint32_t)_B_BGAPI_RETRY) << r.name;
        });
        EXPECT_NE(out.find(r.ok), std::string::npos) << r.name << out;
        EXPECT_NE(out.find(r.fail), std::string::npos) << r.name << out;
        // The events carry the bytes 1, 2 and 30. The relay status takes all three as value, count
        // and interval, while friend, TTL and beacon take the first and leave the count at 0.
        if (r.id == 0x13) {
            EXPECT_TRUE(got.value == 1 && got.count == 2 && got.interval_ms == 30);
        } else if (r.id == 0x16 || r.id == 0x11 || r.id == 0x10) {
            EXPECT_TRUE(got.value == 1 && got.count == 0) << r.name;
        }
    }
}

TEST_F(NcpEvents, SubscriptionListJoinsAnAddressSplitBetweenEvents)
{
    bgapi_model_in in{1, 0x0010, 0x0010, 0xFFFF, 0x1000, 0, 0};
    // Collects the addresses over several events. It also keeps the half of an address at the end
    // of one event until the next brings the rest: 04 and then C0 give 0xC004. half is 0 again
    // once the address is complete.
    bgapi_sub_list_out got{};
    // 0xC000, 0xC002, 0xC004 as 5 bytes and 1 byte; a list of another request between them.
    std::vector<uint8_t> first = le({7}, 4), second = le({7}, 4), other = le({9}, 4);
    first.insert(first.end(), {5, 0x00, 0xC0, 0x02, 0xC0, 0x04});
    second.insert(second.end(), {1, 0xC0});
    other.insert(other.end(), {2, 0x55, 0x55});
    out_of([&] {
        EXPECT_EQ(wait_on(bgapi_wait_sub_list, evt_msg(0x27, 0x0C, first), &in, &got), (uint32_t)_B_BGAPI_WAIT);
        EXPECT_EQ(wait_on(bgapi_wait_sub_list, evt_msg(0x27, 0x0C, other), &in, &got), (uint32_t)_B_BGAPI_WAIT);
        EXPECT_EQ(wait_on(bgapi_wait_sub_list, evt_msg(0x27, 0x0C, second), &in, &got), (uint32_t)_B_BGAPI_WAIT);
        // The list is closed by a status event of its own, which is matched by handle like the
        // others. The same event with a result other than 0 leads to a retry.
        EXPECT_EQ(wait_on(bgapi_wait_sub_list, evt_msg(0x27, 0x0D, status(0, 9)), &in, &got), (uint32_t)_B_BGAPI_WAIT);
        EXPECT_EQ(wait_on(bgapi_wait_sub_list, evt_msg(0x27, 0x0D, status(0, 7)), &in, &got), (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(wait_on(bgapi_wait_sub_list, evt_msg(0x27, 0x0D, status(2, 7)), &in, &got), (uint32_t)_B_BGAPI_RETRY);
    });
    EXPECT_EQ(got.count, 3);
    EXPECT_EQ(got.addrs[0], 0xC000);
    EXPECT_EQ(got.addrs[1], 0xC002);
    EXPECT_EQ(got.addrs[2], 0xC004);
    EXPECT_EQ(got.half, 0);
    EXPECT_TRUE(mesh_dt_heard_check(0x0010));
}

// Page 0 of a one-element light: SIG 0x0000, 0x0002, 0x1000 and the vendor model 0x07D0/0x0004.
std::vector<uint8_t> light_page()
{
    // 24 bytes, low byte first: ten of general data, then one element with its location, the
    // counts 3 and 1, three SIG model ids of two bytes and one vendor model of four.
    return {0xD0, 0x07, 0x01, 0x00, 0x02, 0x00, 0x08, 0x00, 0x03, 0x00, // company, product, version, RPL, features
            0x00, 0x00, 3,    1,    0x00, 0x00, 0x02, 0x00, 0x00, 0x10, 0xD0, 0x07, 0x04, 0x00};
}

std::vector<uint8_t> dcd_piece(uint32_t handle, uint8_t page, const std::vector<uint8_t> &d, size_t from, size_t n)
{
    // Cuts n bytes from offset from out of a page and wraps them as one event with handle, page
    // number and length. The range must lie within d.
    std::vector<uint8_t> p = le({handle}, 4);
    p.push_back(page);
    p.push_back((uint8_t)n);
    p.insert(p.end(), d.begin() + from, d.begin() + from + n);
    return p;
}

TEST_F(NcpEvents, CompositionInTwoEventsIsOnePageAndOtherPagesAreIgnored)
{
    static mesh_node_rec node;
    node = mesh_node_rec{};
    // A wrong count from before, which the parsed page must replace with 1. The UUID set below
    // must survive, because the page does not contain it.
    node.elem_count = 5;
    node.uuid_len = 16;
    node.uuid[0] = 0x42;
    auto page = light_page();
    arg_.in = &node;
    wait_ = bgapi_wait_dcd;
    step_.state = _B_BGAPI_WAIT;
    step_.req_handle = 7;
    step_.timer_id = MESH_GW_TIMER_NONE;
    step_.arg = &arg_;
    step_.wait = bgapi_wait_dcd;
    std::string out = out_of([&] {
        // The page is split after 13 bytes, in the middle of the element's head, so neither part
        // can be read alone. A piece of page 1 comes between the two and must not get into the
        // buffer.
        auto e1 = evt_msg(0x27, 0x19, dcd_piece(7, 0, page, 0, 13));
        auto e_other = evt_msg(0x27, 0x19, dcd_piece(7, 1, page, 0, 4));
        auto e2 = evt_msg(0x27, 0x19, dcd_piece(7, 0, page, 13, page.size() - 13));
        auto end = evt_msg(0x27, 0x1A, status(0, 7));
        for (const bglib_msg *e : {&e1, &e_other, &e2}) {
            EXPECT_EQ(run(e, -1), 0);
        }
        // The gathered bytes are kept in a buffer that belongs to the step. It appears with the
        // first piece and is gone once the page has been read, so a caller has nothing to free.
        EXPECT_NE(step_.scratch, nullptr);
        EXPECT_EQ(run(&end, -1), 0);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(step_.scratch, nullptr);
    });
    EXPECT_NE(out.find("any page other than 0 is not supported\r\n"), std::string::npos);
    EXPECT_NE(out.find("get DCD done successfully\r\n"), std::string::npos);
    EXPECT_EQ(node.company_id, 0x07D0);
    EXPECT_EQ(node.product_id, 0x0001);
    EXPECT_EQ(node.version_id, 0x0002);
    ASSERT_EQ(node.elem_count, 1);
    EXPECT_EQ(node.elem[0].sig_count, 3);
    EXPECT_EQ(node.elem[0].sig_ids[2], 0x1000);
    ASSERT_EQ(node.elem[0].vnd_count, 1);
    EXPECT_EQ(node.elem[0].vnd[0].company_id, 0x07D0);
    EXPECT_EQ(node.elem[0].vnd[0].model_id, 0x0004);
    EXPECT_EQ(node.uuid[0], 0x42); // the UUID is kept
}

TEST_F(NcpEvents, ACompositionPageTooLongOrAnErrorRetriesAndFreesTheBuffer)
{
    static mesh_node_rec node;
    node = mesh_node_rec{};
    arg_.in = &node;
    wait_ = bgapi_wait_dcd;
    send_ = bgapi_send_dcd_get;
    delay_ = 500;
    timeout_ = 5000;
    static bgapi_node_in req{0, 0x0010};
    arg_.in = &node;
    g_sncp.answer = [](const StepNcp::Cmd &) { return std::vector<uint8_t>{0, 0, 7, 0, 0, 0}; };
    std::vector<uint8_t> big(200, 0x11);
    std::string out = out_of([&] {
        // A page that grows past 255 bytes is dropped; its end retries the step.
        step_ = bgapi_step{};
        step_.state = _B_BGAPI_WAIT;
        step_.req_handle = 7;
        step_.timer_id = MESH_GW_TIMER_NONE;
        step_.arg = &arg_;
        step_.wait = bgapi_wait_dcd;
        auto e = evt_msg(0x27, 0x19, dcd_piece(7, 0, big, 0, 200));
        run(&e, -1);
        // Twice 200 bytes would be 400, more than the 255 a page may have. The end event then
        // reports success, but with the page dropped the step retries. The buffer is released in
        // the pass after that.
        run(&e, -1);
        auto end = evt_msg(0x27, 0x1A, status(0, 7));
        run(&end, -1);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_RETRY);
        run(nullptr, -1);
        EXPECT_EQ(step_.scratch, nullptr);
        // An error end retries too; a time-out after gathered data frees the buffer (the leak
        // checker would see it otherwise).
        step_ = bgapi_step{};
        // The step starts in its waiting state so that run does not initialise it and send a
        // request first.
        step_.state = _B_BGAPI_WAIT;
        step_.req_handle = 7;
        step_.timer_id = MESH_GW_TIMER_NONE;
        step_.arg = &arg_;
        step_.wait = bgapi_wait_dcd;
        run(&e, -1);
        auto err = evt_msg(0x27, 0x1A, status(0x0E02, 7));
        run(&err, -1);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_RETRY);
        run(nullptr, -1);
        EXPECT_EQ(step_.scratch, nullptr);
    });
    (void)req;
    EXPECT_NE(out.find("DCD page longer than 255 bytes, dropped\r\n"), std::string::npos);
    EXPECT_NE(out.find("get DCD error\r\n"), std::string::npos);
}

std::vector<uint8_t> vendor_piece(uint16_t elem, uint16_t src, uint8_t op, uint8_t final, const std::vector<uint8_t> &d)
{
    // Lays out a received vendor message: element index, vendor, model, source and destination in
    // two bytes each, then seven single bytes that end with opcode, last-piece mark and data
    // length.
    std::vector<uint8_t> p = le({elem, 0x07D0, 0x0004, src, 0x0001}, 2);
    p.push_back(0); // virtual address index
    p.push_back(0);
    p.push_back(0); // application key index
    p.push_back(0); // non-relayed
    p.push_back(op);
    p.push_back(final);
    p.push_back((uint8_t)d.size());
    p.insert(p.end(), d.begin(), d.end());
    return p;
}

TEST_F(NcpEvents, VendorMessageInThreePiecesIsOneResponse)
{
    std::vector<uint8_t> a(16, 0xA1), b(16, 0xB2), c(5, 0xC3);
    void *rec = nullptr;
    // Pieces from the node's second element (0x0012 of node 0x0010) and, between them, a piece
    // of another source, which is a message of its own.
    EXPECT_EQ(mesh_evt_to_hub_rsp(nullptr, &rec), 105u);
    auto e1 = evt_msg(0x19, 0x00, vendor_piece(2, 0x0012, 0xC5, 0, a));
    auto e2 = evt_msg(0x19, 0x00, vendor_piece(2, 0x0012, 0xC5, 0, b));
    auto x = evt_msg(0x19, 0x00, vendor_piece(0, 0x0020, 0xC5, 0, c));
    auto e3 = evt_msg(0x19, 0x00, vendor_piece(2, 0x0012, 0xC5, 1, c));
    // 105 is the answer for an event from which no record is built, as for the null event above.
    // The first piece is stored, and the sender already counts as heard.
    EXPECT_EQ(mesh_evt_to_hub_rsp(&e1, &rec), 105u);
    EXPECT_TRUE(mesh_dt_heard_check(0x0010)); // heard already while incomplete
    EXPECT_EQ(mesh_evt_to_hub_rsp(&x, &rec), 105u);
    EXPECT_EQ(mesh_evt_to_hub_rsp(&e2, &rec), 105u);
    // Two messages are open at the same time, one for each source. The last piece with its mark
    // completes the first as 16 + 16 + 5 = 37 bytes and leaves the other open.
    EXPECT_EQ(mesh_evt_reassembly_count(), 2u);
    ASSERT_EQ(mesh_evt_to_hub_rsp(&e3, &rec), 97u);
    mesh_vendor_msg *m = (mesh_vendor_msg *)rec;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->len, 37);
    EXPECT_EQ(m->payload[0], 0xA1);
    EXPECT_EQ(m->payload[16], 0xB2);
    EXPECT_EQ(m->payload[36], 0xC3);
    EXPECT_EQ(m->addr, 0x0012);
    EXPECT_EQ(m->index, 2);
    EXPECT_EQ(m->vendor_id, 0x07D0);
    EXPECT_EQ(m->model_id, 0x0004);
    EXPECT_EQ(m->opcode, 0xC5);
    // The record belongs to the caller once the function returns it. Its type follows from the
    // returned number: 97 is a vendor message.
    mesh_gw_free(m);
    EXPECT_EQ(mesh_evt_reassembly_count(), 1u);
}

TEST_F(NcpEvents, VendorReassemblyLimits)
{
    void *rec = nullptr;
    std::vector<uint8_t> piece(200, 0x5E);
    auto part = evt_msg(0x19, 0x00, vendor_piece(0, 0x0030, 0x01, 0, piece));
    auto last = evt_msg(0x19, 0x00, vendor_piece(0, 0x0030, 0x01, 1, std::vector<uint8_t>(4, 1)));
    // 400 bytes do not fit the record's 378: the message is dropped whole with one line.
    std::string out = out_of([&] {
        EXPECT_EQ(mesh_evt_to_hub_rsp(&part, &rec), 105u);
        EXPECT_EQ(mesh_evt_to_hub_rsp(&part, &rec), 105u);
        // The second piece already goes past the limit. The entry stays until the last piece
        // arrives, so the pieces in between are swallowed silently and the message is reported
        // once instead of once per piece.
        EXPECT_EQ(mesh_evt_to_hub_rsp(&part, &rec), 105u);
        EXPECT_EQ(mesh_evt_to_hub_rsp(&last, &rec), 105u);
    });
    // A dropped message does not touch the caller's pointer, so it may be read just when the
    // return value names a record.
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(mesh_evt_reassembly_count(), 0u);
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("longer than 378 bytes, dropped", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 1u);
    // Exactly 378 fit.
    std::vector<uint8_t> rest(178, 0x5F);
    // 200 + 178 = 378 bytes, the largest message that fits.
    auto fit = evt_msg(0x19, 0x00, vendor_piece(0, 0x0030, 0x01, 1, rest));
    EXPECT_EQ(mesh_evt_to_hub_rsp(&part, &rec), 105u);
    ASSERT_EQ(mesh_evt_to_hub_rsp(&fit, &rec), 97u);
    EXPECT_EQ(((mesh_vendor_msg *)rec)->len, 378);
    mesh_gw_free(rec);
    // An entry whose final piece does not come within 10 s is given up; the late final piece is
    // then a message of its own.
    out = out_of([&] {
        EXPECT_EQ(mesh_evt_to_hub_rsp(&part, &rec), 105u);
        // At 9999 ms the unfinished message from 0x0030 is still kept next to the one from 0x0040.
        // At 10000 ms it is dropped while another piece is being handled, and the one from 0x0040,
        // which is just 1 ms old, stays.
        g_now += 9999;
        auto other = evt_msg(0x19, 0x00, vendor_piece(0, 0x0040, 0x01, 0, piece));
        EXPECT_EQ(mesh_evt_to_hub_rsp(&other, &rec), 105u);
        EXPECT_EQ(mesh_evt_reassembly_count(), 2u);
        g_now += 1;
        EXPECT_EQ(mesh_evt_to_hub_rsp(&other, &rec), 105u);
        EXPECT_EQ(mesh_evt_reassembly_count(), 1u);
    });
    EXPECT_NE(out.find("vendor message from 0x0030 op 0x01 incomplete, dropped\r\n"), std::string::npos);
    // The first 200 bytes are forgotten, so the late last piece with its 4 bytes makes a message
    // by itself.
    ASSERT_EQ(mesh_evt_to_hub_rsp(&last, &rec), 97u);
    EXPECT_EQ(((mesh_vendor_msg *)rec)->len, 4);
    mesh_gw_free(rec);
}

TEST_F(NcpEvents, UnsolicitedEventsBecomeHubRecords)
{
    void *rec = nullptr;
    // Generic client server status: 74.
    std::vector<uint8_t> st = le({0x1000, 0, 0x0001, 0x0050}, 2);
    auto rem = le({1500}, 4);
    st.insert(st.end(), rem.begin(), rem.end());
    st.insert(st.end(), {1, 0, 0x00, 2, 1, 0});
    auto e = evt_msg(0x1E, 0x00, st);
    ASSERT_EQ(mesh_evt_to_hub_rsp(&e, &rec), 74u);
    auto *s = (mesh_generic_status_rec *)rec;
    EXPECT_EQ(s->remaining, 1500u);
    EXPECT_EQ(s->model_id, 0x1000);
    EXPECT_EQ(s->flags, 1);
    EXPECT_EQ(s->server, 0x0050);
    EXPECT_EQ(s->len, 2);
    EXPECT_EQ(s->params[0], 1);
    EXPECT_TRUE(mesh_dt_heard_check(0x0050));
    mesh_gw_free(rec);
    // Generic server client request: 61, parameters cut to the record's 16.
    std::vector<uint8_t> rq = le({0x1001, 1, 0x0060, 0x0001, 0}, 2);
    auto tr = le({100}, 4);
    rq.insert(rq.end(), tr.begin(), tr.end());
    rq.insert(rq.end(), {0, 0, 3, 0, 0x82, 20});
    rq.insert(rq.end(), 20, 0x33);
    e = evt_msg(0x1F, 0x00, rq);
    ASSERT_EQ(mesh_evt_to_hub_rsp(&e, &rec), 61u);
    auto *r = (mesh_generic_request_rec *)rec;
    EXPECT_EQ(r->transition, 100u);
    EXPECT_EQ(r->flags, 3);
    EXPECT_EQ(r->client, 0x0060);
    EXPECT_EQ(r->type, 0x82);
    EXPECT_EQ(r->len, 16);
    EXPECT_TRUE(mesh_dt_heard_check(0x0060));
    mesh_gw_free(rec);
    // Unprovisioned beacons: only a 16-byte UUID.
    for (uint8_t ulen : {16, 15}) {
        std::vector<uint8_t> b = {0x05, 0x00, 1, 2, 3, 4, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 1, ulen};
        b.insert(b.end(), ulen, 0x77);
        e = evt_msg(0x15, 0x03, b);
        uint32_t id = mesh_evt_to_hub_rsp(&e, &rec);
        EXPECT_EQ(id, ulen == 16 ? 51u : 105u);
        if (id == 51) {
            auto *bc = (mesh_unprov_beacon_rec *)rec;
            EXPECT_EQ(bc->uri_hash, 0x04030201u);
            EXPECT_EQ(bc->oob_caps, 5);
            EXPECT_EQ(bc->addr_type, 1);
            EXPECT_EQ(bc->bd_addr[5], 0xA6);
            EXPECT_EQ(bc->uuid_len, 16);
        }
    }
    // Key refresh progress: the phase update has no UUID, the node update its UUID.
    std::string out = out_of([&] {
        e = evt_msg(0x15, 0x14, {1, 0, 2});
        ASSERT_EQ(mesh_evt_to_hub_rsp(&e, &rec), 63u);
        EXPECT_EQ(((mesh_key_refresh_rec *)rec)->phase, 2);
        EXPECT_EQ(((mesh_key_refresh_rec *)rec)->uuid_len, 0);
        // This UUID is 18 bytes long and the record takes 16 of them. The phase update above
        // belongs to no single node and so has a UUID length of 0.
        std::vector<uint8_t> nu = {1, 0, 3, 18};
        nu.insert(nu.end(), 18, 0x9A);
        e = evt_msg(0x15, 0x15, nu);
        ASSERT_EQ(mesh_evt_to_hub_rsp(&e, &rec), 62u);
        EXPECT_EQ(((mesh_key_refresh_rec *)rec)->uuid_len, 16);
    });
    EXPECT_NE(out.find("phase update result: \r\n  netkey: 1\r\n  phase: 2\r\n"), std::string::npos);
    // Anything else, or a short event, needs no response.
    e = evt_msg(0x27, 0x0A, status(0, 1));
    EXPECT_EQ(mesh_evt_to_hub_rsp(&e, &rec), 105u);
    e = evt_msg(0x1E, 0x00, {0, 0x10});
    EXPECT_EQ(mesh_evt_to_hub_rsp(&e, &rec), 105u);
}

TEST_F(NcpEvents, ProvisioningWaits)
{
    bgapi_prov_rec p{};
    p.uuid_len = 16;
    for (int i = 0; i < 16; i++)
        p.uuid[i] = (uint8_t)(0x10 + i);
    p.bearer = 1;
    p.conn = 4;
    // The device is given a secret of 16 bytes with one repeated value. It has to reach the NCP
    // when asked for, and the last checks make sure that the value is nowhere in the log.
    p.oob_len = 16;
    memset(p.oob, 0xE9, sizeof p.oob);
    const uint8_t bd[6] = {1, 2, 3, 4, 5, 6};
    memcpy(p.bd_addr, bd, 6);
    std::vector<uint8_t> uuid(p.uuid, p.uuid + 16), other(uuid);
    other[15] ^= 1;
    auto arr = [](const std::vector<uint8_t> &u) {
        std::vector<uint8_t> a = {(uint8_t)u.size()};
        a.insert(a.end(), u.begin(), u.end());
        return a;
    };
    std::string out = out_of([&] {
        // The GATT link to the device: its address, then the connection handle.
        std::vector<uint8_t> op = {1, 2, 3, 4, 5, 7, 0, 1, 9};
        EXPECT_EQ(wait_on(bgapi_wait_gap_opened, evt_msg(0x08, 0x00, op), &p, nullptr), (uint32_t)_B_BGAPI_WAIT);
        op[5] = 6;
        EXPECT_EQ(wait_on(bgapi_wait_gap_opened, evt_msg(0x08, 0x00, op), &p, nullptr), (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(p.conn, 9);
        // The OOB request of the device is answered with its static value.
        std::vector<uint8_t> oob = {0, 0, 0};
        auto a = arr(uuid);
        oob.insert(oob.end(), a.begin(), a.end());
        // The request for the secret is answered from within the wait handler, with a length byte
        // and the 16 bytes. The step goes on waiting, as provisioning is not finished yet.
        EXPECT_EQ(wait_on(bgapi_wait_provisioned, evt_msg(0x15, 0x07, oob), &p, nullptr), (uint32_t)_B_BGAPI_WAIT);
        ASSERT_EQ(g_sncp.trace_ids(), "15/09 ");
        EXPECT_EQ(g_sncp.cmds[0].payload.size(), 17u);
        EXPECT_EQ(g_sncp.cmds[0].payload[16], 0xE9);
        // Another device's provisioning does not end the wait; this device's does and closes
        // the GATT link.
        std::vector<uint8_t> done = {0x34, 0x12};
        // The UUID of another device differs from this one in a single bit of the last byte. Its
        // success must not end the wait.
        auto o = arr(other);
        done.insert(done.end(), o.begin(), o.end());
        EXPECT_EQ(wait_on(bgapi_wait_provisioned, evt_msg(0x15, 0x02, done), &p, nullptr), (uint32_t)_B_BGAPI_WAIT);
        // The two address bytes at the front are kept and the other UUID is replaced by the right
        // one.
        done.resize(2);
        done.insert(done.end(), a.begin(), a.end());
        EXPECT_EQ(wait_on(bgapi_wait_provisioned, evt_msg(0x15, 0x02, done), &p, nullptr), (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(p.addr, 0x1234);
        EXPECT_EQ(g_sncp.trace_ids(), "15/09 08/04 ");
        // The closed connection is 9, the one taken over from the open event and not the 4 the
        // record started with.
        EXPECT_EQ(g_sncp.cmds[1].payload, std::vector<uint8_t>{9});
        EXPECT_EQ(wait_on(bgapi_wait_provisioned, evt_msg(0x15, 0x01, {2}), &p, nullptr), (uint32_t)_B_BGAPI_RETRY);
        // A beacon while scanning fills the record.
        bgapi_prov_rec q{};
        std::vector<uint8_t> b = {0x08, 0x00, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 1};
        b.insert(b.end(), a.begin(), a.end());
        EXPECT_EQ(wait_on(bgapi_wait_unprov_beacon, evt_msg(0x15, 0x03, b), &q, nullptr), (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(q.oob_caps, 8);
        EXPECT_EQ(q.addr_type, 1);
        EXPECT_EQ(q.uuid_len, 16);
        EXPECT_EQ(q.uuid[15], 0x1F);
    });
    EXPECT_NE(out.find("Node successfully provisioned. Address: 1234\r\n"), std::string::npos);
    EXPECT_NE(out.find("provisioning done - uuid 0x101112131415161718191A1B1C1D1E1F\r\n"), std::string::npos);
    EXPECT_NE(out.find("Provisioning failed. Reason: 2, will retry\r\n"), std::string::npos);
    EXPECT_EQ(out.find("E9"), std::string::npos);
    EXPECT_EQ(out.find("e9"), std::string::npos);
}

TEST_F(NcpEvents, ProvisionerInitialisedCreatesTheNetworkOnlyWhenThereIsNone)
{
    // The IV index to start with, the address 0x2001 and a state of 0. When there is no network
    // yet, address and IV index go to the NCP; when there is one, they are overwritten with what
    // the NCP reports.
    mesh_ncp_net_state st{0x00000010, 0x2001, 0};
    mesh_ncp_key_rec *k = mesh_ncp_key_rec_get(0);
    ASSERT_NE(k, nullptr);
    // 0xFFFF means the key has no place in the NCP yet. After the network is created, the index
    // from the answer is stored here.
    k->slot = 0xFFFF;
    k->len = 16;
    memset(k->key, 0xB8, 16);
    // The key records end before index 4, and a request past them gives null.
    EXPECT_EQ(mesh_ncp_key_rec_get(4), nullptr);
    g_sncp.answer = [](const StepNcp::Cmd &c) {
        if (c.cls == 0x15 && c.id == 0x03)
            return std::vector<uint8_t>{0, 0, 2};
        if (c.cls == 0x14 && c.id == 0x12)
            return std::vector<uint8_t>{0, 0, 0x01, 0x20};
        if (c.cls == 0x14 && c.id == 0x0D)
            return std::vector<uint8_t>{0, 0, 0x11, 0, 0, 0, 0};
        // The read of the sequence number is answered with an error. That must not stop the
        // start-up, as the commands after it in the trace show.
        if (c.cls == 0x22)
            return std::vector<uint8_t>{0x02, 0x0C}; // no sequence number yet
        return std::vector<uint8_t>{0, 0};
    };
    std::string out = out_of([&] {
        // An event of another kind leaves the step waiting, and nothing is sent for it.
        EXPECT_EQ(wait_on(bgapi_wait_prov_initialized, evt_msg(0x15, 0x01, {0}), &st, nullptr), (uint32_t)_B_BGAPI_WAIT);
        EXPECT_EQ(wait_on(bgapi_wait_prov_initialized, evt_msg(0x15, 0x00, {0, 0, 0, 0, 0, 0, 0}), &st, nullptr),
                  (uint32_t)_B_BGAPI_END);
    });
    // First the three commands that are needed in either case, then address with IV index,
    // creation of the network, and the address and IV index read back. With a network already
    // there, the second part below stops after the first three.
    EXPECT_EQ(g_sncp.trace_ids(), "1E/04 1F/04 22/1E 15/37 15/03 14/12 14/0D ");
    EXPECT_EQ(g_sncp.cmds[3].payload, (std::vector<uint8_t>{0x01, 0x20, 0x10, 0, 0, 0}));
    EXPECT_EQ(g_sncp.cmds[4].payload.size(), 17u);
    EXPECT_EQ(k->slot, 2);
    EXPECT_EQ(st.addr, 0x2001);
    EXPECT_EQ(st.iv_index, 0x11u);
    EXPECT_NE(out.find("Nwk Id: 2\r\n"), std::string::npos);
    EXPECT_EQ(out.find("get seq error"), std::string::npos); // 0x0C02 prints at the debug level only
    EXPECT_EQ(out.find("b8"), std::string::npos);
    EXPECT_EQ(out.find("B8"), std::string::npos);

    // A network already there: its address and IV index are taken, nothing is created.
    g_sncp.cmds.clear();
    out = out_of([&] {
        // The first byte counts the existing networks. With 1 there, the bytes after it, address
        // 0x3005 and IV index 0x22, are taken as they are.
        EXPECT_EQ(wait_on(bgapi_wait_prov_initialized, evt_msg(0x15, 0x00, {1, 0x05, 0x30, 0x22, 0, 0, 0}), &st, nullptr),
                  (uint32_t)_B_BGAPI_END);
    });
    EXPECT_EQ(g_sncp.trace_ids(), "1E/04 1F/04 22/1E ");
    EXPECT_EQ(st.addr, 0x3005);
    EXPECT_EQ(st.iv_index, 0x22u);
    EXPECT_NE(out.find("Network keys already created, skipping.\r\n"), std::string::npos);
}

TEST_F(NcpEvents, BootUpgradeKeyRefreshAndTimerWaits)
{
    mesh_ncp_power_up_info info{};
    std::vector<uint8_t> boot = le({3, 2, 1, 0x1234}, 2);
    auto bl = le({0x01020304}, 4);
    boot.insert(boot.end(), bl.begin(), bl.end());
    boot.insert(boot.end(), {0x07, 0x00});
    auto hash = le({0xCAFEBABE}, 4);
    boot.insert(boot.end(), hash.begin(), hash.end());
    uint16_t dfu = 0xFFFF;
    // The result given to each command, changed during the test. The answer function holds it by
    // reference, so the new value works at once.
    int set_addr_result = 0;
    g_sncp.answer = [&](const StepNcp::Cmd &) {
        return std::vector<uint8_t>{(uint8_t)set_addr_result, (uint8_t)(set_addr_result >> 8)};
    };
    bgapi_step s{};
    out_of([&] {
        EXPECT_EQ(wait_on(bgapi_wait_system_boot, evt_msg(0x01, 0x00, boot), nullptr, &info), (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(info.major, 3);
        EXPECT_EQ(info.build, 0x1234);
        EXPECT_EQ(info.bootloader, 0x01020304u);
        EXPECT_EQ(info.hw, 7);
        EXPECT_EQ(info.hash, 0xCAFEBABEu);
        // DFU boot: result 0, then the flash address 0.
        EXPECT_EQ(wait_on(bgapi_wait_dfu_boot, evt_msg(0x01, 0x00, boot), nullptr, &dfu), (uint32_t)_B_BGAPI_WAIT);
        EXPECT_TRUE(g_sncp.cmds.empty());
        EXPECT_EQ(wait_on(bgapi_wait_dfu_boot, evt_msg(0x00, 0x00, {2, 0, 0, 0}), nullptr, &dfu), (uint32_t)_B_BGAPI_END);
        EXPECT_EQ(dfu, 0);
        EXPECT_EQ(g_sncp.trace_ids(), "00/01 ");
        EXPECT_EQ(g_sncp.cmds[0].payload, (std::vector<uint8_t>{0, 0, 0, 0}));
        // A boot failure carries its reason; a failed address makes the failure final.
        set_addr_result = 0x0181;
        arg_ = {nullptr, &dfu};
        s.state = _B_BGAPI_WAIT;
        s.arg = &arg_;
        auto fail = evt_msg(0x00, 0x01, {0x05, 0x0C});
        s.evt = &fail;
        bgapi_wait_dfu_boot(&s);
        EXPECT_EQ(dfu, 0x0C05);
        EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_RETRY);
        // The step returns 1 without another attempt. The failed key refresh further down ends in
        // the same way, although the handler leaves the retry state in both cases.
        EXPECT_EQ(bgapi_step_run(&s), 1);
        // Key refresh: success ends, a failure is final.
        s = bgapi_step{};
        s.state = _B_BGAPI_WAIT;
        auto kr = evt_msg(0x15, 0x16, {0, 0, 0, 0});
        s.evt = &kr;
        bgapi_wait_key_refresh(&s);
        EXPECT_EQ(s.state, (uint32_t)_B_BGAPI_END);
        kr = evt_msg(0x15, 0x16, {0, 0, 0x01, 0x05});
        s.state = _B_BGAPI_WAIT;
        bgapi_wait_key_refresh(&s);
        EXPECT_EQ(bgapi_step_run(&s), 1);
    });
    // The timer wait simply outlasts its time-out.
    send_ = bgapi_send_ps_erase_all;
    wait_ = bgapi_wait_timer;
    delay_ = 20;
    timeout_ = 3000;
    set_addr_result = 0;
    out_of([&] {
        run(nullptr, -1);
        pump(20);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_WAIT);
        pump(2999);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_WAIT);
        // For this handler the time-out is the normal way on: the step goes to its end state and
        // not to a retry. It serves as a plain pause of 3000 ms after the command.
        pump(1);
        EXPECT_EQ(step_.state, (uint32_t)_B_BGAPI_END);
    });
}

} // namespace

namespace {

// The core's print-level request without a running hub.
TEST(MeshAdapterEntries, PrintLevelRequest)
{
    // Levels 0 to 2 are valid but refused with 9, as the gateway is not up. From 3 on the answer
    // is 10, so the range is checked before the readiness.
    const struct {
        uint8_t type;
        int want;
    } rows[] = {{0, 9}, {1, 9}, {2, 9}, {3, 10}, {255, 10}};
    for (const auto &r : rows) {
        EXPECT_EQ(r.want, mesh_gw_api_set_print_level(r.type)) << (int)r.type;
    }
}

} // namespace

// ---- command objects and the hub's lists ----
namespace {

// Works on the registry of command objects, which is global: a fixed list of static objects and a
// list of dynamic ones. It is emptied before and after each test, so no pointer to an object of an
// earlier test is left in it.
class CmdObjects : public ::testing::Test {
protected:
    void SetUp() override { cmdObj_registry_reset(); }
    void TearDown() override { cmdObj_registry_reset(); }
    static IndCmdObj *dynamic_ind(uint16_t dest, uint32_t handle, uint8_t cmdId)
    {
        // Dynamic objects come from mesh_gw_malloc because the registry frees them when they are
        // removed. An object on the stack or a static one must not be put into that list.
        auto *o = (IndCmdObj *)mesh_gw_malloc(sizeof(IndCmdObj));
        indCmdObj_dCtor(dest, handle, o, 0, cmdId, 54, CMDOBJ_NO_CMD, CMDOBJ_EVT_STATUS, nullptr, nullptr);
        return o;
    }
};

int g_finished;
void count_finish(void *, void *) { g_finished++; }

TEST_F(CmdObjects, StaticObjectsTheirStateAndFinish)
{
    static IndCmdObj ind;
    static ComCmdObj com;
    // Index 3 is the exit of the busy state in the order run and exit per state. The finish
    // function calls it, so a command's completion work belongs there.
    prb_state_fn cbs[8] = {nullptr, nullptr, nullptr, count_finish, nullptr, nullptr, nullptr, nullptr};
    indCmdObj_sCtor(&ind, 5, 0, 48, CMDOBJ_NO_CMD, CMDOBJ_EVT_STATUS, cbs, nullptr);
    comCmdObj_sCtor(&com, 0, 53, CMDOBJ_NO_CMD, CMDOBJ_EVT_STATUS, cbs, nullptr);
    // Static objects are listed in the order of their construction, whatever their ids.
    EXPECT_EQ(get_static_cmdObj_list()[0], &ind.head);
    EXPECT_EQ(get_static_cmdObj_list()[1], &com.head);
    EXPECT_EQ(ind.head.pending->cmd_id, (uint32_t)CMDOBJ_NO_CMD);
    EXPECT_EQ(ind.head.report->cmd_id, CMDOBJ_NO_CMD);
    EXPECT_EQ(ind.head.report->evt_id, CMDOBJ_EVT_STATUS);
    EXPECT_EQ(com.head.rspId, CMDOBJ_EVT_STATUS); // a compound object's response is the event
    EXPECT_EQ(ind.head.inCtrl, 0);
    EXPECT_EQ(cmdObj_find(0, 99), &ind.head); // static: the handle is not looked at
    EXPECT_EQ(cmdObj_set_user(53, 7), 0);
    EXPECT_EQ(com.head.user, 7u);
    EXPECT_EQ(cmdObj_set_user(12, 7), 1);
    // Availability follows the stage-1 state; an id without a static object is never available.
    EXPECT_EQ(mesh_gw_cmd_available(0), 1);
    EXPECT_EQ(mesh_gw_any_cmd_busy(), 0);
    // Puts the object into its busy state without running a command. Availability is read from the
    // machine's current state and there is no separate mark to keep in step.
    ind.fsm.super.cur = &ind.fsm.s1;
    EXPECT_EQ(mesh_gw_cmd_available(0), 0);
    EXPECT_EQ(mesh_gw_any_cmd_busy(), 1);
    for (uint8_t id : {12, 65}) {
        EXPECT_EQ(mesh_gw_cmd_available(id), 0);
    }
    // Finish: the finish callback, no command pending, back to idle with the flags cleared.
    ind.head.pending->cmd_id = 3;
    fsm_flag_set(&ind.fsm.flag_b);
    g_finished = 0;
    // Finishing is done through the object's own function pointer, so the caller need not know
    // which kind of object it has. The compound object below has two stages, and both must be back
    // at their first state.
    ind.head.finish(&ind.head);
    EXPECT_EQ(g_finished, 1);
    EXPECT_EQ(ind.head.pending->cmd_id, (uint32_t)CMDOBJ_NO_CMD);
    EXPECT_TRUE(ind.head.is_idle(&ind.head));
    EXPECT_EQ(ind.fsm.flag_b, 0);
    com.fsm.super.super.cur = &com.fsm.super.s1;
    com.fsm.cur2 = &com.fsm.s3;
    fsm_flag_set(&com.fsm.flag_a);
    com.head.finish(&com.head);
    EXPECT_EQ(g_finished, 2);
    EXPECT_EQ(com.fsm.cur2, &com.fsm.s2);
    EXPECT_EQ(com.fsm.flag_a, 0);
    EXPECT_TRUE(com.head.is_idle(&com.head));
    // The values put in here are there to be cleared: after the init the level is 0 and no state
    // is set.
    prbFsm base{7, &ind.fsm.s0};
    qos_base_ctx_init(&base);
    EXPECT_EQ(base.qos, 0u);
    EXPECT_EQ(base.cur, nullptr);
}

TEST_F(CmdObjects, DynamicRequestsAreLimitedPerKindAndPerDestination)
{
    // Five add_device objects run: a sixth is refused, whatever its destination.
    for (uint32_t h = 1; h <= 5; h++) {
        EXPECT_EQ(cmdObj_conflict(CMDOBJ_DEST_NONE, 11, CMDOBJ_DYNAMIC_LIMIT), 0);
        // The check for a conflict and the insertion are separate calls. The insertion does not
        // look at the limit here, so the check has to come first.
        ASSERT_EQ(insert_dynamic_cmdObj_list(&dynamic_ind(CMDOBJ_DEST_NONE, h, 11)->head), 0);
    }
    std::string out;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cmdObj_conflict(CMDOBJ_DEST_NONE, 11, CMDOBJ_DYNAMIC_LIMIT), 1);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[data_hub]: Found one obj with the same cmdId. Cnt-[5]\r\n"), std::string::npos);
    // One reset_node to 0x0010: a second to the same address is refused, another address is not.
    ASSERT_EQ(insert_dynamic_cmdObj_list(&dynamic_ind(0x0010, 6, 27)->head), 0);
    // For this id the destination decides: two resets of one node would work against each other,
    // while resets of different nodes may run side by side.
    EXPECT_EQ(cmdObj_conflict(0x0010, 27, CMDOBJ_DYNAMIC_LIMIT), 1);
    EXPECT_EQ(cmdObj_conflict(0x0011, 27, CMDOBJ_DYNAMIC_LIMIT), 0);
    EXPECT_EQ(get_dynamic_cmdObj_list()->count, 6);
    EXPECT_EQ(mesh_gw_any_cmd_busy(), 1);
    EXPECT_EQ(cmdObj_find(27, 6)->dest, 0x0010);
    // A dynamic object is found by id and handle together. Handle 5 exists, but it belongs to id
    // 11, so the search for id 27 finds nothing.
    EXPECT_EQ(cmdObj_find(27, 5), nullptr);
    EXPECT_EQ(cmdObj_find(11, 3)->agentHandle, 3u);
}

TEST_F(CmdObjects, RemovingADynamicObjectFinishesAndFreesIt)
{
    IndCmdObj *o = dynamic_ind(0x0020, 0x1234, 27);
    prb_state_fn cbs[4] = {nullptr, nullptr, nullptr, count_finish};
    indCmdObj_dCtor(0x0020, 0x1234, o, 0, 27, 80, CMDOBJ_NO_CMD, CMDOBJ_EVT_STATUS, cbs, nullptr);
    EXPECT_EQ(o->head.inCtrl, 1);
    EXPECT_EQ(o->head.self, o);
    ASSERT_EQ(insert_dynamic_cmdObj_list(&o->head), 0);
    static int param;
    o->head.pending->param = &param;
    o->head.pending->cmd_id = 27;
    g_finished = 0;
    ::testing::internal::CaptureStdout();
    // The list begins with a head node without an object, so the first object hangs at its next
    // pointer. After the call the object is freed and must not be used; what the test checks
    // afterwards are the counter, the log and the list.
    EXPECT_EQ(remove_dynamic_cmdObj(get_dynamic_cmdObj_list()->head->next), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_finished, 1); // idle while still holding its request: finished first
    EXPECT_NE(out.find("[data_hub]: Free'd cmdObj: agentHandle - [0x00001234], cmdId - [0x1b]\r\n"), std::string::npos);
    EXPECT_NE(out.find("[data_hub]: Dynamic cmdObj list has 0 objects.\r\n"), std::string::npos);
    EXPECT_EQ(get_dynamic_cmdObj_list()->count, 0);
    EXPECT_EQ(mesh_gw_any_cmd_busy(), 0);
    EXPECT_EQ(remove_dynamic_cmdObj(nullptr), 1);
}

TEST(CmdObjectsDeathTest, AThirtyFourthStaticObjectAndANullObjectEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the filled registry and the static array do not
    // reach the other tests. The array is one larger than the limit, and the constructor of the
    // last object fails its assertion. Brackets and stars are escaped because the text is a
    // regular expression.
    EXPECT_DEATH(
        {
            cmdObj_registry_reset();
            static IndCmdObj objs[CMDOBJ_STATIC_MAX + 1];
            for (auto &o : objs)
                indCmdObj_sCtor(&o, 0, 1, 2, CMDOBJ_NO_CMD, CMDOBJ_EVT_STATUS, nullptr, nullptr);
        },
        "indCmdObj_sCtor: Assertion `insert_static_cmdObj_list\\(\\(CmdObj \\*\\)cmdObj\\) == 0' failed");
    EXPECT_DEATH(IndCmdObj_is_obj_idle(nullptr), "Assertion `obj' failed");
}

TEST(HubLists, ListHashAndSet)
{
    hub_list l{};
    hub_list_node a{}, b{}, c{};
    hub_list_append(&l, &a);
    hub_list_append(&l, &b);
    hub_list_append(&l, &c);
    // A null node is ignored, so the count stays at 3.
    hub_list_append(&l, nullptr);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(hub_list_next(&l, nullptr), &a);
    // Taking out a node in the middle has to join both neighbours, which the two checks after it
    // follow in each direction. Taking out the last one moves the tail, and popping the remaining
    // one clears head and tail.
    EXPECT_EQ(hub_list_unlink(&l, &b), &b);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);
    EXPECT_EQ(hub_list_unlink(&l, &c), &c);
    EXPECT_EQ(l.tail, &a);
    EXPECT_EQ(hub_list_pop(&l), &a);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(hub_list_pop(&l), nullptr);
    EXPECT_EQ(hub_list_unlink(nullptr, &a), nullptr);

    // Bucket of key 1 in 16 buckets: 0x9E370001 >> 28.
    EXPECT_EQ(hub_hash_bucket(1, 4), 9u);
    EXPECT_EQ(hub_hash_bucket(0x12345678, 0), 0u);
    hub_list buckets[16] = {};
    hub_hash h{buckets, 4};
    hub_hash_node k1{{}, 1}, k1b{{}, 1}, k2{{}, 0x55};
    EXPECT_EQ(hub_hash_insert(&h, &k1), 0);
    // A second node with the same key is refused with 1, and the first stays in the table. The
    // removal further down returns that first node.
    EXPECT_EQ(hub_hash_insert(&h, &k1b), 1);
    EXPECT_EQ(hub_hash_insert(&h, &k2), 0);
    EXPECT_EQ(buckets[9].count, 1);
    EXPECT_EQ(hub_hash_find(&h, 0x55), &k2);
    EXPECT_EQ(hub_hash_remove(&h, 1), &k1);
    EXPECT_EQ(hub_hash_find(&h, 1), nullptr);
    EXPECT_EQ(hub_hash_remove(&h, 1), nullptr);

    uint32_t items[3];
    hub_set s{items, 3, 0};
    for (uint32_t v : {10u, 20u, 30u}) {
        EXPECT_EQ(hub_set_add(&s, v), 0);
    }
    EXPECT_EQ(hub_set_add(&s, 40), 1); // full
    // The removal closes the gap, so 20 and 30 move forward and stay in order. The value array
    // belongs to the caller, which is why the test can look into it.
    EXPECT_EQ(hub_set_remove(&s, 10), 0);
    EXPECT_EQ(hub_set_add(&s, 20), 1); // present
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(items[0], 20u);
    EXPECT_EQ(items[1], 30u);
    // The answer is 0 for a value that is present and 1 for one that is not, like the return codes
    // of the other set functions. Used directly as a condition it would read the wrong way round.
    EXPECT_EQ(hub_set_contains(&s, 30), 0);
    EXPECT_EQ(hub_set_contains(&s, 10), 1);
    EXPECT_EQ(hub_set_remove(&s, 10), 1);
}

} // namespace

// ---- the gateway API ----
namespace {

// Calls the gateway API with no hub running: the test itself takes the messages off the hub's
// queue. Static commands put their arguments into area_, which is shared, while dynamic ones bring
// an allocated block in the message.
class GatewayApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        mesh_gw_util_reset();
        cmdObj_registry_reset();
        mesh_gw_api_reset();
        mesh_gw_nodes_reset();
        ASSERT_EQ(mesh_gw_hub_obj_init(), 0);
        area_ = mesh_gw_api_params{};
        area_.device = &device_;
        mesh_gw_api_set_params_area(&area_);
    }
    void TearDown() override
    {
        // Messages still in the queue own their blocks, so they are taken out and freed before the
        // resets throw the queue away.
        for (mesh_gw_cmd_msg m; take(&m);)
            mesh_gw_free(m.dyn);
        cmdObj_registry_reset();
        mesh_gw_api_reset();
        mesh_gw_nodes_reset();
        mesh_gw_util_reset();
    }
    // Idle static objects for these command ids.
    void objects(std::initializer_list<uint8_t> ids)
    {
        // The registry keeps pointers to these objects, so they have to outlive this function.
        // They are constructed anew for each test, after SetUp has emptied the registry.
        static IndCmdObj objs[CMDOBJ_STATIC_MAX];
        size_t i = 0;
        for (uint8_t id : ids)
            indCmdObj_sCtor(&objs[i++], 0, id, 0, CMDOBJ_NO_CMD, CMDOBJ_EVT_STATUS, nullptr, nullptr);
    }
    static void drain()
    {
        for (mesh_gw_cmd_msg m; take(&m);)
            mesh_gw_free(m.dyn);
    }
    // The hub's side: a message off the queue.
    static bool take(mesh_gw_cmd_msg *m)
    {
        // Telling the API that the message was taken is part of the hub's duty. Until then a
        // static command of the same id is refused, because its arguments in the shared area might
        // still be unread.
        if (mesh_gw_mq_get(mesh_gw_hub_obj()->cmd_q, m, 0) != 1)
            return false;
        mesh_gw_api_msg_taken(m);
        return true;
    }
    mesh_gw_api_params area_;
    mesh_node_rec device_;
};

TEST_F(GatewayApi, BeforeTheGatewayIsUpOnlyTheUpgradeIsTaken)
{
    objects({0, 2, 3, 7, 16, 17, 18, 22, 23, 24, 25, 26, 28, 29, 30, 42, 48, 53, 54, 55, 56, 57, 58, 63, 64, 66});
    const uint8_t rec[32] = {0};
    mesh_gw_hb_pub_rec hb{};
    mesh_gw_hb_sub_rec hs{};
    mesh_gw_send_rec send{};
    static mesh_vendor_msg vm;
    uint32_t coex = 1;
    mesh_node_rec node{};
    const uint8_t uuid[17] = {16}, mac[6] = {1};
    const std::vector<std::function<int()>> calls = {
        [] { return mesh_gw_gateway_init(nullptr, 1); }, [] { return mesh_gw_scan_start(1); },
        [] { return mesh_gw_scan_stop(); }, [] { return mesh_gw_add_appkey(1, 0).status; },
        [&] { return mesh_gw_create_app_key(rec); }, [] { return mesh_gw_set_trans_params(1, 2, 3); },
        [&] { return mesh_gw_set_node_hb_pub(&hb); }, [&] { return mesh_gw_set_gw_hb_sub(&hs); },
        [] { return mesh_gw_get_gw_hb_report(); }, [&] { return mesh_gw_gw_send(&send).status; },
        [&] { return mesh_gw_gw_client_get(&send).status; }, [] { return mesh_gw_set_friend(1, 2); },
        [] { return mesh_gw_get_friend(2); }, [] { return mesh_gw_set_relay(1, 2, 3, 4); },
        [] { return mesh_gw_get_relay(4); }, [] { return mesh_gw_get_online_status(4); },
        [] { return mesh_gw_reset_node(4).status; }, [&] { return mesh_gw_set_device(&node); },
        [] { return mesh_gw_query_dev_meta(4); }, [] { return mesh_gw_del_dev_local_db(4); },
        [] { return mesh_gw_set_ttl(5, 4); }, [] { return mesh_gw_set_beacon(1, 4); },
        [&] { return mesh_gw_gw_send_vendor_model(&vm).status; }, [] { return mesh_gw_set_print_level(1); },
        [] { return mesh_gw_get_bt_address(); }, [] { return mesh_gw_dump_device_table(); },
        [] { return mesh_gw_dump_group_table(); }, [&] { return mesh_gw_form_group_appkey("g", 0, rec); },
        [] { return mesh_gw_join_group(4, "g", nullptr).status; }, [] { return mesh_gw_rename_group("g", "h"); },
        [] { return mesh_gw_del_dev_from_group(4, "g", nullptr).status; }, [&] { return mesh_gw_enable_vm(rec, 1, 2); },
        [&] { return mesh_gw_disable_vm(rec, 1, 2); }, [] { return mesh_gw_ctrl_on_off("g", 1); },
        [] { return mesh_gw_ctrl_lightness("g", 100); }, [] { return mesh_gw_ctrl_ctl("g", 1, 800, 0); },
        [&] { return mesh_gw_ctrl_vm("g", 1, vm.payload); }, [] { return mesh_gw_get_group("g"); },
        [] { return mesh_gw_del_group("g"); }, [] { return mesh_gw_commission_coex(1); },
        [&] { return mesh_gw_set_coex_params(&coex); }, [] { return mesh_gw_set_pub_params(0, 3, 0, 64, 0); },
        [&] { return mesh_gw_import_network(rec); }, [] { return mesh_gw_bgapi_enable(1); },
    };
    // Each call must be refused for the same reason, that the gateway is not up. The objects above
    // exist so that a command is not refused merely for having no object.
    size_t i = 0;
    for (auto &c : calls) {
        EXPECT_EQ(c(), MESH_GW_NOT_NOW) << "call " << i++;
    }
    // Even with provisioning allowed, a device cannot be added before the gateway is up. The queue
    // must be empty after all these calls.
    mesh_gw_set_prov_ready(1);
    EXPECT_EQ(mesh_gw_add_device(uuid, mac, nullptr, 0).status, MESH_GW_NOT_NOW);
    mesh_gw_cmd_msg m;
    EXPECT_FALSE(take(&m));
    // The upgrade needs no ready core; every call above used a handle.
    mesh_gw_dfu_rec dfu{"/tmp/ncp.gbl", {3, 4, 5, 6}};
    EXPECT_EQ(mesh_gw_ncp_dfu(&dfu), MESH_GW_OK);
    ASSERT_TRUE(take(&m));
    EXPECT_EQ(m.cmdId, 36);
    // Refused calls use up a handle too: the calls of the list, the device added after it and then
    // the upgrade itself make the list's size plus 2.
    EXPECT_EQ(m.agentHandle, (uint32_t)calls.size() + 2);
    EXPECT_STREQ(area_.dfu.path, "/tmp/ncp.gbl");
    // The path and the first number of the upgrade record also go into the network file's data,
    // where they can be found again after a restart.
    EXPECT_STREQ(mesh_nwk_dfu_file_path(), "/tmp/ncp.gbl");
    EXPECT_EQ(mesh_nwk_dfu_file_arg(), 3u);
    // Once up, the same calls are posted; an exclusive operation holds them back again.
    mesh_gw_set_api_ready();
    EXPECT_EQ(mesh_gw_set_ttl(5, 0x0010), MESH_GW_OK);
    ASSERT_TRUE(take(&m));
    EXPECT_EQ(m.cmdId, 32);
    EXPECT_EQ(m.dest, MESH_GW_NO_DEST);
    // A static command's message points to the shared area and not to a copy. The values are read
    // from there when the hub handles it.
    EXPECT_EQ(m.params, &area_);
    EXPECT_EQ(area_.ttl.value, 5);
    EXPECT_EQ(area_.ttl.addr, 0x0010);
    mesh_gw_set_api_exclusive(1);
    EXPECT_EQ(mesh_gw_set_ttl(5, 0x0010), MESH_GW_NOT_NOW);
    EXPECT_EQ(mesh_gw_ncp_dfu(&dfu), MESH_GW_NOT_NOW);
    EXPECT_EQ(mesh_gw_bgapi_enable(1), MESH_GW_OK); // it ends the exclusive operation itself
    EXPECT_EQ(mesh_gw_set_ttl(5, 0x0010), MESH_GW_OK);
}

TEST_F(GatewayApi, ArgumentLimitsAndAvailability)
{
    // Just these command ids get an object. The rows for the scan start and the key refresh use
    // ids that are not in the list and are refused although their arguments are fine.
    objects({0, 42, 48, 55, 57, 63});
    mesh_gw_set_api_ready();
    const std::string name30(30, 'n'), name31(31, 'n');
    std::string path256(256, 'p');
    mesh_gw_dfu_rec long_path{path256.c_str(), {0, 0, 0, 0}};
    struct {
        const char *what;
        std::function<int()> call;
        int want;
    } const rows[] = {
        {"print level 3", [] { return mesh_gw_set_print_level(3); }, MESH_GW_RANGE},
        {"ctl 799", [] { return mesh_gw_ctrl_ctl("g", 1, 799, 0); }, MESH_GW_RANGE},
        {"ctl 800", [] { return mesh_gw_ctrl_ctl("g", 1, 800, 0); }, MESH_GW_OK},
        {"ctl 20000", [] { return mesh_gw_ctrl_ctl("g", 1, 20000, 0); }, MESH_GW_OK},
        {"ctl 20001", [] { return mesh_gw_ctrl_ctl("g", 1, 20001, 0); }, MESH_GW_RANGE},
        {"30-character name", [&] { return mesh_gw_ctrl_on_off(name30.c_str(), 1); }, MESH_GW_OK},
        {"31-character name", [&] { return mesh_gw_form_group_appkey(name31.c_str(), 0, nullptr); }, MESH_GW_RANGE},
        {"31-character name, dynamic", [&] { return mesh_gw_join_group(1, name31.c_str(), nullptr).status; },
         MESH_GW_FULL},
        {"bgapi enable 2", [] { return mesh_gw_bgapi_enable(2); }, MESH_GW_RANGE},
        {"coex 2", [] { return mesh_gw_commission_coex(2); }, MESH_GW_RANGE},
        {"upgrade path of 256", [&] { return mesh_gw_ncp_dfu(&long_path); }, MESH_GW_RANGE},
        {"gateway init without a record", [] { return mesh_gw_gateway_init(nullptr, 0); }, MESH_GW_RANGE},
        {"key refresh: no object for 12", [] { return mesh_gw_key_refresh_start((const uint8_t *)"01234567890123456789"); },
         MESH_GW_NOT_NOW},
        {"scan start: no object for 2", [] { return mesh_gw_scan_start(1); }, MESH_GW_NOT_NOW},
    };
    // The queue is emptied after each row. Without that, a repeated command would be refused
    // because the one before it is still waiting, and the expected values would depend on the
    // order of the rows.
    for (const auto &r : rows) {
        EXPECT_EQ(r.call(), r.want) << r.what;
        drain();
    }
    EXPECT_EQ(mesh_gw_set_print_level(1), MESH_GW_OK);
    // The level is translated into a mask for the log: 0, 1 and 2 become 1, 7 and 255.
    EXPECT_EQ(area_.print_level, 7);
    drain();
    EXPECT_EQ(mesh_gw_set_print_level(2), MESH_GW_OK);
    EXPECT_EQ(area_.print_level, 255);
    drain();
    EXPECT_EQ(mesh_gw_api_set_print_level(0), MESH_GW_OK); // the core's own request, under its old name
    EXPECT_EQ(area_.print_level, 1);
    // The gateway start: defaults, or the record with 0xFFFF meaning the default address; refused
    // while any command object is busy.
    EXPECT_EQ(mesh_gw_gateway_init(nullptr, 1), MESH_GW_OK);
    EXPECT_EQ(area_.gateway_init.addr, MESH_GW_DEFAULT_ADDR);
    EXPECT_EQ(area_.gateway_init.key_len, 0);
    drain();
    mesh_gw_init_rec init{7, 0xFFFF, 16, {0}};
    EXPECT_EQ(mesh_gw_gateway_init(&init, 0), MESH_GW_OK);
    drain();
    // The address 0xFFFF in the record asks for the default one, while the other fields are taken
    // as given.
    EXPECT_EQ(area_.gateway_init.addr, MESH_GW_DEFAULT_ADDR);
    EXPECT_EQ(area_.gateway_init.first, 7u);
    auto *busy = (IndCmdObj *)mesh_gw_malloc(sizeof(IndCmdObj));
    indCmdObj_dCtor(0x10, 1, busy, 0, 27, 80, CMDOBJ_NO_CMD, CMDOBJ_EVT_STATUS, nullptr, nullptr);
    // A dynamic object in the list is enough to count as busy, so the gateway start is refused. A
    // start would reset the very thing this command is working with.
    ASSERT_EQ(insert_dynamic_cmdObj_list(&busy->head), 0);
    EXPECT_EQ(mesh_gw_gateway_init(nullptr, 1), MESH_GW_NOT_NOW);
}

TEST_F(GatewayApi, DynamicCommandsCarryTheirBlocks)
{
    mesh_gw_set_api_ready();
    const uint8_t uuid[17] = {16, 0xA0, 0xA1}, mac[6] = {1, 2, 3, 4, 5, 6};
    // No device is added before a scan was stopped.
    EXPECT_EQ(mesh_gw_add_device(uuid, mac, nullptr, 0).status, MESH_GW_FULL);
    mesh_gw_set_prov_ready(1);
    EXPECT_EQ(mesh_gw_add_device(uuid, nullptr, nullptr, 0).agentHandle, -1);
    EXPECT_EQ(mesh_gw_add_device(uuid, mac, "0g", 0).status, MESH_GW_FULL);             // not hex
    EXPECT_EQ(mesh_gw_add_device(uuid, mac, std::string(34, 'a').c_str(), 0).status, MESH_GW_FULL); // too long
    // Five hex digits give two whole bytes, A1 and B2, and the last digit is dropped. The 34
    // digits refused before would be 17 bytes, one more than the 16 of the field.
    mesh_gw_dyn_rt rt = mesh_gw_add_device(uuid, mac, "A1b2C", 1); // odd: half, rounded down
    ASSERT_EQ(rt.status, MESH_GW_OK);
    mesh_gw_cmd_msg m;
    ASSERT_TRUE(take(&m));
    EXPECT_EQ(m.cmdId, 11);
    EXPECT_EQ((int32_t)m.agentHandle, rt.agentHandle);
    // A dynamic command uses the block in dyn and leaves params empty, the opposite of a static
    // one. Whoever takes the message must free the block.
    EXPECT_EQ(m.params, nullptr);
    auto *dev = (mesh_gw_add_device_blk *)m.dyn;
    // The first byte of the caller's array is the length 16 and is not copied, so index 1 of the
    // block is index 2 of the input.
    EXPECT_EQ(dev->uuid[1], 0xA1);
    EXPECT_EQ(dev->mac[5], 6);
    EXPECT_EQ(dev->oob_len, 2);
    EXPECT_EQ(dev->oob[0], 0xA1);
    EXPECT_EQ(dev->oob[1], 0xB2);
    EXPECT_EQ(dev->bearer, 1);
    mesh_gw_free(m.dyn);

    mesh_gw_send_rec send{0x0022, 0x1001, 2, 3, 4, {9, 8}, 2};
    ASSERT_EQ(mesh_gw_gw_send(&send).status, MESH_GW_OK);
    ASSERT_TRUE(take(&m));
    auto *sb = (mesh_gw_send_blk *)m.dyn;
    // The destination is also put into the message itself, where the hub can check it without
    // knowing the layout of the block.
    EXPECT_EQ(m.dest, 0x0022);
    EXPECT_EQ(sb->a, 0x1001);
    EXPECT_EQ(sb->b, 2);
    EXPECT_EQ(sb->c, 3);
    EXPECT_EQ(sb->d, 4);
    EXPECT_EQ(sb->params[1], 8);
    EXPECT_EQ(sb->len, 2);
    mesh_gw_free(m.dyn);

    static mesh_vendor_msg vm;
    vm = mesh_vendor_msg{};
    vm.addr = 0x0033;
    vm.len = 3;
    ASSERT_EQ(mesh_gw_gw_send_vendor_model(&vm).status, MESH_GW_OK);
    ASSERT_TRUE(take(&m));
    EXPECT_EQ(m.dest, 0x0033);
    EXPECT_EQ(((mesh_vendor_msg *)m.dyn)->len, 3);
    mesh_gw_free(m.dyn);

    const uint16_t models[2] = {0x1000, 0x1300};
    mesh_gw_model_filter filter{models, 2};
    ASSERT_EQ(mesh_gw_join_group(0x0044, "living room", &filter).status, MESH_GW_OK);
    ASSERT_TRUE(take(&m));
    auto *gb = (mesh_gw_group_blk *)m.dyn;
    EXPECT_STREQ(gb->name, "living room");
    EXPECT_EQ(gb->addr, 0x0044);
    EXPECT_EQ(gb->filter.count, 2);
    mesh_gw_free(m.dyn);
}

TEST_F(GatewayApi, AFullQueueAndTheHandleCounter)
{
    mesh_gw_set_api_ready();
    // The hub's queue holds 20 messages. Each reset is a dynamic command with its own block, so
    // many of them can wait at once and fill it.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(mesh_gw_reset_node((uint16_t)i).status, MESH_GW_OK) << i;
    }
    EXPECT_EQ(mesh_gw_set_ttl(1, 2), MESH_GW_FULL);
    mesh_gw_dyn_rt rt = mesh_gw_reset_node(0x0010); // its block is released (the leak checker sees it)
    EXPECT_EQ(rt.status, MESH_GW_FULL);
    EXPECT_EQ(rt.agentHandle, -1);
    for (mesh_gw_cmd_msg m; take(&m);)
        mesh_gw_free(m.dyn);
    // Handles run up to 0xFFFFFFFD, then 0: never -1 or -2.
    mesh_gw_api_handle_set(0xFFFFFFFC);
    // 0xFFFFFFFF and 0xFFFFFFFE would read as -1 and -2 in the signed handle, and -1 is what a
    // failed call returns. The counter therefore goes from 0xFFFFFFFD directly to 0.
    const uint32_t want[] = {0xFFFFFFFD, 0, 1};
    for (uint32_t w : want) {
        rt = mesh_gw_reset_node(0x0010);
        ASSERT_EQ(rt.status, MESH_GW_OK);
        EXPECT_EQ((uint32_t)rt.agentHandle, w);
    }
    EXPECT_STREQ(mesh_gw_version(), "v1.2");
}

TEST_F(GatewayApi, AStaticCommandNotTakenYetKeepsItsArguments)
{
    mesh_gw_set_api_ready();
    ASSERT_EQ(mesh_gw_set_ttl(5, 0x0010), MESH_GW_OK);
    // The first call's arguments are still in the shared area and nobody has read them. Taking the
    // second call would change the value and address of a command already accepted, so it is
    // refused and the area stays as it is.
    EXPECT_EQ(mesh_gw_set_ttl(7, 0x0020), MESH_GW_NOT_NOW);
    EXPECT_EQ(area_.ttl.value, 5);
    EXPECT_EQ(area_.ttl.addr, 0x0010);
    EXPECT_EQ(mesh_gw_set_beacon(1, 0x0020), MESH_GW_OK); // another command's member
    mesh_gw_cmd_msg m;
    ASSERT_TRUE(take(&m));
    EXPECT_EQ(m.cmdId, 32);
    EXPECT_EQ(mesh_gw_set_ttl(7, 0x0020), MESH_GW_OK);
    EXPECT_EQ(area_.ttl.value, 7);
    // Dynamic commands have blocks of their own: no such limit.
    EXPECT_EQ(mesh_gw_reset_node(0x0010).status, MESH_GW_OK);
    EXPECT_EQ(mesh_gw_reset_node(0x0011).status, MESH_GW_OK);
}

TEST(GatewayApiDeathTest, ANullParameterAreaEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process ends with an exit code and not with an assertion, so the code is checked as well
    // as the end itself. No message is required.
    EXPECT_EXIT(mesh_gw_api_set_params_area(nullptr), ::testing::ExitedWithCode(255), "");
}

} // namespace

// ---- the dispatcher ----
namespace {

// What a callback slot was called with. The data pointer is kept as it came and its content is not
// copied, so it may be followed just where the test knows that the memory still exists.
struct SlotCall {
    uint32_t slot;
    uint8_t status;
    int32_t value;
    void *data;
};
std::vector<SlotCall> g_slot_calls;
void record_cb(uint32_t slot, uint8_t status, int32_t value, void *data) { g_slot_calls.push_back({slot, status, value, data}); }

// Tests the distribution of reports to the callback slots without the dispatcher's own thread. The
// test calls mesh_gw_dispatch or mesh_gw_dispatcher_pass itself, so the callbacks have run when
// the call returns.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        mesh_gw_util_reset();
        mesh_gw_api_reset();
        mesh_gw_dispatcher_reset();
        g_slot_calls.clear();
        ASSERT_EQ(mesh_gw_task_obj_create(0, 0, 20, sizeof(mesh_gw_report_msg), &obj_), 1);
        // The queue alone: the test runs the task's passes itself.
        ASSERT_EQ(mesh_gw_dispatcher_start(nullptr), -1);
    }
    void TearDown() override
    {
        mesh_gw_dispatcher_reset();
        mesh_gw_api_reset();
        mesh_gw_util_reset();
    }
    void all_slots()
    {
        for (uint32_t i = 0; i < MESH_GW_CB_SLOTS; i++) {
            ASSERT_EQ(mesh_gw_app_cb_register(i, record_cb), 0);
        }
    }
    mesh_gw_task_obj obj_{};
};

TEST_F(Dispatcher, ReportsReachTheirSlots)
{
    all_slots();
    // Slot 49 is outside the table and is refused with 2.
    EXPECT_EQ(mesh_gw_app_cb_register(49, record_cb), 2);
    // Command and event together choose the slot. With event 113 it depends on the command, as 5
    // leads to slot 13 and 7 to slot 5. The last column says whether the report's value is passed
    // on; where it is not, the callback gets -1.
    struct {
        uint8_t cmd, evt;
        uint32_t slot; // 99: nothing called
        bool value;
    } const rows[] = {
        {5, 113, 13, true},  {7, 113, 5, false},  {24, 113, 1, false}, {42, 113, 39, false}, {66, 113, 10, true},
        {12, 113, 99, false}, {2, 50, 11, true},  {7, 56, 5, false},   {59, 106, 32, false}, {64, 111, 41, false},
        {2, 51, 99, false},  {3, 52, 12, true},   {66, 112, 10, true}, {67, 47, 45, true},   {70, 51, 43, true},
        {67, 61, 44, true},  {67, 62, 0, false},  {67, 64, 0, false},  {67, 90, 47, false},  {67, 99, 99, false},
    };
    for (const auto &r : rows) {
        g_slot_calls.clear();
        mesh_gw_report_msg m;
        mesh_gw_report_msg_init(&m, r.cmd, r.evt, 3, 0x1234, nullptr);
        mesh_gw_dispatch(&m);
        if (r.slot == 99) {
            EXPECT_TRUE(g_slot_calls.empty()) << (int)r.cmd << "/" << (int)r.evt;
            continue;
        }
        ASSERT_EQ(g_slot_calls.size(), 1u) << (int)r.cmd << "/" << (int)r.evt;
        EXPECT_EQ(g_slot_calls[0].slot, r.slot) << (int)r.cmd << "/" << (int)r.evt;
        EXPECT_EQ(g_slot_calls[0].status, 3);
        EXPECT_EQ(g_slot_calls[0].value, r.value ? 0x1234 : -1) << (int)r.cmd << "/" << (int)r.evt;
    }
}

TEST_F(Dispatcher, RowsThatFreeDataFreeItForAnEmptySlotToo)
{
    // The leak checker would see any of these blocks left behind.
    for (auto row : {std::pair<uint8_t, uint8_t>{11, 113}, {11, 60}, {67, 74}, {67, 97}}) {
        // The block passes to the dispatcher with the report. It has to be freed even if no
        // callback is registered for the slot, since nobody else knows of it by then.
        mesh_gw_report_msg m;
        mesh_gw_report_msg_init(&m, row.first, row.second, 0, 1, mesh_gw_malloc(16));
        mesh_gw_dispatch(&m);
    }
    ASSERT_EQ(mesh_gw_app_cb_register(14, record_cb), 0);
    mesh_gw_report_msg m;
    mesh_gw_report_msg_init(&m, 11, 113, 0, 1, mesh_gw_malloc(16));
    mesh_gw_dispatch(&m);
    // The recorded data pointer is not looked at: the block is freed once the callback has
    // returned. A callback that needs the content later has to copy it.
    ASSERT_EQ(g_slot_calls.size(), 1u);
    EXPECT_EQ(g_slot_calls[0].slot, 14u);
}

TEST_F(Dispatcher, TheFirstGatewayStartMakesTheCoreReady)
{
    all_slots();
    mesh_node_rec area_dev{};
    static mesh_gw_api_params area;
    area = mesh_gw_api_params{};
    area.device = &area_dev;
    mesh_gw_api_set_params_area(&area);
    ASSERT_EQ(mesh_gw_hub_obj_init(), 0);
    EXPECT_EQ(mesh_gw_set_ttl(1, 2), MESH_GW_NOT_NOW);
    static int info;
    mesh_gw_powerup_info_set(&info);
    // A gateway start runs as an exclusive operation, which holds back the other commands. Its
    // successful report must end that state as well as mark the core as ready.
    mesh_gw_set_api_exclusive(1);
    mesh_gw_report_msg m;
    mesh_gw_report_msg_init(&m, 0, 48, 0, 5, nullptr);
    mesh_gw_dispatch(&m);
    // The first start gives two calls: slot 9 with the report's own value, then slot 45 with the
    // stored power-up information. When the same report comes again, slot 45 is left out.
    ASSERT_EQ(g_slot_calls.size(), 2u);
    EXPECT_EQ(g_slot_calls[0].slot, 9u);
    EXPECT_EQ(g_slot_calls[0].value, 5);
    EXPECT_EQ(g_slot_calls[1].slot, 45u);
    EXPECT_EQ(g_slot_calls[1].data, &info);
    EXPECT_EQ(mesh_gw_set_ttl(1, 2), MESH_GW_OK); // ready, and the exclusive start is over
    g_slot_calls.clear();
    mesh_gw_dispatch(&m);
    ASSERT_EQ(g_slot_calls.size(), 1u);
    EXPECT_EQ(g_slot_calls[0].slot, 9u);
    // The scan stop's completion makes provisioning possible.
    const uint8_t uuid[17] = {16}, mac[6] = {1};
    EXPECT_EQ(mesh_gw_add_device(uuid, mac, nullptr, 0).status, MESH_GW_FULL);
    // The report of a finished scan stop allows devices to be added. The same call was refused
    // just before.
    mesh_gw_report_msg_init(&m, 3, 52, 0, 6, nullptr);
    mesh_gw_dispatch(&m);
    EXPECT_EQ(mesh_gw_add_device(uuid, mac, nullptr, 0).status, MESH_GW_OK);
    for (mesh_gw_cmd_msg c; mesh_gw_mq_get(mesh_gw_hub_obj()->cmd_q, &c, 0) == 1;)
        mesh_gw_free(c.dyn);
}

TEST_F(Dispatcher, ReportsWaitingForRoomComeOutInOrderWithoutFurtherPosts)
{
    all_slots();
    // The task object's response queue as the dispatch queue (the task is not run here): 20
    // reports fit, 3 wait.
    mesh_gw_dispatcher_queue_set(&obj_);
    // A full queue does not lose a report: the call still returns 0 and the report waits outside.
    // The value is the running number, which shows the order at the end.
    for (uint32_t i = 0; i < 23; i++) {
        ASSERT_EQ(mesh_gw_report(5, 113, 0, i, nullptr), 0);
    }
    EXPECT_EQ(mesh_gw_report_waiting(), 3);
    // No further post: every pass makes room and moves the waiting ones in, in order.
    int passes = 0;
    // One pass handles one report, and each place freed lets a waiting one in. This matters
    // because no new report comes that could push them along.
    while (mesh_gw_dispatcher_pass())
        passes++;
    EXPECT_EQ(passes, 23);
    EXPECT_EQ(mesh_gw_report_waiting(), 0);
    ASSERT_EQ(g_slot_calls.size(), 23u);
    for (int32_t i = 0; i < 23; i++) {
        EXPECT_EQ(g_slot_calls[i].value, i);
    }
}

TEST(TrackedVendorModels, AddRemoveAndModelSets)
{
    mesh_gw_vm_track_clear();
    // The record holds the model id 0x0004 and the vendor id 0x07D0 in its first four bytes, low
    // byte first. An entry is the record together with an element address.
    uint8_t rec[12] = {0x04, 0x00, 0xD0, 0x07};
    EXPECT_EQ(mesh_gw_vm_track_add(rec, 0x2001), 0);
    EXPECT_EQ(mesh_gw_vm_track_add(rec, 0x2001), 7);
    rec[5] = 9; // a byte the match does not look at
    EXPECT_EQ(mesh_gw_vm_track_contains(rec, 0x2001), 1);
    // Part of the record is compared and part is not: byte 5 may differ, byte 8 may not. From here
    // on the record counts as another model, so the entries added below do not clash with the
    // first one.
    rec[8] = 1; // one it does
    EXPECT_EQ(mesh_gw_vm_track_contains(rec, 0x2001), 0);
    for (uint16_t e = 1; e <= 9; e++) {
        EXPECT_EQ(mesh_gw_vm_track_add(rec, e), 0);
    }
    // The first entry and these nine fill the table of 10, and the next is refused with 5.
    EXPECT_EQ(mesh_gw_vm_track_add(rec, 10), 5);
    EXPECT_EQ(mesh_gw_vm_track_count(), 10u);
    // Element 0x2001 was entered with the earlier form of the record, so the changed one is not
    // found and the answer is 6.
    EXPECT_EQ(mesh_gw_vm_track_remove(rec, 0x2001), 6);
    EXPECT_EQ(mesh_gw_vm_track_remove(rec, 3), 0);
    uint32_t cursor = 0, n = 0;
    while (mesh_gw_vm_track_next(&cursor))
        n++;
    EXPECT_EQ(n, 10u);
    mesh_gw_vm_track_clear();
    EXPECT_EQ(mesh_gw_vm_track_count(), 0u);

    EXPECT_EQ(mesh_gw_is_client_model(0x1311), 1);
    EXPECT_EQ(mesh_gw_is_client_model(0x1310), 0);
    EXPECT_EQ(mesh_gw_is_server_model(0x1310), 1);
    EXPECT_EQ(mesh_gw_is_server_model(0x1311), 0);
    uint8_t count = 0;
    const uint16_t *basic = mesh_gw_basic_models(&count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(mesh_gw_model_list_contains(0x1300, basic, count), 1);
    const uint16_t *light = mesh_gw_light_models(&count);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(mesh_gw_model_list_contains(0x1305, light, count), 1);
    // The search goes by the given count and not by the list's own length: with a count of 0
    // nothing is found, although the model is in the list.
    EXPECT_EQ(mesh_gw_model_list_contains(0x1305, light, 0), 0);
}

} // namespace

namespace {

// The data hub with the test as its host side: the host link's queues are the test's, the clock is
// driven, the dispatcher's passes run in the test.
class HubCore : public ::testing::Test {
protected:
    // Sets up the hub with two queues of the test: commands go out through link_.cmd_q, and the
    // test puts responses into link_.rsp_q. The hub's own response queue doubles as the
    // dispatcher's input, and all slots record their calls. The hub is not started here, because
    // the tests differ in what should exist before that.
    void SetUp() override
    {
        uni_time_set_ms_clock(driven_clock);
        mesh_gw_util_reset();
        mesh_gw_api_reset();
        mesh_gw_dispatcher_reset();
        mesh_gw_hub_reset();
        mesh_gw_nodes_reset();
        g_slot_calls.clear();
        mesh_gw_files_dir_set(root_.path().c_str());
        ASSERT_EQ(mesh_gw_task_obj_create(20, sizeof(hub_ncp_msg), 20, sizeof(hub_ncp_msg), &link_), 1);
        ASSERT_EQ(mesh_gw_hub_obj_init(), 0);
        mesh_gw_dispatcher_queue_set(mesh_gw_hub_obj());
        for (uint32_t i = 0; i < MESH_GW_CB_SLOTS; i++) {
            ASSERT_EQ(mesh_gw_app_cb_register(i, record_cb), 0);
        }
    }
    void TearDown() override
    {
        // Responses not yet read by the hub and commands not yet handled still own their memory,
        // and they are freed while the queues exist. The resets after that remove hub, dispatcher
        // and queues.
        for (hub_ncp_msg m; mesh_gw_mq_get(link_.rsp_q, &m, 0);)
            mesh_gw_free(m.param);
        for (mesh_gw_cmd_msg m; mesh_gw_hub_obj() && mesh_gw_mq_get(mesh_gw_hub_obj()->cmd_q, &m, 0);)
            mesh_gw_free(m.dyn);
        mesh_gw_hub_reset();
        mesh_gw_dispatcher_reset();
        mesh_gw_api_reset();
        mesh_gw_nodes_reset();
        mesh_gw_files_dir_set(nullptr);
        mesh_gw_util_reset();
        uni_time_set_ms_clock(nullptr);
    }
    // Hub passes, each followed by the dispatcher's until it has nothing left.
    void pass(int n = 3)
    {
        // One round is a hub pass and then as many dispatcher passes as there are reports. Several
        // rounds are needed for a command to go from the API to the host side, or from a response
        // to its callback.
        for (int i = 0; i < n; i++) {
            mesh_gw_hub_pass();
            while (mesh_gw_dispatcher_pass()) {
            }
        }
    }
    bool host_take(hub_ncp_msg *m) { return mesh_gw_mq_get(link_.cmd_q, m, 0) == 1; }
    void answer(uint32_t rsp, uint32_t seq, const std::vector<uint8_t> &data)
    {
        // The response data is handed over in an allocated block that the hub has to free. The
        // sequence number ties it to a request; 0 is used for messages that answer none.
        void *p = mesh_gw_malloc(data.size());
        memcpy(p, data.data(), data.size());
        hub_ncp_msg m = {p, rsp, seq};
        ASSERT_EQ(mesh_gw_mq_send(link_.rsp_q, &m), 1);
    }
    template <class T> std::vector<uint8_t> as_bytes(const T &v)
    {
        // The records cross the queue as raw memory in the same process, so the bytes of the
        // struct are exactly what the hub expects to read.
        return std::vector<uint8_t>((const uint8_t *)&v, (const uint8_t *)&v + sizeof v);
    }
    // Without a network file the hub starts the gateway: the host side boots and reports.
    void start_gateway()
    {
        // Plays the host side of a first start. The hub sends command 0 with the address 0x2001 by
        // itself; the answer is a power-up message without a request and then the network
        // information with the request's number. Afterwards the API accepts commands.
        mesh_gw_hub_setup(&link_);
        pass();
        hub_ncp_msg m;
        ASSERT_TRUE(host_take(&m));
        ASSERT_EQ(m.cmd_id, 0u);
        const mesh_gw_init_params *p = (const mesh_gw_init_params *)m.param;
        EXPECT_EQ(p->addr, 0x2001);
        mesh_ncp_power_up_rsp pu{};
        pu.info.major = 3;
        pu.nwk.addr = 0x2001;
        pu.nwk.initialised = 1;
        pu.status = 1;
        answer(MESH_RSP_POWER_UP, 0, as_bytes(pu));
        mesh_nwk_info info{};
        info.addr = 0x2001;
        info.initialised = 1;
        answer(0x30, m.seq, as_bytes(info));
        pass(4);
    }
    // Returns the first recorded call of a slot, or null if there was none. The pointer goes into
    // g_slot_calls and becomes invalid when the list is cleared or grows.
    const SlotCall *slot(uint32_t n) const
    {
        for (auto &c : g_slot_calls)
            if (c.slot == n)
                return &c;
        return nullptr;
    }
    void add_node(uint16_t addr)
    {
        // The UUID is made of the low byte of the address, so nodes with different low bytes
        // differ in it too. The node table refuses entries until it is loaded, so the tests call
        // this after start_gateway.
        mesh_node_rec n{};
        n.addr = addr;
        n.uuid_len = 16;
        memset(n.uuid, addr & 0xFF, 16);
        ASSERT_TRUE(mesh_dt_node_add(&n));
    }
    template <class F> static std::string out_of(F f)
    {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
    fx::TempRoot root_;
    mesh_gw_task_obj link_{};
};

TEST_F(HubCore, WithoutANetworkTheHubStartsTheGatewayAndTheCoreBecomesReady)
{
    // Nothing but the upgrade is taken before the gateway is up.
    mesh_gw_hub_setup(&link_);
    EXPECT_EQ(mesh_gw_set_ttl(5, 0x2001), MESH_GW_NOT_NOW);
    g_slot_calls.clear();
    // The setup above is thrown away, and the network file is deleted too. The hub must find no
    // network again, or it would not start the gateway by itself in the next step.
    mesh_gw_hub_reset();
    mesh_gw_api_reset();
    ASSERT_EQ(mesh_gw_hub_obj_init(), 0);
    mesh_gw_dispatcher_queue_set(mesh_gw_hub_obj());
    unlink((root_.path() + "/.nwk").c_str());
    start_gateway();
    const SlotCall *s9 = slot(9), *s45 = slot(45);
    ASSERT_NE(s9, nullptr);
    EXPECT_EQ(s9->status, 0);
    ASSERT_NE(s45, nullptr);
    EXPECT_EQ(((const mesh_ncp_power_up_info *)s45->data)->major, 3);
    // Ready: a command is taken; a later gateway start reaches slot 9 alone.
    EXPECT_EQ(mesh_gw_set_ttl(5, 0x2001), MESH_GW_OK);
    pass();
    hub_ncp_msg m;
    ASSERT_TRUE(host_take(&m));
    EXPECT_EQ(m.cmd_id, 32u);
    const mesh_gw_value_params *v = (const mesh_gw_value_params *)m.param;
    EXPECT_EQ(v->addr, 0x2001);
    EXPECT_EQ(v->value, 5);
    g_slot_calls.clear();
    // Response 0x58 belongs to command 32, and its single byte 1 means success, which reaches the
    // callback as status 0. The number from the request is sent back, since that is how the hub
    // finds the waiting command.
    answer(0x58, m.seq, {1});
    pass();
    ASSERT_NE(slot(37), nullptr);
    EXPECT_EQ(slot(37)->status, 0);
    g_slot_calls.clear();
    mesh_gw_init_rec rec{};
    ASSERT_EQ(mesh_gw_gateway_init(&rec, 1), MESH_GW_OK);
    pass();
    ASSERT_TRUE(host_take(&m));
    EXPECT_EQ(m.cmd_id, 0u);
    mesh_nwk_info info{};
    info.addr = 0x2001;
    info.initialised = 1;
    answer(0x30, m.seq, as_bytes(info));
    pass(4);
    ASSERT_NE(slot(9), nullptr);
    // The power-up information goes out with the first start alone; a later start is reported to
    // slot 9 and nothing else.
    EXPECT_EQ(slot(45), nullptr);
}

TEST_F(HubCore, ResponsesOfTheNcpSideAsTheirCommandsReports)
{
    start_gateway();
    add_node(0x0040);
    // Each row is a call, the command number the host side must see, the response it gives and the
    // slot and status that come out. A first data byte of 1 becomes status 0, and 0 becomes 2. The
    // addresses are the gateway's own 0x2001 or the node 0x0040 entered above, as others would be
    // refused.
    struct Row {
        std::function<uint8_t()> call;
        uint32_t ncp, rsp;
        std::vector<uint8_t> data;
        uint32_t slot;
        uint8_t status;
    } rows[] = {
        {[] { return mesh_gw_set_beacon(1, 0x2001); }, 33, 0x59, {1}, 38, 0},
        {[] { return mesh_gw_set_ttl(7, 0x0040); }, 32, 0x58, {0}, 37, 2},
        {[] { return mesh_gw_get_relay(0x0040); }, 25, 0x4E, {1, 1}, 3, 0},
        {[] { return mesh_gw_get_bt_address(); }, 45, 0x63, {1, 1, 2, 3, 4, 5, 6}, 30, 0},
        {[] { return mesh_gw_set_print_level(1); }, 44, 0x67, {1}, 0, 0}, // slot of 44: none
    };
    for (auto &r : rows) {
        g_slot_calls.clear();
        ASSERT_EQ(r.call(), MESH_GW_OK) << r.ncp;
        pass();
        hub_ncp_msg m;
        ASSERT_TRUE(host_take(&m)) << r.ncp;
        EXPECT_EQ(m.cmd_id, r.ncp);
        if (r.ncp == 44) {
            EXPECT_EQ(*(const uint8_t *)m.param, 7); // level 1 is the mask 7
        }
        answer(r.rsp, m.seq, r.data);
        pass();
        // The print level has no slot of its own to look at, so this row ends with the check of
        // the request.
        if (r.ncp == 44)
            continue;
        ASSERT_NE(slot(r.slot), nullptr) << r.ncp;
        EXPECT_EQ(slot(r.slot)->status, r.status) << r.ncp;
    }
    // The network transmit as the host side reads it.
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_set_trans_params(3, 20, 0x0040), MESH_GW_OK);
    pass();
    hub_ncp_msg t;
    ASSERT_TRUE(host_take(&t));
    EXPECT_EQ(t.cmd_id, 10u);
    const bgapi_nettx_in *tx = (const bgapi_nettx_in *)t.param;
    EXPECT_EQ(tx->node, 0x0040);
    EXPECT_EQ(tx->count, 3);
    EXPECT_EQ(tx->interval_ms, 20);
    answer(0x3B, t.seq, {1});
    pass();
    ASSERT_NE(slot(36), nullptr);
    EXPECT_EQ(slot(36)->status, 0);
    // A device that is not in the table: refused with 6 before anything is sent.
    g_slot_calls.clear();
    // The API accepts the command because it does not know the node table. The hub looks the
    // address up and reports the failure through the command's slot.
    ASSERT_EQ(mesh_gw_get_friend(0x0077), MESH_GW_OK);
    pass();
    hub_ncp_msg m;
    EXPECT_FALSE(host_take(&m));
    ASSERT_NE(slot(4), nullptr);
    EXPECT_EQ(slot(4)->status, HUB_ST_NOT_FOUND);
}

TEST_F(HubCore, DynamicLimitsAndTheQueue)
{
    start_gateway();
    add_node(0x0040);
    mesh_gw_set_prov_ready(1);
    uint8_t uuid[17] = {16}, mac[6] = {1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 6; i++) {
        uuid[1] = (uint8_t)i;
        // All six are accepted into the queue. The limit of five at a time is applied by the hub
        // later, so the sixth is refused by a report to slot 14 and not by the return value.
        ASSERT_EQ(mesh_gw_add_device(uuid, mac, nullptr, 0).status, MESH_GW_OK);
    }
    g_slot_calls.clear();
    pass(8);
    int refused = 0;
    for (auto &c : g_slot_calls)
        refused += c.slot == 14 && c.status == HUB_ST_NO_MEM;
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(get_dynamic_cmdObj_list()->count, 5);
    // A second reset of one node while the first runs.
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_reset_node(0x0040).status, MESH_GW_OK);
    ASSERT_EQ(mesh_gw_reset_node(0x0040).status, MESH_GW_OK);
    pass(4);
    // The first reset is still waiting for its answer, so the report in slot 15 is the refusal of
    // the second.
    ASSERT_NE(slot(15), nullptr);
    EXPECT_EQ(slot(15)->status, HUB_ST_NO_MEM);
    // The gateway start is refused while dynamic commands run; the queue full at 20.
    mesh_gw_init_rec rec{};
    EXPECT_EQ(mesh_gw_gateway_init(&rec, 1), MESH_GW_NOT_NOW);
    for (int i = 0; i < 20; i++) {
        // No pass runs in this loop, so the 20 messages stay in the queue. It is then full for
        // dynamic and static commands alike.
        ASSERT_EQ(mesh_gw_reset_node((uint16_t)(0x0100 + i)).status, MESH_GW_OK);
    }
    mesh_gw_dyn_rt full = mesh_gw_reset_node(0x0200);
    EXPECT_EQ(full.status, MESH_GW_FULL);
    EXPECT_EQ(full.agentHandle, -1);
    EXPECT_EQ(mesh_gw_get_bt_address(), MESH_GW_FULL);
}

TEST_F(HubCore, AFullPoolLosesTheResponseAndTheCommandEndsWithTwoAfterItsTimeOut)
{
    start_gateway();
    // Five responses nobody waits for fill the vIndList.
    for (uint32_t i = 0; i < 5; i++)
        answer(0x58, 1000 + i, {1});
    pass(5);
    ASSERT_EQ(mesh_gw_set_ttl(4, 0x2001), MESH_GW_OK);
    pass();
    hub_ncp_msg m;
    ASSERT_TRUE(host_take(&m));
    answer(0x58, m.seq, {1});
    // 88 is 0x58, the response to the command just sent. It finds no place and is dropped, so from
    // the hub's side the command has had no answer.
    std::string out = out_of([&] { pass(2); });
    EXPECT_NE(out.find("[data_hub]: Vmsg pool is full! RspId [88] dropped"), std::string::npos);
    g_slot_calls.clear();
    // One millisecond before the time-out nothing is reported. Two more are past it: the command
    // ends as failed, and its object can be used again.
    g_now += hub_ncp_timeout_ms(32) - 1;
    pass();
    EXPECT_EQ(slot(37), nullptr);
    g_now += 2;
    pass();
    ASSERT_NE(slot(37), nullptr);
    EXPECT_EQ(slot(37)->status, HUB_ST_FAIL);
    EXPECT_EQ(mesh_gw_cmd_available(32), 1);
}

TEST_F(HubCore, BgapiEnableWhileACommandRunsSendsNothing)
{
    start_gateway();
    ASSERT_EQ(mesh_gw_set_ttl(4, 0x2001), MESH_GW_OK);
    pass();
    hub_ncp_msg m;
    ASSERT_TRUE(host_take(&m)); // no answer yet: the object is busy
    g_slot_calls.clear();
    // The API cannot see that a command is under way and accepts the call. The hub refuses it with
    // a busy report, and nothing goes to the host side.
    ASSERT_EQ(mesh_gw_bgapi_enable(1), MESH_GW_OK);
    pass();
    EXPECT_FALSE(host_take(&m));
    ASSERT_NE(slot(39), nullptr);
    EXPECT_EQ(slot(39)->status, HUB_ST_BUSY);
    // A busy static command is reported with 9 and keeps its pending message.
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_set_ttl(9, 0x2001), MESH_GW_OK);
    pass();
    ASSERT_NE(slot(37), nullptr);
    EXPECT_EQ(slot(37)->status, HUB_ST_BUSY);
    EXPECT_FALSE(host_take(&m));
    // The number is read from the object's pending request. It must still be that of the first
    // command: the refused second one has not replaced it, and the answer completes the first with
    // status 0.
    answer(0x58, hub_state_get()->gen[32].obj->pending->seq, {1});
    g_slot_calls.clear();
    pass();
    ASSERT_NE(slot(37), nullptr);
    EXPECT_EQ(slot(37)->status, 0);
}

TEST_F(HubCore, ScanListsAndUnsolicitedEvents)
{
    start_gateway();
    // The first byte is the number of entries, and the entries follow at offset 1. A list with a
    // count of 0 is reported as nothing found.
    std::vector<uint8_t> list(MESH_SCAN_LIST_SIZE, 0);
    g_slot_calls.clear();
    answer(0x33, 0, list);
    pass();
    ASSERT_NE(slot(43), nullptr);
    EXPECT_EQ(slot(43)->status, HUB_ST_NOTHING);
    list[0] = 1;
    mesh_unprov_beacon_rec b{};
    b.uuid_len = 16;
    memset(b.uuid, 0xAB, 16);
    // Copied byte by byte because the entry starts at an odd offset, where a pointer to the struct
    // would not be aligned.
    memcpy(&list[1], &b, sizeof b);
    g_slot_calls.clear();
    std::string out = out_of([&] {
        answer(0x33, 0, list);
        pass();
    });
    ASSERT_NE(slot(43), nullptr);
    EXPECT_EQ(slot(43)->status, 0);
    EXPECT_NE(out.find("ABABABAB"), std::string::npos);
    // A response id without relay is dropped; the system fault resets the objects.
    g_slot_calls.clear();
    out = out_of([&] {
        answer(53, 0, {1});
        answer(104, 0, {0});
        pass(3);
    });
    EXPECT_NE(out.find("[data_hub]: RSP_SYSTEM_FAULT_detected!"), std::string::npos);
    EXPECT_TRUE(g_slot_calls.empty()); // the fault has no slot
}

} // namespace

namespace {

// Plays the host side for a while: every NCP command taken is answered with its row's response,
// the status byte from ok(command, its number among those taken); returns the commands taken.
struct HostCmd {
    // A command as the host side saw it. The model request is copied because the pointer in the
    // message is not certain to be valid after the command has been answered.
    uint32_t cmd;
    bgapi_model_in model; // the request of a model command (8, 9, 13, 14), copied when taken
};

// Gets the fixture's functions as parameters, since they are protected members and this is a plain
// function. It runs for a fixed number of rounds even if nothing more comes, so that the last
// reports get through as well.
std::vector<HostCmd> serve_impl(const std::function<void()> &pass, const std::function<bool(hub_ncp_msg *)> &take,
                                const std::function<void(uint32_t, uint32_t, const std::vector<uint8_t> &)> &answer,
                                const std::function<bool(uint32_t, size_t)> &ok, int rounds)
{
    std::vector<HostCmd> got;
    for (int r = 0; r < rounds; r++) {
        pass();
        hub_ncp_msg m;
        while (take(&m)) {
            HostCmd h{m.cmd_id, {}};
            // These four commands carry a model request. Others may have a smaller record, and
            // copying the full size from it would read past its end.
            if (m.param && (m.cmd_id == 8 || m.cmd_id == 9 || m.cmd_id == 13 || m.cmd_id == 14))
                memcpy(&h.model, m.param, sizeof h.model);
            got.push_back(h);
            // The response id and the size of the result come from the command table, so the
            // answers keep to the same table as the hub. Command 42 is given its response here.
            const mesh_ncp_cmd_row *row = mesh_ncp_cmd_row_find(m.cmd_id);
            uint32_t rsp = m.cmd_id == 42 ? 0x65 : row ? row->rsp_id : 0;
            size_t n = row && row->result_size ? row->result_size : 1;
            std::vector<uint8_t> data(n, 0);
            // The second argument of ok counts from 0 in the order the commands were taken. A test
            // can thus let one certain command of a chain fail. The rest of the result stays zero.
            data[0] = ok(m.cmd_id, got.size() - 1) ? 1 : 0;
            answer(rsp, m.seq, data);
        }
    }
    return got;
}

// Tests commands that the hub carries out as a chain of several NCP commands. serve plays the host
// side for the whole chain; statuses then gives everything a slot was told, in order.
class HubChains : public HubCore {
protected:
    std::vector<HostCmd> serve(const std::function<bool(uint32_t, size_t)> &ok, int rounds = 60)
    {
        return serve_impl([&] { pass(1); }, [&](hub_ncp_msg *m) { return host_take(m); },
                          [&](uint32_t r, uint32_t q, const std::vector<uint8_t> &d) { answer(r, q, d); }, ok, rounds);
    }
    std::vector<uint8_t> statuses(uint32_t slot_no)
    {
        std::vector<uint8_t> v;
        for (auto &c : g_slot_calls)
            if (c.slot == slot_no)
                v.push_back(c.status);
        return v;
    }
};

TEST_F(HubChains, AVendorModelWhoseBindFailsIsReportedWithOne)
{
    start_gateway();
    const uint8_t rec[12] = {0x04, 0x00, 0xD0, 0x07, 2, 0x01, 0x02};
    struct Case {
        bool enable;
        bool bind_ok;
        uint32_t slot;
        uint8_t status;
    } cases[] = {{true, false, 26, 1}, {false, false, 27, 1}, {true, true, 26, 0}, {false, true, 27, 0}};
    // The cases alternate between enabling and disabling on purpose, as each begins with what the
    // one before left in the table of tracked models.
    for (auto &k : cases) {
        g_slot_calls.clear();
        ASSERT_EQ(k.enable ? mesh_gw_enable_vm(rec, 0, 3) : mesh_gw_disable_vm(rec, 0, 3), MESH_GW_OK);
        // The first command, 37 or 38, succeeds, and the bind or unbind after it succeeds or fails
        // as the case says. A failure there is reported with 1, unlike the 2 for a failed first
        // command in the last part.
        auto got = serve([&](uint32_t cmd, size_t) { return (cmd != 8 && cmd != 9) || k.bind_ok; }, 10);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].cmd, k.enable ? 37u : 38u);
        EXPECT_EQ(got[1].cmd, k.enable ? 8u : 9u);
        const bgapi_model_in *b = &got[1].model;
        EXPECT_EQ(b->model_id, 0x0004);
        EXPECT_EQ(b->vendor_id, 0x07D0);
        EXPECT_EQ(b->appkey_idx, 3);
        EXPECT_EQ(statuses(k.slot), std::vector<uint8_t>{k.status}) << k.enable << k.bind_ok;
        // The model is entered or removed according to the first command. A failed bind does not
        // change that.
        EXPECT_EQ(mesh_gw_vm_track_count(), k.enable ? 1u : 0u);
    }
    // A failed model init ends at once with 2.
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_enable_vm(rec, 0, 3), MESH_GW_OK);
    auto got = serve([](uint32_t, size_t) { return false; }, 10);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(statuses(26), std::vector<uint8_t>{2});
}

TEST_F(HubChains, TheGatewayJoinsAGroupWithItsSixModelsAndAFailedOneGoesOn)
{
    start_gateway();
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add_save("hall", &g), MESH_ST_OK);
    g_slot_calls.clear();
    mesh_gw_dyn_rt rt = mesh_gw_join_group(0x2001, "hall", nullptr);
    ASSERT_EQ(rt.status, MESH_GW_OK);
    // The third command fails. The chain still sends the other three and ends with status 0, so a
    // single refused model does not undo the joining of the group.
    auto got = serve([](uint32_t, size_t i) { return i != 2; });
    ASSERT_EQ(got.size(), 6u);
    const uint16_t models[] = {0x1303, 0x1300, 0x1000, 0x1305, 0x1302, 0x1001};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].cmd, 13u);
        const bgapi_model_in *r = &got[i].model;
        EXPECT_EQ(r->node, 0x2001);
        EXPECT_EQ(r->model_id, models[i]);
        // The first three models are subscribed to the group's control address, the other three to
        // the status address that follows it.
        EXPECT_EQ(r->addr, i < 3 ? g.ctrl_addr : g.ctrl_addr + 1);
    }
    std::vector<uint8_t> st = statuses(19);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), 0);
    EXPECT_EQ(get_dynamic_cmdObj_list()->count, 0);
}

TEST_F(HubChains, AChainWithoutAnAnswerEndsWithTwoAfterItsTimeOut)
{
    start_gateway();
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add_save("hall", &g), MESH_ST_OK);
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_join_group(0x2001, "hall", nullptr).status, MESH_GW_OK);
    pass(3);
    hub_ncp_msg m;
    ASSERT_TRUE(host_take(&m));
    // The first command of the chain is left unanswered. After its time-out the whole chain ends
    // with a single report, no further command is tried, and the dynamic object is gone.
    g_now += hub_ncp_timeout_ms(13) + 1;
    pass(3);
    EXPECT_EQ(statuses(19), std::vector<uint8_t>{2});
    EXPECT_EQ(get_dynamic_cmdObj_list()->count, 0);
}

TEST_F(HubChains, GroupChecksAndLimits)
{
    start_gateway();
    // The API accepts these calls because names and addresses are looked up by the hub. Each ends
    // in one report of not found, the last for an unknown node and an unknown group at once.
    struct Row {
        std::function<uint8_t()> call;
        uint32_t slot;
        uint8_t status;
    } rows[] = {
        {[] { return mesh_gw_ctrl_ctl("none", 1, 800, 0); }, 22, HUB_ST_NOT_FOUND},
        {[] { return mesh_gw_ctrl_on_off("none", 1); }, 20, HUB_ST_NOT_FOUND},
        {[] { return mesh_gw_join_group(0x0077, "none", nullptr).status; }, 19, HUB_ST_NOT_FOUND},
    };
    for (auto &r : rows) {
        g_slot_calls.clear();
        ASSERT_EQ(r.call(), MESH_GW_OK);
        pass(3);
        EXPECT_EQ(statuses(r.slot), std::vector<uint8_t>{r.status});
    }
    // The API's own limits.
    EXPECT_EQ(mesh_gw_ctrl_ctl("g", 1, 799, 0), MESH_GW_RANGE);
    EXPECT_EQ(mesh_gw_ctrl_ctl("g", 1, 20001, 0), MESH_GW_RANGE);
    const char *long_name = "0123456789012345678901234567890"; // 31
    EXPECT_EQ(mesh_gw_form_group_appkey(long_name, 0, nullptr), MESH_GW_RANGE);
    mesh_gw_dyn_rt rt = mesh_gw_join_group(0x0040, long_name, nullptr);
    EXPECT_EQ(rt.status, MESH_GW_FULL);
    EXPECT_EQ(rt.agentHandle, -1);
    // A second group of one name is refused with 2.
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add_save("hall", &g), MESH_ST_OK);
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_form_group_appkey("hall", 0, nullptr), MESH_GW_OK);
    pass(3);
    EXPECT_EQ(statuses(16), std::vector<uint8_t>{2});
}

TEST_F(HubChains, CoexistenceCommandsOneAtATimeAndAFailedEnableSendsNothingMore)
{
    start_gateway();
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_commission_coex(1), MESH_GW_OK);
    pass(3);
    hub_ncp_msg m;
    ASSERT_TRUE(host_take(&m));
    EXPECT_EQ(m.cmd_id, 42u);
    EXPECT_EQ(*(const uint8_t *)m.param, 1);
    // While it runs the other coexistence command is refused.
    const uint32_t params = 0x04030201;
    // The two coexistence commands have separate objects but share one running mark in the hub.
    // The second is accepted by the API and then refused as busy in its own slot.
    ASSERT_EQ(mesh_gw_set_coex_params(&params), MESH_GW_OK);
    pass(3);
    EXPECT_EQ(statuses(41), std::vector<uint8_t>{HUB_ST_BUSY});
    // The enable fails: the chain ends with 2 and nothing more goes.
    answer(0x65, m.seq, {0});
    pass(4);
    EXPECT_FALSE(host_take(&m));
    EXPECT_EQ(statuses(40), std::vector<uint8_t>{2});
    // The mark has to be cleared on failure too, or no coexistence command could run any more.
    EXPECT_EQ(hub_state_get()->coex_running, 0);
}

TEST_F(HubChains, CommandsTheHubCarriesOutItself)
{
    start_gateway();
    add_node(0x0040);
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add_save("hall", &g), MESH_ST_OK);
    ASSERT_EQ(mesh_nwk_group_add_save("porch", &g), MESH_ST_OK);
    // The rows build on each other. "hall" cannot take the name of the existing "porch" but can
    // become "kitchen", which is then found, and "porch" is found no longer after its deletion.
    struct Row {
        std::function<uint8_t()> call;
        uint32_t slot;
        uint8_t status;
    } rows[] = {
        {[] { return mesh_gw_rename_group("hall", "porch"); }, 18, HUB_ST_EXISTS},
        {[] { return mesh_gw_rename_group("hall", "kitchen"); }, 18, HUB_ST_OK},
        {[] { return mesh_gw_get_group("kitchen"); }, 33, HUB_ST_OK},
        {[] { return mesh_gw_del_group("porch"); }, 35, HUB_ST_OK},
        {[] { return mesh_gw_get_group("porch"); }, 33, HUB_ST_NOT_FOUND},
        {[] { return mesh_gw_query_dev_meta(0x0077); }, 32, HUB_ST_NOT_FOUND},
        {[] { return mesh_gw_del_dev_local_db(0x0077); }, 34, HUB_ST_NOT_FOUND},
    };
    for (auto &r : rows) {
        g_slot_calls.clear();
        ASSERT_EQ(r.call(), MESH_GW_OK);
        pass(3);
        EXPECT_EQ(statuses(r.slot), std::vector<uint8_t>{r.status}) << r.slot;
    }
    ASSERT_EQ(mesh_nwk_group_find("kitchen", &g), MESH_ST_OK);
    // The stored length has to follow the new name; "kitchen" has 7 characters where "hall" had 4.
    EXPECT_EQ(g.name_len, 7);
    // A node in the table: the query goes to the object of NCP command 29 with the node's record.
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_query_dev_meta(0x0040), MESH_GW_OK);
    pass(3);
    hub_ncp_msg m;
    ASSERT_TRUE(host_take(&m));
    EXPECT_EQ(m.cmd_id, 29u);
    EXPECT_EQ(((const mesh_node_rec *)m.param)->addr, 0x0040);
    answer(0x52, m.seq, {1});
    pass(3);
    ASSERT_NE(slot(32), nullptr);
    EXPECT_EQ(slot(32)->status, 0);
    // The gateway's heartbeat subscription must name the gateway as its destination.
    g_slot_calls.clear();
    // The low half of the word is the source and the high half the destination. 0x1234 is not the
    // gateway's 0x2001, so the hub refuses the subscription before anything is sent.
    mesh_gw_hb_sub_rec hb{0x0040u | 0x1234u << 16, 1};
    ASSERT_EQ(mesh_gw_set_gw_hb_sub(&hb), MESH_GW_OK);
    pass(3);
    EXPECT_FALSE(host_take(&m));
    EXPECT_EQ(statuses(7), std::vector<uint8_t>{HUB_ST_NOT_FOUND});
}

// The records of key refresh (12) and heartbeat publication and subscription (16, 17) reach the
// host side as the inputs its actions read.
TEST_F(HubChains, KeyRefreshAndHeartbeatRecordsAsTheActionsReadThem)
{
    start_gateway();
    add_node(0x0040);
    mesh_nwk_info nw;
    mesh_nwk_info_read(&nw);
    hub_ncp_msg m;

    // The API packs several fields into each word: node 0x0040 in the low half and destination
    // 0xC001 in the high half of the first, then 3, 5 and 7 in the bytes of the second. The hub
    // has to take them apart into the record the action reads.
    mesh_gw_hb_pub_rec pub{0x0040u | 0xC001u << 16, 3u | 5u << 8 | 7u << 16, 0x000F, 0};
    ASSERT_EQ(mesh_gw_set_node_hb_pub(&pub), MESH_GW_OK);
    pass(3);
    ASSERT_TRUE(host_take(&m));
    EXPECT_EQ(m.cmd_id, 16u);
    const bgapi_hb_pub_in *hp = (const bgapi_hb_pub_in *)m.param;
    EXPECT_EQ(hp->net_idx, nw.netkey_index);
    EXPECT_EQ(hp->node, 0x0040);
    EXPECT_EQ(hp->dst, 0xC001);
    EXPECT_EQ(hp->netkey_index, nw.netkey_index);
    EXPECT_EQ(hp->count_log, 3);
    EXPECT_EQ(hp->period_log, 5);
    EXPECT_EQ(hp->ttl, 7);
    EXPECT_EQ(hp->features, 0x000F);
    answer(0x44, m.seq, {0});
    pass(3);

    mesh_gw_hb_sub_rec sub{0x0040u | (uint32_t)nw.addr << 16, 4};
    ASSERT_EQ(mesh_gw_set_gw_hb_sub(&sub), MESH_GW_OK);
    pass(3);
    ASSERT_TRUE(host_take(&m));
    EXPECT_EQ(m.cmd_id, 17u);
    const bgapi_hb_sub_in *hs = (const bgapi_hb_sub_in *)m.param;
    EXPECT_EQ(hs->src, 0x0040);
    EXPECT_EQ(hs->dst, nw.addr);
    EXPECT_EQ(hs->period_log, 4);
    answer(0x45, m.seq, {0});
    pass(3);

    // Key refresh has no command object, so the API refuses it; its generator reads the record in
    // the command's parameter order.
    hub_gen_row t[HUB_CMD_IDS] = {};
    // Fills a table of the test's own with the generators, so that the one for command 12 can be
    // called without a command object. It reads its input from the shared parameter area, where
    // the record is copied next.
    hub_generators_enter(t);
    const uint8_t kr[20] = {0x01, 0x00, 2, 4, 0x03, 0x00, 0x04, 0x01};
    memcpy(hub_local::P().key_refresh, kr, sizeof kr);
    mesh_gw_cmd_msg cmd{};
    hub_ncp_msg out{};
    ASSERT_EQ(0, t[12].gen(&cmd, &out));
    ASSERT_TRUE(host_take(&m));
    EXPECT_EQ(m.cmd_id, 12u);
    const bgapi_key_refresh_in *k = (const bgapi_key_refresh_in *)m.param;
    EXPECT_EQ(k->netkey_index, 1);
    EXPECT_EQ(k->appkey_count, 2);
    EXPECT_EQ(k->appkeys[0], 0x0003);
    EXPECT_EQ(k->appkeys[1], 0x0104);
    // Ends the exclusive state, whatever the generator made of it, so that the second call starts
    // from the same ground.
    mesh_gw_set_api_exclusive(0);
    // More application keys than the record holds: refused, nothing sent.
    hub_local::P().key_refresh[2] = 9;
    EXPECT_EQ(1, t[12].gen(&cmd, &out));
    EXPECT_FALSE(host_take(&m));
}

TEST_F(HubChains, ImportNetworkRestoresThenFormsItsGroups)
{
    start_gateway();
    static mesh_node_rec nodes[1];
    nodes[0] = mesh_node_rec{};
    nodes[0].addr = 0x0300;
    nodes[0].uuid_len = 16;
    memset(nodes[0].uuid, 0x33, 16);
    static mesh_ncp_restore_rec restore;
    restore = mesh_ncp_restore_rec{};
    restore.nodes = nodes;
    restore.node_count = 1;
    static mesh_gw_import_group groups[1];
    groups[0] = mesh_gw_import_group{};
    groups[0].appkey_index = 2;
    memcpy(groups[0].name, "den", 3);
    groups[0].ctrl_addr = 0xC010;
    // Restore record, groups, IV index 0x1234, one group and the new gateway address 0x2005. The
    // API takes it as bytes, so it is copied into a plain array; the nodes and groups behind the
    // pointers are not copied with it and are therefore static.
    mesh_gw_import_rec rec{&restore, groups, 0x1234, 1, 0x2005};
    uint8_t raw[32] = {0};
    memcpy(raw, &rec, sizeof rec);
    // Refused while another command runs: nothing goes to the NCP.
    ASSERT_EQ(mesh_gw_set_ttl(4, 0x2001), MESH_GW_OK);
    pass(3);
    hub_ncp_msg m;
    ASSERT_TRUE(host_take(&m));
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_import_network(raw), MESH_GW_OK);
    pass(3);
    EXPECT_FALSE(host_take(&m));
    EXPECT_EQ(statuses(10), std::vector<uint8_t>{2});
    // Answers the command that was in the way. The same import call is then accepted and carried
    // out.
    answer(0x58, hub_state_get()->gen[32].obj->pending->seq, {1});
    pass(3);
    g_slot_calls.clear();
    ASSERT_EQ(mesh_gw_import_network(raw), MESH_GW_OK);
    auto got = serve([](uint32_t, size_t) { return true; });
    // One restore and then six binds, one for each model the gateway uses with the single group.
    // The bind carries the group's application key index 2.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].cmd, 1u);
    for (size_t i = 1; i < got.size(); i++) {
        EXPECT_EQ(got[i].cmd, 8u);
    }
    EXPECT_EQ(got[1].model.appkey_idx, 2);
    // Two reports come for one import: first 1, then 0 at the end of the chain. The network file
    // must then hold the new address and IV index.
    EXPECT_EQ(statuses(10), (std::vector<uint8_t>{1, 0}));
    EXPECT_TRUE(mesh_dt_node_find(0x0300, nullptr));
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_find("den", &g), MESH_ST_OK);
    EXPECT_EQ(g.appkey_index, 2);
    EXPECT_EQ(g.ctrl_addr, 0xC010);
    mesh_nwk_info info;
    mesh_nwk_info_read(&info);
    EXPECT_EQ(info.addr, 0x2005);
    EXPECT_EQ(info.iv_index, 0x1234u);
}

TEST_F(HubCore, ASystemFaultLeavesTheRequestsWithTheHostSideToIt)
{
    start_gateway();
    mesh_gw_set_prov_ready(1);
    uint8_t uuid[17] = {16}, mac[6] = {1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 2; i++) {
        uuid[1] = (uint8_t)i;
        ASSERT_EQ(mesh_gw_add_device(uuid, mac, nullptr, 0).status, MESH_GW_OK);
    }
    pass(4);
    EXPECT_EQ(get_dynamic_cmdObj_list()->count, 2);
    // The fault answers no request, so its number is 0. The hub gives up its command objects at
    // once.
    answer(MESH_RSP_SYSTEM_FAULT, 0, {0});
    pass(3);
    EXPECT_EQ(get_dynamic_cmdObj_list()->count, 0);
    // Both requests are still the host side's to read (and free).
    for (int i = 0; i < 2; i++) {
        hub_ncp_msg m;
        ASSERT_TRUE(host_take(&m));
        EXPECT_EQ(m.cmd_id, 11u);
        // The two requests keep their order and are still readable: the objects were freed, but
        // the blocks in the queue were not. They belong to whoever takes them, so the test frees
        // them.
        EXPECT_EQ(((const mesh_gw_add_device_blk *)m.param)->uuid[0], i);
        mesh_gw_free(m.param);
    }
}

TEST_F(HubCore, GenericSendsGoAsTheHostSidesRequestWithTransactionNumbers)
{
    start_gateway();
    add_node(0x0040);
    mesh_gw_send_rec rec{0x0040, 1, 0x1000, 2, 0x00, {1}, 1};
    for (uint8_t tid = 0; tid < 3; tid++) {
        g_slot_calls.clear();
        // The call in the middle is a get and the other two are sends. All three take their
        // transaction number from one counter, so the numbers 0, 1, 2 run across both kinds.
        mesh_gw_dyn_rt rt = tid == 1 ? mesh_gw_gw_client_get(&rec) : mesh_gw_gw_send(&rec);
        ASSERT_EQ(rt.status, MESH_GW_OK);
        pass();
        hub_ncp_msg m;
        ASSERT_TRUE(host_take(&m));
        EXPECT_EQ(m.cmd_id, tid == 1 ? 21u : 20u);
        const bgapi_generic_in *g = (const bgapi_generic_in *)m.param;
        EXPECT_EQ(g->model_id, 0x1000);
        EXPECT_EQ(g->element, 1);
        EXPECT_EQ(g->addr, 0x0040);
        EXPECT_EQ(g->appkey_idx, 2);
        EXPECT_EQ(g->tid, tid);
        ASSERT_EQ(g->len, 1);
        EXPECT_EQ(g->params[0], 1);
        answer(tid == 1 ? 0x49 : 0x48, m.seq, {1});
        pass();
        const SlotCall *s = slot(tid == 1 ? 28 : 24);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->status, 0);
        // The report carries the handle the API returned, which lets a caller match it to its
        // request.
        EXPECT_EQ(s->value, rt.agentHandle);
    }
    // Not to the gateway's own address.
    g_slot_calls.clear();
    // The gateway's own address is refused like an unknown one: the call is accepted, and the
    // report in slot 24 says not found.
    rec.dest = 0x2001;
    ASSERT_EQ(mesh_gw_gw_send(&rec).status, MESH_GW_OK);
    pass();
    ASSERT_NE(slot(24), nullptr);
    EXPECT_EQ(slot(24)->status, HUB_ST_NOT_FOUND);
}

TEST_F(HubChains, AGroupControlWhoseValueFailedEndsWithTwo)
{
    start_gateway();
    mesh_group_rec g;
    ASSERT_EQ(mesh_nwk_group_add_save("hall", &g), MESH_ST_OK);
    for (bool value_ok : {true, false}) {
        g_slot_calls.clear();
        ASSERT_EQ(mesh_gw_ctrl_on_off("hall", 1), MESH_GW_OK);
        // The chain has two commands, 15 first and then 19, which carries the value. Just the
        // second is made to fail. The first report is 1 in both cases, and the last one, 0 or 2,
        // gives the outcome.
        auto got = serve([&](uint32_t cmd, size_t) { return cmd != 19 || value_ok; }, 10);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].cmd, 15u);
        EXPECT_EQ(got[1].cmd, 19u);
        EXPECT_EQ(statuses(20), (std::vector<uint8_t>{1, (uint8_t)(value_ok ? 0 : 2)})) << value_ok;
    }
}

} // namespace
