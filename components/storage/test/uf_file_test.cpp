// User files: file calls, whole-file texts and directory helpers under a temporary root.
#include "uf_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pal_system.h"
#include "simplekv_io.h"
#include "test_fixtures.h"

namespace {

// Calls under test take logical paths such as "/cfg.json", while root.at() gives the same file's
// host path, so results are planted and inspected without going through the code being tested.
// gtest builds a new fixture, and with it a new TempRoot, for each test, so files of one test do
// not reach the next. Buffers handed out by the read calls belong to the caller and are released
// with pal_free.
struct UfFx : ::testing::Test {
    fx::TempRoot root{false};
};

TEST_F(UfFx, KvWriteReadRoundTrip) {
    ASSERT_EQ(0, mkdir_all("/customer"));
    const std::string text = "{\"a\":1,\"name\":\"panel\"}";
    ASSERT_EQ(0, uf_kv_write("/customer/uf.txt", (const uint8_t *)text.data(), text.size()));
    std::string on_disk;
    ASSERT_TRUE(fx::read_file(root.at("/customer/uf.txt"), &on_disk)); // logical path, rooted
    EXPECT_EQ(text, on_disk);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, uf_kv_read("/customer/uf.txt", &data, &len));
    // The length counts the terminating NUL: this text has 22 characters, so len is 23.
    EXPECT_EQ(text.size() + 1, len);
    EXPECT_EQ(text, std::string((const char *)data));
    pal_free(data);

    // A shorter text replaces the file whole.
    ASSERT_EQ(0, uf_kv_write("/customer/uf.txt", (const uint8_t *)"xy", 2));
    ASSERT_EQ(0, uf_kv_read("/customer/uf.txt", &data, &len));
    EXPECT_STREQ("xy", (const char *)data);
    EXPECT_EQ(3u, len);
    pal_free(data);
}

TEST_F(UfFx, KvReadLimitsAndErrors) {
    // 5000 bytes exceed what one read returns: the call still succeeds but yields the first 4096
    // bytes plus a NUL, hence 4097. A caller gets no error for the cut-off rest.
    ASSERT_TRUE(fx::write_file(root.at("/big"), std::string(5000, 'q')));
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, uf_kv_read("/big", &data, &len));
    EXPECT_EQ(4097u, len);
    EXPECT_EQ(std::string(4096, 'q'), std::string((const char *)data));
    pal_free(data);

    ASSERT_TRUE(fx::write_file(root.at("/empty"), ""));
    // An empty file gives the same code as a missing one, so callers cannot tell them apart by the
    // result.
    EXPECT_EQ(-18, uf_kv_read("/empty", &data, &len));
    EXPECT_EQ(-18, uf_kv_read("/missing", &data, &len));
    EXPECT_EQ(-2, uf_kv_read(nullptr, &data, &len));
    EXPECT_EQ(-2, uf_kv_read("/big", nullptr, &len));
    EXPECT_EQ(-2, uf_kv_write(nullptr, (const uint8_t *)"a", 1));
    EXPECT_EQ(-2, uf_kv_write("/x", nullptr, 1));
    EXPECT_EQ(-1, uf_kv_write("/no/such/dir/x", (const uint8_t *)"a", 1));
    // Zero length with a valid pointer fails with -1 here, not with the -2 of a null argument;
    // uf_user_param_write answers -2 for its zero length.
    EXPECT_EQ(-1, uf_kv_write("/nothing", (const uint8_t *)"a", 0));

    // Bytes after an embedded NUL read as zero.
    ASSERT_TRUE(fx::write_file(root.at("/nul"), std::string("ab\0cd", 5)));
    // The length still covers the file's 5 bytes plus the NUL, although the text ends after "ab";
    // len is therefore not strlen + 1.
    ASSERT_EQ(0, uf_kv_read("/nul", &data, &len));
    EXPECT_EQ(6u, len);
    EXPECT_EQ(0, memcmp(data, "ab\0\0\0\0", 6));
    pal_free(data);
}

TEST_F(UfFx, UserParamsInWorkingDirectory) {
    char cwd[4096];
    // The parameter file is found relative to the working directory, which belongs to the whole
    // process, so the old directory is kept here and restored at the end.
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(root.path().c_str()));
    EXPECT_EQ(-2, uf_user_param_write(nullptr, 3));
    EXPECT_EQ(-2, uf_user_param_write((const uint8_t *)"abc", 0));
    uint8_t *data = nullptr;
    uint32_t len = 0;
    // This must run before the first successful write, while the file does not exist yet.
    EXPECT_EQ(-18, uf_user_param_read(&data, &len));
    EXPECT_EQ(-2, uf_user_param_read(nullptr, &len));
    ASSERT_EQ(0, uf_user_param_write((const uint8_t *)"p=1", 3));
    ASSERT_EQ(0, uf_user_param_read(&data, &len));
    EXPECT_STREQ("p=1", (const char *)data);
    pal_free(data);
    EXPECT_EQ(0, access((root.path() + "/" UF_USER_PARAM_FILE).c_str(), F_OK));
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(UfFx, MkdirAllMakesEveryLevel) {
    struct {
        const char *path;
        const char *made;
    } cases[] = {
        {"/a/b/c", "/a/b/c"},
        {"/a/b/c", "/a/b/c"}, // again: all exist
        {"/d/e/", "/d/e"},
        {"/f", "/f"},
    };
    // Rows run in order on one root: the second passes only because existing levels count as
    // success, and the third shows that a trailing slash adds no level.
    for (auto &c : cases) {
        EXPECT_EQ(0, mkdir_all(c.path)) << c.path;
        struct stat st;
        ASSERT_EQ(0, stat(root.at(c.made).c_str(), &st)) << c.made;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    EXPECT_EQ(0, mkdir_all(""));
    EXPECT_EQ(-2, mkdir_all(nullptr));
    // A file in the way stops the walk with the port's error.
    ASSERT_TRUE(fx::write_file(root.at("/file"), "x"));
    // Success from uni_fs_mkdir does not prove that a directory is there; mkdir_all notices the
    // plain file only when it tries to create the level below it.
    EXPECT_EQ(0, uni_fs_mkdir("/file")); // exists, whatever kind
    EXPECT_NE(0, mkdir_all("/file/sub"));
}

TEST_F(UfFx, RemoveExistAndModes) {
    EXPECT_EQ(0, uni_fs_remove("/missing"));
    ASSERT_TRUE(fx::write_file(root.at("/r"), "x"));
    EXPECT_EQ(1, uni_fs_exist("/r"));
    EXPECT_EQ(1, ufexist("/r"));
    // Owner read only, then owner write only, so that each query is seen to answer for its own
    // permission.
    chmod(root.at("/r").c_str(), 0400);
    EXPECT_EQ(1, uni_fs_is_readable("/r"));
    EXPECT_EQ(0, uni_fs_is_writable("/r"));
    chmod(root.at("/r").c_str(), 0200);
    EXPECT_EQ(0, uni_fs_is_readable("/r"));
    EXPECT_EQ(1, uni_fs_is_writable("/r"));
    EXPECT_EQ(0, uni_fs_is_readable("/missing"));
    EXPECT_EQ(0, uni_fs_remove("/r"));
    EXPECT_EQ(0, uni_fs_exist("/r"));
    mkdir_all("/dir/sub");
    // Directories are removed by the same call as files, but only when empty, so the child has to
    // go first.
    EXPECT_NE(0, uni_fs_remove("/dir")); // not empty
    EXPECT_EQ(0, uni_fs_remove("/dir/sub"));
    EXPECT_EQ(0, uni_fs_remove("/dir"));
}

TEST_F(UfFx, FileCalls) {
    UF_FILE *fp = ufopen("/calls.bin", "w+");
    ASSERT_NE(nullptr, fp);
    unsigned char data[64];
    for (int i = 0; i < 64; i++) data[i] = (unsigned char)i;
    EXPECT_EQ(64, ufwrite(fp, data, 64));
    EXPECT_EQ(0, ufflush(fp));
    EXPECT_EQ(0, ufsync(uffileno(fp)));
    // Origin 2 is the end of the file: 64 - 16 = 48. Each byte equals its offset, so ufgetc
    // returns 48 and the following read starts with 49.
    EXPECT_EQ(0, ufseek(fp, -16, 2));
    EXPECT_EQ(48, uftell(fp));
    EXPECT_EQ(48, ufgetc(fp));
    unsigned char buf[8];
    EXPECT_EQ(8, ufread(fp, buf, 8));
    EXPECT_EQ(49, buf[0]);
    EXPECT_EQ(0, ufseek(fp, 0, 0));
    EXPECT_EQ(0, ufeof(fp));
    EXPECT_EQ(0, ufclose(fp));
    EXPECT_EQ(64, ufgetsize("/calls.bin"));
    EXPECT_EQ(-1, ufgetsize("/none"));
    EXPECT_EQ(0, ufaccess("/calls.bin", F_OK));
    EXPECT_EQ(0, ufdelete("/calls.bin"));
    EXPECT_EQ(nullptr, ufopen("/calls.bin", "r"));
}

// A replaced file is whole after a power cut at any of the replacement's writes and syncs: the
// old text before the rename, the new one after it; owner-only, and no temporary file is left by
// a replacement that ended.
TEST_F(UfFx, ReplaceLeavesTheOldOrTheNewFileAfterAPowerCut) {
    const std::string old_text = "{\"old\":1}", new_text(3000, 'n');
    struct Case {
        int cut_at; // the n-th write or sync of the replacement; 0: none
        const std::string *want;
    } cases[] = {{1, &old_text}, {2, &old_text}, {0, &new_text}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cut_at);
        // Every round starts from the old text again, written by the parent, where no cut is
        // armed.
        ASSERT_EQ(0, uf_file_replace("/cfg.json", (const uint8_t *)old_text.data(), (uint32_t)old_text.size()));
        // The simulated cut kills the process, so the replacement runs in a child; the model and
        // the armed cut stay there too.
        pid_t pid = fork();
        if (pid == 0) {
            kvio_powercut_model(1);
            // cut_at counts from 1 but the call counts from 0: case 2 passes 1, and case 0 arms
            // nothing.
            if (c.cut_at)
                kvio_crash_at(c.cut_at - 1, 1);
            int r = uf_file_replace("/cfg.json", (const uint8_t *)new_text.data(), (uint32_t)new_text.size());
            // _exit ends the child without returning to gtest, which would destroy its copy of the
            // fixture while the parent still needs the directory.
            _exit(r == 0 ? 0 : 3);
        }
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        // Also fails if an armed cut never fires, so a replacement with fewer steps cannot pass
        // unnoticed.
        EXPECT_EQ(c.cut_at != 0, WIFSIGNALED(st));
        std::string on_disk;
        ASSERT_TRUE(fx::read_file(root.at("/cfg.json"), &on_disk));
        EXPECT_EQ(*c.want, on_disk);
        struct stat sb;
        ASSERT_EQ(0, stat(root.at("/cfg.json").c_str(), &sb));
        EXPECT_EQ(0600u, sb.st_mode & 0777);
        // A cut may leave the temporary file behind, so its absence is required only of the round
        // that finished.
        if (!c.cut_at) {
            EXPECT_NE(0, access(root.at("/cfg.json.tmp").c_str(), F_OK));
        }
    }
    EXPECT_EQ(-2, uf_file_replace(nullptr, (const uint8_t *)"a", 1));
    EXPECT_EQ(-2, uf_file_replace("/x", nullptr, 1));
    EXPECT_EQ(-1, uf_file_replace("/no/such/dir/x", (const uint8_t *)"a", 1));
    EXPECT_NE(0, access(root.at("/no/such/dir/x.tmp").c_str(), F_OK));
    // Null data is accepted when the length is 0 and produces an empty file; with length 1 it is
    // -2.
    ASSERT_EQ(0, uf_file_replace("/empty.json", nullptr, 0));
    // Starts non-empty so that the comparison proves the read replaced the content.
    std::string on_disk = "x";
    ASSERT_TRUE(fx::read_file(root.at("/empty.json"), &on_disk));
    EXPECT_EQ("", on_disk);
}

TEST_F(UfFx, PrintfScanfAndGets) {
    UF_FILE *fp = ufopen("/fmt.txt", "w+");
    ASSERT_NE(nullptr, fp);
    EXPECT_EQ(12, ufprintf(fp, "seq=%d v=%s\n", 42, "ok"));
    EXPECT_EQ(-1, ufprintf(fp, "%s", std::string(300, 'z').c_str())); // does not fit: refused
    EXPECT_EQ(-1, ufprintf(fp, "%s", ""));
    ufseek(fp, 0, 0);
    int seq = 0;
    char v[8] = {0};
    // The second argument is the number of bytes to take from the file: 11 is the line without its
    // newline. The width in %2s keeps the text within v.
    EXPECT_EQ(2, ufscanf(fp, 11, "seq=%d v=%2s", &seq, v));
    EXPECT_EQ(42, seq);
    EXPECT_STREQ("ok", v);
    ufseek(fp, 0, 0);
    char line[32];
    EXPECT_EQ(line, ufgets(line, sizeof line, fp));
    EXPECT_STREQ("seq=42 v=ok\n", line);
    // End of file straight after the first line shows that the refused prints wrote nothing.
    EXPECT_EQ(nullptr, ufgets(line, sizeof line, fp));
    ufseek(fp, 0, 0);
    // The file holds only 12 bytes, so the scan fails even though 100 is merely a request size.
    EXPECT_EQ(-1, ufscanf(fp, 100, "%d", &seq)); // fewer bytes than asked
    EXPECT_EQ(-1, ufscanf(fp, 300, "%d", &seq));
    ufclose(fp);
}

} // namespace
