// The engine interface over the transition core: files loaded by path and by text, the pieces of
// a file, DP commands to frames, DP reads to read frames, frames to DPs and to read-table texts.
#include "dp_trans_util.h"
#include "kora_matter_com_protocol.h"
#include "kora_matter_eng_inf.h"
#include "pkl_root.h"

#include <gtest/gtest.h>

#include <random>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Key under which SetUp loads full.json before each test; a test that needs another file loads it
// under a key of its own.
const char *const LIGHT = "1_kpid_light_01_2";

// A DP command of typed DPs (freed with cmd_free).
struct Dp {
    // The value is taken from s when type is PROP_STR and from v for the other types; the unused
    // one is ignored.
    uint8_t id;
    uint8_t type;
    int32_t v;
    const char *s;
};

// Builds the command as one zeroed block. An empty vector is allowed and gives a command with
// dps_cnt 0, which InputChecks uses to provoke the refusal.
recv_obj_dp_cmd *obj_cmd(const std::vector<Dp> &dps, const char *dev = "000d6f0000aabbcc")
{
    // The DPs lie directly behind the header in the same allocation, so the size has to grow with
    // the vector: two DPs add two obj_dp_data.
    auto *c = (recv_obj_dp_cmd *)calloc(1, sizeof(recv_obj_dp_cmd) + dps.size() * sizeof(obj_dp_data));
    c->cid = strdup(dev);
    c->dps_cnt = (uint32_t)dps.size();
    for (size_t i = 0; i < dps.size(); i++) {
        c->dps[i].dpid = dps[i].id;
        c->dps[i].type = dps[i].type;
        if (dps[i].type == PROP_STR) {
            // The text is borrowed, not copied: it has to outlive the command, and cmd_free leaves
            // it alone. The tests pass string literals.
            c->dps[i].value.dp_str = (char *)dps[i].s;
        } else {
            // Bool and enum DPs are written through dp_value too, so this relies on the value's
            // members sharing their storage.
            c->dps[i].value.dp_value = dps[i].v;
        }
    }
    return c;
}

// Undoes obj_cmd only: the copied device id first, since its pointer lies in the block freed after
// it. Raw commands own no id here and are released with a plain free.
void cmd_free(recv_obj_dp_cmd *c)
{
    free(c->cid);
    free(c);
}

std::string hex(const uint8_t *p, size_t n)
{
    return fx::hex_of(std::string((const char *)p, n));
}

// A frame without payload gives an empty text. The frame itself must not be null, so tests check
// the frame count before they pass frame(i).
std::string frame_hex(const matter_frame *f) { return f->msg != nullptr ? hex(f->msg, f->msg_len) : ""; }

// A frame that enters the engine (the frame owns its copies).
matter_frame *in_frame(uint8_t subtp, uint16_t ep, uint32_t cid, std::vector<uint32_t> ids,
                       std::vector<uint32_t> lens, const std::string &payload)
{
    // Zeroed memory from the pal allocator, because the engine's own free functions release the
    // frame later; fields not set below stay 0 or null.
    auto *f = (matter_frame *)pal_calloc(1, sizeof(matter_frame));
    // 16 hex digits and the terminator. It is the same id as obj_cmd's default, and user_double
    // checks that it arrives.
    f->dev_id = (char *)pal_malloc(17);
    strcpy(f->dev_id, "000d6f0000aabbcc");
    f->subTp = subtp;
    f->ep = ep;
    f->cid = cid;
    // For attributes, lens needs one entry for each id, as it is indexed without a check, and the
    // ids have to fit the frame's fixed arrays. The lengths are not compared with the payload,
    // which lets tests build frames that contradict themselves.
    if (subtp == MATTER_STYPE_ATTRIBUTE) {
        f->aNum = (uint32_t)ids.size();
        for (size_t i = 0; i < ids.size(); i++) {
            f->aid[i] = ids[i];
            f->alen[i] = lens[i];
        }
    } else if (subtp == MATTER_STYPE_COMMAND) {
        // A command or event frame uses only the first id; further ids and the lengths are
        // ignored, and with no id the number is 0.
        f->cmd = ids.empty() ? 0 : ids[0];
    } else {
        f->evt = ids.empty() ? 0 : ids[0];
    }
    // An empty payload leaves msg null and msg_len 0, the form a command without parameters has.
    if (!payload.empty()) {
        f->msg = (uint8_t *)pal_malloc(payload.size());
        memcpy(f->msg, payload.data(), payload.size());
        f->msg_len = (uint16_t)payload.size();
    }
    return f;
}

// Moves the frames into a list with exactly as many slots, so freeing the list frees them as well.
// A frame must not be put into two lists. An empty vector gives the empty list that the engine
// refuses with -2.
matter_frame_list *list_of(std::vector<matter_frame *> frames)
{
    matter_frame_list *l = matter_frame_list_new((uint32_t)frames.size());
    for (matter_frame *f : frames) {
        l->frames[l->matter_frame_num++] = f;
    }
    return l;
}

// The DPs of one frames-to-DPs call.
struct Dps {
    // The members start out empty so that the destructor has defined values to work with even
    // after a refused call. The object owns what the call returned, so hand it on by pointer: a
    // copy would free the same buffers twice.
    obj_dp_data *obj = nullptr;
    uint32_t obj_cnt = 0;
    mt_raw_dp_record *raw[MATTER_FRAME_DPS_MAX] = {};
    uint32_t raw_cnt = 0;
    char *json = nullptr;
    uint32_t json_len = 0;
    int rc = 0;
    ~Dps()
    {
        // Each kind of result has its own release function: the object DPs as one array with its
        // count, the raw DPs one by one, the text with pal_free.
        matter_obj_dps_free(obj, obj_cnt);
        for (uint32_t i = 0; i < raw_cnt; i++) {
            matter_raw_dp_record_free(raw[i]);
        }
        pal_free(json);
    }
};

// Consumes the input list: it is freed whatever the call returned. Tests therefore read the
// results when the frames are already gone, so a result that pointed into a frame would show up as
// a use after free.
void frames_to_dps(const char *key, matter_frame_list *in, Dps *out)
{
    out->rc = kora_dp_eng_frames_to_dps_up(key, in, &out->obj, &out->obj_cnt, out->raw, &out->raw_cnt,
                                           MATTER_FRAME_DPS_MAX, &out->json, &out->json_len);
    matter_frame_list_free(in);
}

// The root directory, the log capture and the engine's mutex table are set up once for the suite.
// Each test then starts with only full.json loaded, an empty output list of 64 slots and an empty
// log.
class Engine : public ::testing::Test {
protected:
    // The engine's files lie under a root of their own, as on the board under its storage path.
    static fx::TempDir *root_;
    // Joined without a separator, so rel has to begin with a slash. Tests write files through this
    // path but give the engine the short form, such as /trans/full.json.
    static std::string at(const std::string &rel) { return root_->path() + rel; }
    static void SetUpTestSuite()
    {
        root_ = new fx::TempDir();
        // Has to come before the first load, because the engine finds the short paths under this
        // root.
        pkl_root_set(root_->path().c_str());
        ASSERT_EQ(0, fx::sh("mkdir -p " + at("/trans")));
        ASSERT_TRUE(fx::write_file(at("/trans/full.json"), dpt::fixture("full.json")));
        dpt::LogCapture::start();
        // Init without a mutex table is refused with -2, and the refusal does not stand in the way
        // of the proper init that follows.
        ASSERT_EQ(-2, kora_matter_eng_init(nullptr));
        ASSERT_EQ(0, kora_matter_eng_init(&dpt::os_mutexes()));
    }
    void SetUp() override
    {
        // Files stay loaded in the engine across tests, and a key that is already loaded is not
        // read again. Without the clear a test would see the keys of the one before it.
        kora_dp_eng_file_clear();
        ASSERT_EQ(0, kora_dp_eng_file_insert("/trans/full.json", LIGHT));
        out_ = matter_frame_list_new(64);
        // Cleared last, so that lines logged while loading cannot satisfy a test's search of the
        // log.
        dpt::LogCapture::clear();
    }
    void TearDown() override { matter_frame_list_free(out_); }
    static void TearDownTestSuite()
    {
        // The root setting is taken back before the directory it names is deleted.
        pkl_root_set(nullptr);
        delete root_;
    }
    // Translates the DPs under LIGHT into out_. The command is freed before the caller looks at
    // the frames, so they must not borrow anything from it.
    int down(const std::vector<Dp> &dps)
    {
        recv_obj_dp_cmd *c = obj_cmd(dps);
        int rc = kora_dp_eng_obj_dp_to_frames_down(LIGHT, c, out_);
        cmd_free(c);
        return rc;
    }
    // Gives null beyond the last frame; the list keeps ownership of what is returned.
    matter_frame *frame(uint32_t i) { return i < out_->matter_frame_num ? out_->frames[i] : nullptr; }
    matter_frame_list *out_ = nullptr;
};

fx::TempDir *Engine::root_;

// ---- files ----

TEST_F(Engine, LoadsByPathAndTextOnceAndRefusesWhatDoesNotRead)
{
    EXPECT_EQ(1, kora_dp_eng_file_exist(LIGHT));
    // A loaded key is not read again: the path may be gone.
    EXPECT_EQ(0, kora_dp_eng_file_insert("/nonexistent/file.json", LIGHT));
    // This text does not parse, yet the call gives 0: for a loaded key the new text is not even
    // looked at.
    EXPECT_EQ(0, kora_dp_eng_file_insert_by_str("not json", LIGHT));

    EXPECT_EQ(-1, kora_dp_eng_file_insert("/nonexistent/file.json", "k2"));
    // A directory opens but reads 0 bytes of its size.
    EXPECT_EQ(-1, kora_dp_eng_file_insert("/trans", "k2"));
    ASSERT_TRUE(fx::write_file(at("/trans/bad.json"), "{\"VID\":"));
    // The code tells how far a load got: -1 when the file cannot be read, -8 when the text is no
    // JSON, by path and by text alike, and -9 when it parses but lacks required parts, here with
    // VID alone.
    EXPECT_EQ(-8, kora_dp_eng_file_insert("/trans/bad.json", "k2"));
    EXPECT_EQ(-8, kora_dp_eng_file_insert_by_str("{\"VID\":", "k2"));
    EXPECT_EQ(-9, kora_dp_eng_file_insert_by_str("{\"VID\":1}", "k2"));
    // None of the refused loads above may leave an entry behind, or the valid load of k2 below
    // would be skipped as already done.
    EXPECT_EQ(0, kora_dp_eng_file_exist("k2"));

    ASSERT_TRUE(fx::write_file(at("/trans/min.json"), dpt::fixture("min.json")));
    EXPECT_EQ(0, kora_dp_eng_file_insert("/trans/min.json", "k2"));
    EXPECT_EQ(0, kora_dp_eng_file_insert_by_str(dpt::fixture("min.json").c_str(), "k3"));
    EXPECT_EQ(1, kora_dp_eng_file_exist("k2"));
    EXPECT_EQ(1, kora_dp_eng_file_exist("k3"));
    EXPECT_EQ(0, kora_dp_eng_file_remove("k2"));
    // Removing a key that is not loaded is an error of its own, while clearing gives 0.
    EXPECT_EQ(-6, kora_dp_eng_file_remove("k2"));
    EXPECT_EQ(0, kora_dp_eng_file_clear());
    EXPECT_EQ(0, kora_dp_eng_file_exist("k3"));
    EXPECT_EQ(-2, kora_dp_eng_file_insert(nullptr, "k"));
}

TEST_F(Engine, PiecesOfAFile)
{
    // The getters below hand out results that the caller owns, and each is released in its own
    // way: the text with pal_free, the description and the subscribe list with their own
    // functions.
    char *pro = nullptr;
    ASSERT_EQ(0, kora_dp_engine_get_pro_data(LIGHT, &pro));
    EXPECT_STREQ("{\"EPs\":[1],\"RTable\":[]}", pro);
    pal_free(pro);

    mt_des *des = nullptr;
    ASSERT_EQ(0, kora_dp_eng_get_z3_des(LIGHT, &des));
    EXPECT_EQ(1, des->ep_num);
    kora_dp_eng_mt_des_free(des);

    // Command 64 of cluster 6 is listed as in- and out-command: the out-command wins.
    mt_des_cmd *cmd = nullptr;
    ASSERT_EQ(0, kora_dp_eng_get_z3_cmd(LIGHT, 6, 64, &cmd));
    // The two parameters identify the out-command. Their array is an allocation of its own and has
    // to be freed before the command that points to it.
    EXPECT_EQ(2, cmd->fmt_num);
    EXPECT_EQ(5, cmd->fmt[0].T);
    pal_free(cmd->fmt);
    pal_free(cmd);
    ASSERT_EQ(0, kora_dp_eng_get_z3_cmd(LIGHT, 6, 1, &cmd));
    EXPECT_EQ(1, cmd->fmt_num);
    pal_free(cmd->fmt);
    pal_free(cmd);
    EXPECT_EQ(-1, kora_dp_eng_get_z3_cmd(LIGHT, 6, 2, &cmd));

    subscribe_list *sl = nullptr;
    ASSERT_EQ(0, kora_dp_eng_get_subscribeList(LIGHT, &sl));
    EXPECT_EQ(1u, sl->num);
    kora_dp_eng_subscribe_list_free(sl);

    read_table *rt = nullptr;
    ASSERT_EQ(0, kora_dp_eng_get_read_table(LIGHT, &rt));
    EXPECT_EQ(2u, rt->num);
    EXPECT_STREQ("a", rt->entry[0].AName);
    pal_free(rt);

    uint8_t ps = 0;
    EXPECT_EQ(0, kora_dp_eng_get_powerSource(LIGHT, &ps));
    EXPECT_EQ(1, ps);

    // min.json loads although it has none of these optional parts; each getter then reports -1
    // instead of an empty result.
    ASSERT_EQ(0, kora_dp_eng_file_insert_by_str(dpt::fixture("min.json").c_str(), "min"));
    EXPECT_EQ(-1, kora_dp_eng_get_powerSource("min", &ps));
    EXPECT_EQ(-1, kora_dp_engine_get_pro_data("min", &pro));
    EXPECT_EQ(-1, kora_dp_eng_get_z3_des("min", &des));
    EXPECT_EQ(-1, kora_dp_eng_get_read_table("min", &rt));
    EXPECT_EQ(-1, kora_dp_eng_get_subscribeList("min", &sl));
    EXPECT_EQ(-1, kora_dp_eng_get_powerSource("absent", &ps));
    // A missing part and a missing file both give -1, so the log line is what tells them apart.
    EXPECT_TRUE(dpt::LogCapture::has("dp_engine kora_dp_eng_get_powerSource file not exist, absent"));
}

// ---- DPs to frames ----

TEST_F(Engine, OneByteResultOnSid255IsTheCommandId)
{
    // The same DP twice in one command is not merged: each gives a frame, in the order of the
    // command.
    ASSERT_EQ(0, down({{1, PROP_BOOL, 1, nullptr}, {1, PROP_BOOL, 0, nullptr}}));
    ASSERT_EQ(2u, out_->matter_frame_num);
    for (uint32_t i = 0; i < 2; i++) {
        matter_frame *f = frame(i);
        EXPECT_EQ(MATTER_STYPE_COMMAND, f->subTp);
        EXPECT_EQ(6u, f->cid);
        EXPECT_EQ(1, f->ep);
        EXPECT_EQ(1u, f->action);
        // The single result byte becomes the command id, 1 for true and 0 for false. It is used up
        // by that, which is why payload and format are empty below.
        EXPECT_EQ(i == 0 ? 1u : 0u, f->cmd);
        EXPECT_EQ(0, f->msg_len);
        EXPECT_EQ(nullptr, f->msg);
        EXPECT_EQ(nullptr, f->fmt);
    }
}

TEST_F(Engine, CommandWithPayloadAndFormat)
{
    ASSERT_EQ(0, down({{2, PROP_VALUE, 1000, nullptr}}));
    ASSERT_EQ(1u, out_->matter_frame_num);
    matter_frame *f = frame(0);
    EXPECT_EQ(8u, f->cid);
    EXPECT_EQ(4u, f->cmd);
    // 1000 is scaled to 254, so the first field is fe; the second field is two zero bytes. The
    // format text describes the same layout, 1 + 2 = 3 bytes.
    EXPECT_EQ("fe0000", frame_hex(f));
    EXPECT_STREQ("[{\"L\":1,\"F\":1,\"T\":4},{\"L\":2,\"T\":5}]", f->fmt);
}

TEST_F(Engine, AttributesJoinPerClusterAndEndpoint)
{
    // One DP feeds three attributes here: 3 and 4 on endpoint 1 and 7 on endpoint 2. Those with
    // equal cluster and endpoint share a frame, hence two frames.
    ASSERT_EQ(0, down({{3, PROP_VALUE, 0x1234, nullptr}}));
    ASSERT_EQ(2u, out_->matter_frame_num);
    matter_frame *f = frame(0);
    EXPECT_EQ(MATTER_STYPE_ATTRIBUTE, f->subTp);
    EXPECT_EQ(0x300u, f->cid);
    EXPECT_EQ(1, f->ep);
    EXPECT_EQ(4u, f->action);
    ASSERT_EQ(2u, f->aNum);
    EXPECT_EQ(3u, f->aid[0]);
    EXPECT_EQ(4u, f->aid[1]);
    EXPECT_EQ(2u, f->alen[0]);
    EXPECT_EQ(2u, f->alen[1]);
    EXPECT_EQ(5u, f->atype[0]);
    EXPECT_EQ(5u, f->atype[1]);
    // Each attribute holds 0x1234 with its low byte first, 34 12, and the two values follow each
    // other in the order of aid.
    EXPECT_EQ("34123412", frame_hex(f));
    // Parsed and printed again so that the comparison does not depend on the spacing of the joined
    // format text.
    cJSON *fmt = cJSON_Parse(f->fmt);
    ASSERT_NE(nullptr, fmt);
    EXPECT_EQ("[{\"L\":2,\"F\":1,\"T\":5},{\"L\":2,\"F\":1,\"T\":5}]", dpt::print(fmt));
    cJSON_Delete(fmt);
    // The endpoint-2 attribute of the same cluster has a frame of its own.
    matter_frame *g = frame(1);
    EXPECT_EQ(2, g->ep);
    ASSERT_EQ(1u, g->aNum);
    EXPECT_EQ(7u, g->aid[0]);
    EXPECT_EQ("3412", frame_hex(g));
}

TEST_F(Engine, SubMapEventsOfTheSwitchCluster)
{
    // The enum value selects a whole event, id and payload together: 0 gives event 6 with bytes 00
    // 03, 1 gives event 5 with bytes 00 02.
    ASSERT_EQ(0, down({{4, PROP_ENUM, 0, nullptr}, {4, PROP_ENUM, 1, nullptr}}));
    ASSERT_EQ(2u, out_->matter_frame_num);
    EXPECT_EQ(MATTER_STYPE_EVENT, frame(0)->subTp);
    EXPECT_EQ(59u, frame(0)->cid);
    EXPECT_EQ(6u, frame(0)->evt);
    EXPECT_EQ("0003", frame_hex(frame(0))); // multi-press: byte 1 is the node's id
    EXPECT_EQ(5u, frame(1)->evt);
    EXPECT_EQ("0002", frame_hex(frame(1)));
}

TEST_F(Engine, DpWithoutRuleGoesToTheCommonProtocolAndFailingDpsGiveNothing)
{
    // DP 4 with value 9 fails, but the call still gives 0 because DP 50 produced a frame.
    ASSERT_EQ(0, down({{50, PROP_VALUE, 300, nullptr}, {4, PROP_ENUM, 9, nullptr}}));
    ASSERT_EQ(1u, out_->matter_frame_num);
    matter_frame *f = frame(0);
    EXPECT_EQ(MATTER_COM_CID, f->cid);
    EXPECT_EQ(1, f->ep);
    EXPECT_EQ(0u, f->cmd);
    // The record is the DP id (0x32 = 50), the type, a length of 4 and the value, 300 =
    // 0x0000012c. The high byte comes first here, unlike in the attribute payloads above.
    EXPECT_EQ("3202040000012c", frame_hex(f));
    EXPECT_TRUE(dpt::LogCapture::has("dp_engine find trans_node fail use common_protocol dpID[50] "));
    // The filter takes the common protocol's frame out of the list, which also leaves the list
    // empty for the checks below.
    EXPECT_EQ(0, kora_dp_eng_frames_filter_com(out_, MATTER_COM_FILTER_ZIGBEE));
    EXPECT_EQ(0u, out_->matter_frame_num);

    // Every DP fails (no subMap entry for 9): -1 and nothing out.
    EXPECT_EQ(-1, down({{4, PROP_ENUM, 9, nullptr}}));
    EXPECT_EQ(0u, out_->matter_frame_num);
    // -2 stands for input that is refused outright, -1 for input that was accepted but gave
    // nothing, such as a key without a file.
    EXPECT_EQ(-2, kora_dp_eng_obj_dp_to_frames_down(LIGHT, nullptr, out_));
    recv_obj_dp_cmd *c = obj_cmd({{2, PROP_VALUE, 10, nullptr}});
    EXPECT_EQ(-1, kora_dp_eng_obj_dp_to_frames_down("absent", c, out_));
    EXPECT_TRUE(dpt::LogCapture::has("dp_engine not find trans_file_node.absent"));
    cmd_free(c);

    // A raw DP without rule.
    auto *raw = (recv_raw_dp_cmd *)calloc(1, sizeof(recv_raw_dp_cmd) + 2);
    raw->dpid = 60;
    raw->len = 2;
    raw->data[0] = 0xAB;
    raw->data[1] = 0xCD;
    ASSERT_EQ(0, kora_dp_eng_raw_dp_to_frames_down(LIGHT, raw, out_));
    ASSERT_EQ(1u, out_->matter_frame_num);
    // The same record layout for a raw DP: id 0x3c = 60, type 0, length 2, then the bytes
    // unchanged.
    EXPECT_EQ("3c0002abcd", frame_hex(frame(0)));
    // A raw DP without data is refused as bad input, like an object command without DPs.
    raw->len = 0;
    EXPECT_EQ(-2, kora_dp_eng_raw_dp_to_frames_down(LIGHT, raw, out_));
    free(raw);
}

TEST_F(Engine, InputChecks)
{
    recv_obj_dp_cmd *none = obj_cmd({});
    EXPECT_EQ(-2, kora_dp_eng_obj_dp_to_frames_down(LIGHT, none, out_));
    EXPECT_TRUE(dpt::LogCapture::has("dp_engine input obj_dp num == 0"));
    EXPECT_EQ(-2, kora_dp_eng_obj_dp_to_frames_down(nullptr, none, out_));
    cmd_free(none);

    // The second frame claims 3 bytes and has none: refused before any translation.
    matter_frame *bad = in_frame(MATTER_STYPE_ATTRIBUTE, 1, 6, {0}, {1}, "");
    // Set by hand, since in_frame keeps msg and msg_len in step.
    bad->msg_len = 3;
    Dps dps;
    frames_to_dps(LIGHT, list_of({in_frame(MATTER_STYPE_ATTRIBUTE, 1, 6, {0}, {1}, "\x01"), bad}), &dps);
    EXPECT_EQ(-2, dps.rc);
    // The first frame alone would give DP 1, so a count of 0 shows that the whole list is checked
    // before any frame is translated.
    EXPECT_EQ(0u, dps.obj_cnt);
    Dps empty;
    frames_to_dps(LIGHT, list_of({}), &empty);
    EXPECT_EQ(-2, empty.rc);
}

TEST_F(Engine, OutputListCapacityIsARefusalNotAnOverrun)
{
    matter_frame_list *small = matter_frame_list_new(1);
    recv_obj_dp_cmd *c = obj_cmd({{3, PROP_VALUE, 1, nullptr}, {2, PROP_VALUE, 10, nullptr}});
    // With one slot, DP 3 gets no frame at all rather than half of its two, and the slot stays
    // free for DP 2. The call gives 0 because DP 2 succeeded.
    EXPECT_EQ(0, kora_dp_eng_obj_dp_to_frames_down(LIGHT, c, small)); // DP 3 needs 2 frames
    ASSERT_EQ(1u, small->matter_frame_num);
    EXPECT_EQ(8u, small->frames[0]->cid);
    cmd_free(c);
    matter_frame_list_free(small);
}

// ---- reads ----

TEST_F(Engine, ReadsForReadableAttributes)
{
    // A read needs only the DP ids, so types and values are left at 0.
    recv_obj_dp_cmd *c = obj_cmd({{1, 0, 0, nullptr}, {5, 0, 0, nullptr}, {2, 0, 0, nullptr}, {99, 0, 0, nullptr}});
    ASSERT_EQ(0, kora_dp_eng_dp_read_to_frames(LIGHT, c, out_));
    cmd_free(c);
    // DP 1 gives the frame for cluster 6 and DP 5 the one for 0x300, with its attributes 0 and 1
    // joined. DP 2 adds none, and DP 99 has no rule and is only logged.
    ASSERT_EQ(2u, out_->matter_frame_num);
    EXPECT_EQ(6u, frame(0)->cid);
    EXPECT_EQ(3u, frame(0)->action);
    EXPECT_EQ(1u, frame(0)->aNum);
    EXPECT_EQ(nullptr, frame(0)->fmt);
    EXPECT_EQ(0x300u, frame(1)->cid);
    ASSERT_EQ(2u, frame(1)->aNum);
    EXPECT_EQ(0u, frame(1)->aid[0]);
    EXPECT_EQ(1u, frame(1)->aid[1]);
    EXPECT_EQ(0, frame(1)->msg_len);
    EXPECT_TRUE(dpt::LogCapture::has("dp_engine find trans_node error,dpID[99]"));
}

// ---- frames to DPs ----

TEST_F(Engine, AttributeReportAndCommandDefaults)
{
    Dps d;
    frames_to_dps(LIGHT, list_of({in_frame(MATTER_STYPE_ATTRIBUTE, 1, 6, {0}, {1}, "\x01"),
                                   in_frame(MATTER_STYPE_COMMAND, 1, 6, {2}, {}, ""),
                                   in_frame(MATTER_STYPE_ATTRIBUTE, 1, 8, {0}, {1}, "\xfe")}),
                  &d);
    ASSERT_EQ(0, d.rc);
    ASSERT_EQ(3u, d.obj_cnt);
    EXPECT_EQ(1, d.obj[0].dpid);
    EXPECT_EQ(PROP_BOOL, d.obj[0].type);
    EXPECT_EQ(1, d.obj[0].value.dp_bool);
    // Command 2 has no rule of its own: the cluster's "SID" 255 rule gets the command id.
    EXPECT_EQ(6, d.obj[1].dpid);
    EXPECT_EQ(PROP_ENUM, d.obj[1].type);
    EXPECT_EQ(2u, d.obj[1].value.dp_enum);
    EXPECT_EQ(2, d.obj[2].dpid);
    // The way back from the command test: level 254 is scaled to 1000.
    EXPECT_EQ(1000, d.obj[2].value.dp_value);
    EXPECT_EQ(0u, d.raw_cnt);
    // The read-table text is a run of objects joined by commas, without enclosing brackets. It
    // carries the value as reported, 254, not the scaled 1000 of the DP, and its length leaves out
    // the terminator.
    EXPECT_EQ("{\"a\":1},{\"b\":254}", std::string(d.json != nullptr ? d.json : ""));
    EXPECT_EQ(strlen("{\"a\":1},{\"b\":254}"), d.json_len);
}

TEST_F(Engine, TwoAttributesBuildOneColourText)
{
    // Hue 254 (360 degrees) and saturation 127 (500 of 1000) of one report, one DP 5; the same
    // DP in a second frame is a DP of its own.
    Dps d;
    frames_to_dps(LIGHT, list_of({in_frame(MATTER_STYPE_ATTRIBUTE, 1, 0x300, {0, 1}, {1, 1}, "\xfe\x7f"),
                                   in_frame(MATTER_STYPE_ATTRIBUTE, 1, 0x300, {1}, {1}, "\xfe")}),
                  &d);
    ASSERT_EQ(0, d.rc);
    ASSERT_EQ(2u, d.obj_cnt);
    EXPECT_EQ(5, d.obj[0].dpid);
    ASSERT_EQ(PROP_STR, d.obj[0].type);
    ASSERT_NE(nullptr, d.obj[0].value.dp_str);
    std::string colour = d.obj[0].value.dp_str;
    ASSERT_EQ(12u, colour.size()) << colour;
    // Three groups of four hex digits: 360 is 0168 and 500 is 01f4. Only the length of the whole
    // text covers the third group.
    EXPECT_EQ("016801f4", colour.substr(0, 8)) << colour;
    EXPECT_EQ(5, d.obj[1].dpid);
    ASSERT_NE(nullptr, d.obj[1].value.dp_str);
    // Saturation 254 becomes 1000, which is 03e8 in the second group. The other groups are not
    // checked, as this frame reports no hue.
    EXPECT_EQ("03e8", std::string(d.obj[1].value.dp_str).substr(4, 4)) << d.obj[1].value.dp_str;
}

// A report's diagnostic lines go out in one write; standard output keeps the order in which its
// attributes print: the report gives what its attributes give one by one, a light function's lines
// between the numeric rules' lines, a failing rule's error after its own lines.
TEST_F(Engine, OneReportPrintsWhatItsAttributesPrintOneByOne)
{
    // Writes one ClusterDP entry that turns a report of attribute sid into DP dpid, with the same
    // function number fn on the cluster and the DP side.
    auto rule = [](uint32_t sid, int fn, const char *fmt, int dpid, int dptype) {
        return std::string("{\"Direct\":2,\"Cluster\":{\"EPID\":1,\"CID\":768,\"SType\":2,\"SID\":") +
               std::to_string(sid) + ",\"Act\":6,\"MType\":1,\"MName\":" + std::to_string(fn) +
               ",\"MFmt\":\"" + fmt + "\"},\"DP\":{\"DPID\":" + std::to_string(dpid) +
               ",\"DPType\":" + std::to_string(dptype) + ",\"MType\":1,\"MName\":" + std::to_string(fn) + "}}";
    };
    // The format is a JSON text inside a JSON string, so its quotes need a backslash that survives
    // the C++ literal as well.
    const char *u16 = "[{\\\"L\\\":2,\\\"F\\\":1,\\\"T\\\":5}]";
    const char *bad = "[{\\\"L\\\":2,\\\"F\\\":1,\\\"T\\\":4}]"; // type 4 is no 2-byte type
    const char *u8 = "[{\\\"L\\\":1,\\\"F\\\":1,\\\"T\\\":4}]";
    std::string file = "{\"VID\":1,\"MPID\":1,\"KPID\":\"kpid_out\",\"FVer\":\"1.0.0\",\"EVer\":\"0.0.12\","
                       "\"ClusterDP\":[" +
                       rule(0, 1, u16, 101, PROP_VALUE) + "," + rule(1, 1, bad, 102, PROP_VALUE) + "," +
                       rule(3, 9, u8, 103, PROP_STR) + "," + rule(4, 1, u16, 104, PROP_VALUE) + "," +
                       rule(5, 1, u16, 105, PROP_VALUE) + "," + rule(6, 1, u16, 106, PROP_VALUE) + "]}";
    ASSERT_EQ(0, kora_dp_eng_file_insert_by_str(file.c_str(), "out"));
    // Attributes 4 to 6 share their format: 5 is one byte long (another "total_len"), 6 is as 4.
    const std::vector<uint32_t> ids = {0, 3, 1, 4, 5, 6}, lens = {2, 1, 2, 2, 1, 2};
    // The length is given because the data contains zero bytes. By lens it splits into 10 00, 7f,
    // 20 00, 30 00, 40 and 50 00; attribute 5 gets one byte although its format says two.
    const std::string bytes("\x10\x00\x7f\x20\x00\x30\x00\x40\x50\x00", 10);
    pal_log_set_level(LOG_LEVEL_ERR); // lines are held only while debug lines are off
    // Translates one report frame and returns what it wrote to standard output. The DPs are
    // dropped, as only the printed lines matter here.
    auto printed = [](const std::vector<uint32_t> &a, const std::vector<uint32_t> &l, const std::string &b) {
        testing::internal::CaptureStdout();
        Dps d;
        frames_to_dps("out", list_of({in_frame(MATTER_STYPE_ATTRIBUTE, 1, 768, a, l, b)}), &d);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    };
    std::string whole = printed(ids, lens, bytes);
    std::string one_by_one;
    // The offset is advanced before i, so it grows by the length of the attribute just handled: 0,
    // 2, 3, 5, 7, 8. Swapping the two would add the next attribute's length.
    for (size_t i = 0, off = 0; i < ids.size(); off += lens[i], i++) {
        one_by_one += printed({ids[i]}, {lens[i]}, bytes.substr(off, lens[i]));
    }
    // SetUp does not set the level, so it has to be put back here for the later tests that search
    // the log for lines.
    pal_log_set_level(LOG_LEVEL_DEBUG);
    EXPECT_EQ(one_by_one, whole);
    size_t bad_line = whole.find(std::string("c_josn_str :") + "[{\"L\":2,\"F\":1,\"T\":4}].\n");
    size_t error = whole.find("Error: param len:2 not support data type:4.\n");
    // Searched from the end, this is the line of the last attribute, 6; the find below gives the
    // line of attribute 0. The failing rule's lines have to lie between them.
    size_t last = whole.rfind("c_josn_str :[{\"L\":2,\"F\":1,\"T\":5}].\n");
    ASSERT_NE(std::string::npos, bad_line) << whole;
    EXPECT_LT(bad_line, error) << whole;
    EXPECT_LT(error, last) << whole;
    size_t first = whole.find("c_josn_str :[{\"L\":2,\"F\":1,\"T\":5}].\n");
    size_t light = whole.find("HEX_STR:str:");
    EXPECT_NE(std::string::npos, whole.find("len:2 type:5 total_len:1\n")) << whole;
    EXPECT_LT(first, light) << whole;
    EXPECT_LT(light, bad_line) << whole;
}

// Attributes of one parameter written in different format texts print each their own text, also
// when a text comes back after another one; a file loaded later with the same texts prints them
// as well.
TEST_F(Engine, ReportAttributesOfEqualParametersPrintTheirOwnFormatTexts)
{
    auto rule = [](uint32_t sid, const char *fmt, int dpid) {
        return std::string("{\"Direct\":2,\"Cluster\":{\"EPID\":1,\"CID\":768,\"SType\":2,\"SID\":") +
               std::to_string(sid) + ",\"Act\":6,\"MType\":1,\"MName\":1,\"MFmt\":\"" + fmt +
               "\"},\"DP\":{\"DPID\":" + std::to_string(dpid) + ",\"DPType\":" + std::to_string(PROP_VALUE) + ",\"MType\":1,\"MName\":1}}";
    };
    // All three describe the same parameter: b has its keys in another order and c has spaces.
    // Only a comparison of the texts themselves can tell them apart.
    const char *a = "[{\\\"L\\\":2,\\\"F\\\":1,\\\"T\\\":5}]";
    const char *b = "[{\\\"T\\\":5,\\\"L\\\":2,\\\"F\\\":1}]";
    const char *c = "[{\\\"L\\\":2, \\\"F\\\":1, \\\"T\\\":5}]";
    // The rules use the texts in the order a, b, a, c, a, so text a returns once after b and once
    // after c.
    auto file = [&](const char *kpid) {
        return std::string("{\"VID\":1,\"MPID\":1,\"KPID\":\"") + kpid +
               "\",\"FVer\":\"1.0.0\",\"EVer\":\"0.0.12\",\"ClusterDP\":[" + rule(0, a, 101) + "," +
               rule(1, b, 102) + "," + rule(3, a, 103) + "," + rule(4, c, 104) + "," + rule(7, a, 105) + "]}";
    };
    ASSERT_EQ(0, kora_dp_eng_file_insert_by_str(file("kpid_fmt1").c_str(), "fmt1"));
    ASSERT_EQ(0, kora_dp_eng_file_insert_by_str(file("kpid_fmt2").c_str(), "fmt2"));
    const std::vector<uint32_t> ids = {0, 1, 3, 4, 7}, lens = {2, 2, 2, 2, 2};
    // The values 1 to 5, two bytes each with the low byte first, so attribute i of the list has to
    // arrive as DP 101 + i with value 1 + i.
    const std::string bytes("\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00", 10);
    const std::string ta = "c_josn_str :[{\"L\":2,\"F\":1,\"T\":5}].\n";
    const std::string tb = "c_josn_str :[{\"T\":5,\"L\":2,\"F\":1}].\n";
    const std::string tc = "c_josn_str :[{\"L\":2, \"F\":1, \"T\":5}].\n";
    const std::string param = "_mt_to_dp_param_handle_351 len:2 type:5 total_len:2\n";
    // The exact output for one report: each attribute prints its own format text and then the
    // parameter line, which is the same for all five.
    const std::string want = ta + param + tb + param + ta + param + tc + param + ta + param;
    pal_log_set_level(LOG_LEVEL_ERR); // lines are held only while debug lines are off
    // fmt1 comes a second time so that its output is also compared after another file has been in
    // use.
    for (const char *key : {"fmt1", "fmt2", "fmt1"}) {
        testing::internal::CaptureStdout();
        Dps d;
        frames_to_dps(key, list_of({in_frame(MATTER_STYPE_ATTRIBUTE, 1, 768, ids, lens, bytes)}), &d);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(want, out) << key;
        ASSERT_EQ(5u, d.obj_cnt) << key;
        for (uint32_t i = 0; i < 5; i++) {
            EXPECT_EQ(101 + (int)i, d.obj[i].dpid);
            EXPECT_EQ(1 + (int)i, d.obj[i].value.dp_value);
        }
    }
    pal_log_set_level(LOG_LEVEL_DEBUG);
}

TEST_F(Engine, SameDpIdTwiceInOneCommandFrameGivesTwoDps)
{
    Dps d;
    frames_to_dps(LIGHT, list_of({in_frame(MATTER_STYPE_COMMAND, 1, 6, {64}, {}, "\x05")}), &d);
    ASSERT_EQ(0, d.rc);
    // Unlike the two attributes that build one colour text, two rules on one command stay separate
    // DPs even with equal ids.
    ASSERT_EQ(2u, d.obj_cnt);
    EXPECT_EQ(8, d.obj[0].dpid);
    EXPECT_EQ(8, d.obj[1].dpid);
    EXPECT_EQ(5, d.obj[1].value.dp_value);
}

TEST_F(Engine, CommonProtocolRawAttributesAndRefusals)
{
    Dps d;
    // Five frames, of which two give something: the common record gives DP 50 and cluster 0xFC00
    // gives raw DP 7. The event, the frame with lengths that do not fit and the attribute without
    // a rule are only logged.
    frames_to_dps(LIGHT,
                  list_of({in_frame(MATTER_STYPE_ATTRIBUTE, 1, MATTER_COM_CID, {0}, {7}, std::string("\x32\x02\x04\x00\x00\x01\x2c", 7)),
                           in_frame(MATTER_STYPE_ATTRIBUTE, 1, 0xFC00, {1}, {2}, "\xaa\xbb"),
                           in_frame(MATTER_STYPE_EVENT, 1, 59, {1}, {}, "\x01"),
                           in_frame(MATTER_STYPE_ATTRIBUTE, 1, 6, {0, 1}, {1, 4}, "\x01\x02"),
                           in_frame(MATTER_STYPE_ATTRIBUTE, 1, 6, {9}, {1}, "\x01")}),
                  &d);
    ASSERT_EQ(0, d.rc);
    // The fourth frame claims 1 + 4 bytes but holds 2. It gives no DP at all, not even for
    // attribute 0, whose single byte is there.
    ASSERT_EQ(1u, d.obj_cnt);
    EXPECT_EQ(50, d.obj[0].dpid);
    EXPECT_EQ(PROP_VALUE, d.obj[0].type);
    EXPECT_EQ(300, d.obj[0].value.dp_value);
    ASSERT_EQ(1u, d.raw_cnt);
    EXPECT_EQ(7, d.raw[0]->dpid);
    EXPECT_EQ("aabb", hex(d.raw[0]->data, d.raw[0]->len));
    EXPECT_TRUE(dpt::LogCapture::has("dp engine not support event transtion to dp."));
    EXPECT_TRUE(dpt::LogCapture::has("past msg_len"));
    // The key in the log line is made of endpoint 1, cluster 6 and attribute 9.
    EXPECT_TRUE(dpt::LogCapture::has("dp_engine attribute to dp not support Key:0001_00000006_00000009 "));

    // A frame claiming more attributes than a frame holds is refused, not read past its arrays.
    matter_frame *wide = in_frame(MATTER_STYPE_ATTRIBUTE, 1, 6, {0}, {1}, "\x01");
    // Only the count is raised; the frame's arrays stay as they are.
    wide->aNum = MATTER_FRAME_ATTR_MAX + 1;
    Dps refused;
    frames_to_dps(LIGHT, list_of({wide}), &refused);
    // This is -1, not the -2 of the input checks: the list is accepted, but its only frame gives
    // nothing.
    EXPECT_EQ(-1, refused.rc);
    EXPECT_EQ(0u, refused.obj_cnt);

    Dps none;
    frames_to_dps(LIGHT, list_of({in_frame(MATTER_STYPE_EVENT, 1, 59, {1}, {}, "\x01")}), &none);
    EXPECT_EQ(-1, none.rc);
    EXPECT_EQ(nullptr, none.obj);
}

TEST_F(Engine, BoundedFuzzOfFramesAndCommands)
{
    // Random frames and DP commands against the full file: every result is a clean success or
    // refusal (the sanitizers watch the rest).
    std::mt19937 rng(77);
    const uint32_t cids[] = {6, 8, 0x300, 59, 0xFC00, MATTER_COM_CID, 0x1234};
    for (int round = 0; round < 1500; round++) {
        uint8_t subtp = (uint8_t)(rng() % 4);
        uint32_t cid = cids[rng() % (sizeof cids / sizeof cids[0])];
        uint32_t n = rng() % 4;
        std::vector<uint32_t> ids, lens;
        std::string payload;
        for (uint32_t i = 0; i < n; i++) {
            ids.push_back(rng() % 3 == 0 ? 255 : rng() % 8);
            lens.push_back(rng() % 5);
        }
        size_t plen = rng() % 12;
        for (size_t i = 0; i < plen; i++) {
            payload += (char)(rng() & 0xFF);
        }
        if (cid == MATTER_COM_CID && rng() % 2 == 0) {
            // The head announces DP 50 with 4 value bytes, while 0 to 11 random bytes follow, so
            // the record is sometimes cut short.
            payload = std::string("\x32\x02\x04", 3) + payload; // a record head, the rest random
        }
        // Subtype 0 is sent as 1, so the frames carry 1 to 3.
        matter_frame *f = in_frame(subtp == 0 ? 1 : subtp, (uint16_t)(1 + rng() % 2), cid, ids, lens, payload);
        if (subtp == MATTER_STYPE_ATTRIBUTE && payload.size() >= 2 && rng() % 2 == 0) {
            f->aNum = 1;
            // Random lengths seldom add up to the payload. Here the first attribute covers all of
            // it, so that translation gets past the length check; without a drawn id its id is 0.
            f->alen[0] = (uint32_t)payload.size(); // a consistent frame now and then
        }
        Dps d;
        frames_to_dps(LIGHT, list_of({f}), &d);
        // -2 would be wrong here: the list has a frame, and msg and msg_len agree.
        EXPECT_TRUE(d.rc == 0 || d.rc == -1) << round;

        std::vector<Dp> dps;
        // The limit is drawn again at each check. The first pass is certain and a fourth
        // impossible, so a command has one to three DPs and is not refused as empty.
        for (uint32_t i = 0; i < 1 + rng() % 3; i++) {
            uint8_t type = (uint8_t)(rng() % 5);
            dps.push_back({(uint8_t)(rng() % 10), type, (int32_t)rng(), type == PROP_STR ? "00b403e803e8" : nullptr});
        }
        int rc = down(dps);
        EXPECT_TRUE(rc == 0 || rc == -1) << round;
        // All rounds share out_ and its 64 slots, so its frames are freed by hand. The count has
        // to go back to 0, or TearDown would free them a second time.
        for (uint32_t i = 0; i < out_->matter_frame_num; i++) {
            matter_frame_free(out_->frames[i]);
        }
        out_->matter_frame_num = 0;
    }
}

// ---- user functions ----

int g_user_calls;
// Doubles the first payload byte into the object DP that the engine provides, and renames the DP
// through dpid. A result of -1 reports failure.
int user_double(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    g_user_calls++;
    EXPECT_STREQ("000d6f0000aabbcc", dev_id);
    auto *data = (mt_data *)src;
    auto *dp = (mt_trans_dp *)dst;
    // The payload may be empty, so its length is checked before the first byte is read.
    if (data->payload_len < 1) {
        return -1;
    }
    dp->mt_obj_dp->value.dp_value = data->payload[0] * 2;
    *dpid = 77;
    return 0;
}

TEST_F(Engine, UserFunctionsByNumberAndTheRegistryLimit)
{
    ASSERT_EQ(0, kora_dp_eng_user_func_register("func_name_1", user_double));
    // Fills the remaining slots so that the next registration hits the limit. The name filler is
    // accepted repeatedly, so names need not be unique.
    for (int i = 2; i <= MATTER_USER_FUNC_MAX; i++) {
        ASSERT_EQ(0, kora_dp_eng_user_func_register("filler", user_double)) << i;
    }
    EXPECT_EQ(-1, kora_dp_eng_user_func_register("one too many", user_double));
    EXPECT_EQ(user_double, matter_trans_expand_func_get(1001));
    // With all slots taken 1001 finds a function, while 1031 lies outside the registered numbers
    // and gives null.
    EXPECT_EQ(nullptr, matter_trans_expand_func_get(1031));

    cJSON *file = dpt::fixture_json("min.json");
    cJSON *node = cJSON_GetArrayItem(cJSON_GetObjectItem(file, "ClusterDP"), 0);
    // Direct 2, as in the report rules above, makes the entry apply to frames that become DPs.
    cJSON_SetNumberValue(cJSON_GetObjectItem(node, "Direct"), 2);
    cJSON *dp = cJSON_GetObjectItem(node, "DP");
    cJSON_SetNumberValue(cJSON_GetObjectItem(dp, "MName"), 1001);
    cJSON_SetNumberValue(cJSON_GetObjectItem(dp, "DPType"), 1);
    // Copied after the edits, so the second rule matches the same command and differs only in its
    // function number, 23, and its DP id, 3.
    cJSON *second = cJSON_Duplicate(node, 1);
    cJSON_SetNumberValue(cJSON_GetObjectItem(cJSON_GetObjectItem(second, "DP"), "MName"), 23);
    cJSON_SetNumberValue(cJSON_GetObjectItem(cJSON_GetObjectItem(second, "DP"), "DPID"), 3);
    // The array takes over the copy, so deleting file frees it too.
    cJSON_AddItemToArray(cJSON_GetObjectItem(file, "ClusterDP"), second);
    char *text = cJSON_PrintUnformatted(file);
    cJSON_Delete(file);
    ASSERT_EQ(0, kora_dp_eng_file_insert_by_str(text, "user"));
    cJSON_free(text);

    Dps d;
    // The payload byte 0x15 is 21, doubled to 42. Both rules match, but the one with function 23
    // only logs an error, so one DP comes out and the call still gives 0.
    frames_to_dps("user", list_of({in_frame(MATTER_STYPE_COMMAND, 1, 6, {1}, {}, "\x15")}), &d);
    ASSERT_EQ(0, d.rc);
    EXPECT_EQ(1, g_user_calls);
    ASSERT_EQ(1u, d.obj_cnt);
    EXPECT_EQ(77, d.obj[0].dpid); // the function changed the DP id
    EXPECT_EQ(42, d.obj[0].value.dp_value);
    EXPECT_TRUE(dpt::LogCapture::has("dp_engine not support this func_num[23]."));
}

TEST(EngineHelpers, PointerListAppendStaysWithinItsCapacity)
{
    void *dst[4] = {};
    // One slot counts as taken although it holds null: appending goes by the count, not by what
    // the slots contain.
    uint32_t cnt = 1;
    int a, b, c;
    void *src[3] = {&a, &b, &c};
    // Appending nothing is a success and changes nothing.
    EXPECT_EQ(0, kora_dp_eng_ptr_list_append(dst, &cnt, 4, src, 0));
    EXPECT_EQ(1u, cnt);
    // Three entries go to slots 1 to 3 and fill the list exactly: 1 + 3 = 4 is still within the
    // capacity.
    EXPECT_EQ(0, kora_dp_eng_ptr_list_append(dst, &cnt, 4, src, 3));
    EXPECT_EQ(4u, cnt);
    EXPECT_EQ(&c, dst[3]);
    // A single entry more is refused with -2, and the count stays at 4.
    EXPECT_EQ(-2, kora_dp_eng_ptr_list_append(dst, &cnt, 4, src, 1));
    EXPECT_EQ(4u, cnt);
}

} // namespace
