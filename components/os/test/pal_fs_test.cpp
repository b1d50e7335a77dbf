// Files and directories through the file-system port table, on a real temporary folder.
#include "pal_fs.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the port layer's file calls in a fresh temporary folder per test, and uses plain POSIX
// calls such as stat and symlink to set up or cross-check what the wrappers report. POSIX offers
// no call that only reads the umask, so the helper sets it to 0 and puts it back; a file created
// by another thread in between would get the wrong permissions.
mode_t umask_now()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

TEST(PalFs, ModeOfALinkIsTheLinksOwn)
{
    fx::TempDir d;
    ASSERT_TRUE(fx::write_file(d / "f", "abc"));
    ASSERT_EQ(0, symlink((d / "f").c_str(), (d / "l").c_str()));
    uint32_t mode = 0;
    // A call that followed the link would report the regular file f instead.
    ASSERT_EQ(0, pal_fs_mode((d / "l").c_str(), &mode));
    EXPECT_TRUE(S_ISLNK(mode));
    ASSERT_EQ(0, pal_fs_mode((d / "f").c_str(), &mode));
    EXPECT_TRUE(S_ISREG(mode));
    EXPECT_EQ(-1, pal_fs_mode((d / "missing").c_str(), &mode));
    EXPECT_EQ(-1, pal_fs_mode((d / "f").c_str(), nullptr));
}

TEST(PalFs, ExistenceSizeRenameRemove)
{
    fx::TempDir d;
    // Starts as true so that the false below must have been written by the call. A missing path is
    // a successful answer; -1 is what a null out-pointer gets.
    bool exist = true;
    EXPECT_EQ(0, pal_fs_is_exist((d / "x").c_str(), &exist));
    EXPECT_FALSE(exist);
    EXPECT_EQ(-1, pal_fgetsize((d / "x").c_str()));
    ASSERT_TRUE(fx::write_file(d / "x", "12345"));
    EXPECT_EQ(0, pal_fs_is_exist((d / "x").c_str(), &exist));
    EXPECT_TRUE(exist);
    EXPECT_EQ(5, pal_fgetsize((d / "x").c_str()));
    EXPECT_EQ(0, pal_fs_access((d / "x").c_str(), R_OK));
    EXPECT_EQ(0, pal_fs_rename((d / "x").c_str(), (d / "y").c_str()));
    EXPECT_EQ(0, pal_fs_remove((d / "y").c_str()));
    EXPECT_EQ(-1, pal_fs_remove((d / "y").c_str()));
    EXPECT_EQ(-1, pal_fs_is_exist((d / "y").c_str(), nullptr));
}

TEST(PalFs, DirectoryWalk)
{
    fx::TempDir d;
    ASSERT_EQ(0, pal_fs_mkdir((d / "sub").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat((d / "sub").c_str(), &st));
    // The expected mode is 0755 less the umask bits: a umask of 022 leaves 0755, one of 077 leaves
    // 0700.
    EXPECT_EQ(0755u & ~(unsigned)umask_now(), st.st_mode & 0777u);
    ASSERT_TRUE(fx::write_file(d / "file", "x"));
    PAL_DIR dir = nullptr;
    ASSERT_EQ(0, pal_dir_open(d.path().c_str(), &dir));
    // Directory order is not defined, so names are collected in sets, which also copy them out of
    // the entry.
    std::set<std::string> dirs, files;
    PAL_DIR_ENTRY e = nullptr;
    while (pal_dir_read(dir, &e) == 0) {
        const char *name = nullptr;
        bool is_dir = false, is_reg = false;
        ASSERT_EQ(0, pal_dir_name(e, &name));
        ASSERT_EQ(0, pal_dir_is_directory(e, &is_dir));
        ASSERT_EQ(0, pal_dir_is_regular(e, &is_reg));
        (is_dir ? dirs : files).insert(name);
        EXPECT_FALSE(is_dir && is_reg);
    }
    EXPECT_EQ(0, pal_dir_close(dir));
    EXPECT_EQ((std::set<std::string>{".", "..", "sub"}), dirs);
    EXPECT_EQ((std::set<std::string>{"file"}), files);
    EXPECT_EQ(-1, pal_dir_open((d / "none").c_str(), &dir));
    EXPECT_EQ(-1, pal_dir_name(nullptr, nullptr));
}

TEST(PalFs, StreamsReadWriteSeekTruncate)
{
    fx::TempDir d;
    std::string p = d / "data";
    PAL_FILE f = pal_fopen(p.c_str(), "w+");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(11, kora_hal_fwrite("line1\nline2", 11, f));
    EXPECT_EQ(0, pal_fflush(f));
    EXPECT_EQ(0, pal_fsync(pal_fileno(f)));
    EXPECT_EQ(0, pal_fseek(f, 0, SEEK_SET));
    char buf[32];
    ASSERT_NE(nullptr, pal_fgets(buf, sizeof(buf), f));
    EXPECT_STREQ("line1\n", buf);
    EXPECT_EQ('l', pal_fgetc(f));
    // After "line1\n" and the 'l', only "ine2" is left. The short read of 4 out of 10 sets the
    // end-of-file state and leaves the position at 11.
    EXPECT_EQ(4, kora_hal_fread(buf, 10, f));
    EXPECT_NE(0, pal_feof(f));
    EXPECT_EQ(11, pal_ftell(f));

    // Offsets beyond 2 GiB reach the byte they name (a sparse file).
    const int64_t far = (int64_t)3 << 30;
    // 3 << 30 is 3221225472, more than a signed 32-bit offset can hold (2147483647).
    EXPECT_EQ(0, pal_fseek(f, far, SEEK_SET));
    EXPECT_EQ(far, pal_ftell(f));
    EXPECT_EQ(1, kora_hal_fwrite("z", 1, f));
    // The truncation below works on the descriptor, past the stream's buffer. Without this flush
    // the "z" could be written after the cut and make the file grow again.
    EXPECT_EQ(0, pal_fflush(f));
    // The "z" at offset far made the size far + 1, so this cuts off two bytes.
    EXPECT_EQ(0, pal_ftruncate(pal_fileno(f), far - 1));
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    EXPECT_EQ(far - 1, (int64_t)st.st_size);
    EXPECT_EQ(0, pal_ftruncate(pal_fileno(f), 4));
    EXPECT_EQ(4, pal_fgetsize(p.c_str()));
    EXPECT_EQ(0, pal_fclose(f));

    EXPECT_EQ(nullptr, pal_fopen((d / "no/such").c_str(), "r"));
    EXPECT_EQ(nullptr, pal_fopen(nullptr, "r"));
    EXPECT_EQ(0, kora_hal_fread(buf, 1, nullptr));
    EXPECT_EQ(nullptr, pal_fgets(buf, sizeof(buf), nullptr));
}

} // namespace
