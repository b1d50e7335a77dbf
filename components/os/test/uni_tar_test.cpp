// The tar reader over archives written by Python's tarfile (tar_peer.py): the header forms it
// reads, the data it hands out, and every entry it refuses.
#include "uni_tar.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_fixtures.h"

namespace {

// The bytes of an archive, handed out in pieces of at most step bytes.
struct Source {
    std::string bytes;
    // at counts the bytes handed out so far, which also lets a test see how far the reader has
    // read. A small step forces short reads.
    size_t at = 0, step = 1 << 20;
};

// Gives the smallest of what was asked for, the step and what is left, so it returns 0 once the
// bytes run out. With a step of 7, a 512-byte header takes 74 reads: 73 of 7 bytes and one of 1.
long source_read(void *ctx, uint8_t *buf, size_t len)
{
    auto *s = static_cast<Source *>(ctx);
    size_t n = std::min({len, s->step, s->bytes.size() - s->at});
    memcpy(buf, s->bytes.data() + s->at, n);
    s->at += n;
    return (long)n;
}

// The reader is given the address of src at init, so both live in the fixture and stay in place
// while a test walks the archive. A test calls open() before walk() or data().
class UniTar : public ::testing::Test {
protected:
    fx::TempDir dir;
    Source src;
    uni_tar_reader r;

    void open(const std::string &kind, uint64_t bound = 1 << 20, size_t step = 1 << 20)
    {
        std::string out = dir / (kind + ".tar");
        ASSERT_EQ(fx::sh(fx::python() + " " + fx::source_dir() + "/components/os/test/tar_peer.py " + kind + " " + out),
                  0);
        // Starts again with at back at 0, since some tests open several archives one after
        // another.
        src = Source();
        ASSERT_TRUE(fx::read_file(out, &src.bytes));
        src.step = step;
        uni_tar_reader_init(&r, source_read, &src, bound);
    }
    // Every entry up to the end or the first fault: the code that ended the walk.
    int walk(std::vector<uni_tar_entry> *out = nullptr)
    {
        // uni_tar_next gives 1 for an entry, 0 at the end and otherwise a fault code. The same
        // struct is filled each time, so entries to be kept are copied out.
        uni_tar_entry e;
        int rc;
        while ((rc = uni_tar_next(&r, &e)) == 1)
            if (out)
                out->push_back(e);
        return rc;
    }
    std::string data()
    {
        std::string s;
        char b[100];
        long n;
        // The buffer is deliberately smaller than the file: 1284 bytes come as twelve pieces of
        // 100 and one of 84. The loop also stops on a fault, so the check after it tells a proper
        // end, 0, from an error.
        while ((n = uni_tar_read_data(&r, b, sizeof b)) > 0)
            s.append(b, (size_t)n);
        EXPECT_EQ(n, 0);
        return s;
    }
};

// Each byte value five times, zero included, then four letters: 5 * 256 + 4 = 1284 bytes. That is
// two full 512-byte blocks and 260 bytes of a third, so the 252 bytes of padding must not be
// handed out as data.
std::string expected_data()
{
    std::string s;
    for (int i = 0; i < 5; i++)
        for (int c = 0; c < 256; c++)
            s += (char)c;
    return s + "tail";
}

TEST_F(UniTar, ReadsUstarEntriesOfEveryKind)
{
    open("ustar", 1 << 20, 7); // the source hands out 7 bytes at a time
    struct {
        const char *name;
        uni_tar_kind kind;
        const char *link;
        uint64_t size;
    } want[] = {
        {"./", UNI_TAR_DIR, "", 0},
        {"fw/", UNI_TAR_DIR, "", 0},
        {"fw/app.bin", UNI_TAR_FILE, "", 1284},
        {"fw/empty", UNI_TAR_FILE, "", 0},
        {"fw/cur", UNI_TAR_SYMLINK, "app.bin", 0},
        {"fw/up", UNI_TAR_SYMLINK, "../fw/app.bin", 0},
        {"fw/hard", UNI_TAR_HARDLINK, "fw/app.bin", 0},
    };
    for (const auto &w : want) {
        uni_tar_entry e;
        ASSERT_EQ(uni_tar_next(&r, &e), 1) << w.name;
        EXPECT_STREQ(e.name, w.name);
        EXPECT_EQ(e.kind, w.kind) << w.name;
        EXPECT_STREQ(e.link, w.link) << w.name;
        EXPECT_EQ(e.size, w.size) << w.name;
        EXPECT_EQ(e.mtime, 1700000000) << w.name;
        if (w.kind == UNI_TAR_FILE) {
            EXPECT_EQ(e.mode, 0640u);
        }
        // Only fw/app.bin has data. It is read to its end here, so the next header must be found
        // after the padding.
        if (w.size) {
            EXPECT_EQ(data(), expected_data());
        }
    }
    uni_tar_entry e;
    EXPECT_EQ(uni_tar_next(&r, &e), 0);
    EXPECT_EQ(uni_tar_next(&r, &e), 0); // the end stays the end
}

TEST_F(UniTar, LongNamesInEveryHeaderForm)
{
    // 134 characters, more than the 100 bytes of a tar header's name field; the link target built
    // below has 121. Both need one of the extended forms.
    const std::string long_name = "deep/" + std::string(120, 'd') + "/file.bin";
    std::string long_link;
    for (int i = 0; i < 60; i++)
        long_link += "x/";
    long_link += "y";
    for (const char *kind : {"gnu_long", "pax_long", "ustar_prefix", "v7", "base256"}) {
        open(kind);
        uni_tar_entry e;
        ASSERT_EQ(uni_tar_next(&r, &e), 1) << kind;
        std::string k = kind;
        const char *name = k == "v7" ? "old/file" : k == "base256" ? "big" : long_name.c_str();
        EXPECT_STREQ(e.name, name) << kind;
        EXPECT_EQ(e.kind, UNI_TAR_FILE) << kind;
        EXPECT_EQ(e.size, 1284u) << kind;
        EXPECT_EQ(data(), expected_data()) << kind;
        // Only these two archives carry a second entry, a symlink whose target is too long for the
        // header.
        if (k == "gnu_long" || k == "pax_long") {
            ASSERT_EQ(uni_tar_next(&r, &e), 1) << kind;
            EXPECT_EQ(e.kind, UNI_TAR_SYMLINK);
            EXPECT_EQ(e.link, long_link) << kind;
        }
        EXPECT_EQ(uni_tar_next(&r, &e), 0) << kind;
    }
}

TEST_F(UniTar, UnreadDataIsSkipped)
{
    // walk() reads no data, so uni_tar_next itself has to pass over the 1284 bytes and their
    // padding. At 300 bytes a read, that takes several calls.
    open("ustar", 1 << 20, 300);
    std::vector<uni_tar_entry> all;
    EXPECT_EQ(walk(&all), 0);
    EXPECT_EQ(all.size(), 7u);
    EXPECT_STREQ(all.back().name, "fw/hard");
}

TEST_F(UniTar, RefusesUnsafeOrDamagedArchives)
{
    struct {
        const char *kind;
        int code;
    } cases[] = {
        {"absolute", UNI_TAR_ERR_NAME},        {"dotdot", UNI_TAR_ERR_NAME},
        {"dotdot_dir", UNI_TAR_ERR_NAME},      {"file_dot", UNI_TAR_ERR_NAME},
        {"pax_abs", UNI_TAR_ERR_NAME},         {"link_abs", UNI_TAR_ERR_LINK},
        {"link_out", UNI_TAR_ERR_LINK},        {"link_empty", UNI_TAR_ERR_LINK},
        {"hard_out", UNI_TAR_ERR_LINK},        {"fifo", UNI_TAR_ERR_TYPE},
        {"chardev", UNI_TAR_ERR_TYPE},         {"bad_checksum", UNI_TAR_ERR_HEADER},
        {"bad_size", UNI_TAR_ERR_HEADER},      {"cut_data", UNI_TAR_ERR_TRUNCATED},
        {"cut_header", UNI_TAR_ERR_TRUNCATED}, {"no_end", UNI_TAR_ERR_TRUNCATED},
        {"pax_then_end", UNI_TAR_ERR_TRUNCATED},
    };
    for (const auto &c : cases) {
        // Opening sets up the reader afresh, so the fault kept from one case does not reach the
        // next.
        open(c.kind);
        EXPECT_EQ(walk(), c.code) << c.kind;
        // The fault sticks.
        uni_tar_entry e;
        char b[8];
        EXPECT_EQ(uni_tar_next(&r, &e), c.code) << c.kind;
        EXPECT_EQ(uni_tar_read_data(&r, b, sizeof b), c.code) << c.kind;
        EXPECT_STRNE(uni_tar_strerror(c.code), "tar error");
    }
}

TEST_F(UniTar, EntryLargerThanTheBoundIsRefusedBeforeItsData)
{
    // One byte below the file's size. The walk stops after three headers, two folders and the
    // file, which makes the 1536 bytes checked below. A bound of exactly 1284 lets the file
    // through.
    open("ustar", 1283);
    std::vector<uni_tar_entry> seen;
    EXPECT_EQ(walk(&seen), UNI_TAR_ERR_SIZE);
    EXPECT_EQ(seen.size(), 2u); // the two folders before it
    EXPECT_EQ(src.at, 3u * 512); // nothing of its data was read
    open("ustar", 1284);
    EXPECT_EQ(walk(), 0);
}

TEST_F(UniTar, SourceFaultAndNullArguments)
{
    uni_tar_reader_init(&r, [](void *, uint8_t *, size_t) -> long { return -1; }, nullptr, 100);
    uni_tar_entry e;
    EXPECT_EQ(uni_tar_next(&r, &e), UNI_TAR_ERR_READ);
    // A null read function is not reported by init, which returns nothing here, but by the first
    // uni_tar_next.
    uni_tar_reader_init(&r, nullptr, nullptr, 100);
    EXPECT_EQ(uni_tar_next(&r, &e), UNI_TAR_ERR_PARAM);
    EXPECT_EQ(uni_tar_next(nullptr, &e), UNI_TAR_ERR_PARAM);
}

TEST(UniTarName, SafeNames)
{
    // Two dots are refused only as a whole path component, so "..a" and "a/..b" pass. "a/../b"
    // fails although it would stay inside the folder: names are judged by their parts and not
    // resolved.
    for (const char *n : {"a", "a/b", "./a", "a/./b", "a//b", "a/", "..a", "a..", "a/..b"})
        EXPECT_TRUE(uni_tar_name_safe(n)) << n;
    for (const char *n : {(const char *)"", "/a", "..", "../a", "a/..", "a/../b", "./../a", (const char *)nullptr})
        EXPECT_FALSE(uni_tar_name_safe(n)) << (n ? n : "null");
}

} // namespace
