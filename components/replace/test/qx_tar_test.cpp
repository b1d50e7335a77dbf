// File compression and tar archives, checked against zlib itself, Python's tarfile, GNU tar and
// bsdtar; and the small list and file helpers of the sub-device replacement.
#include "kora_gw_subdev_ext_api.h"
#include "pal_log.h"
#include "qx_tar.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>

namespace {

using fx::slurp;
using fx::write_file;

// Bytes that compress somewhat, as the gateway's records do: texts with counters and noise.
std::string sample(size_t n, uint32_t seed = 1)
{
    // The generator is a fixed recurrence on the seed with wrapping 32-bit arithmetic, so the same
    // size and seed give the same bytes on every call. Tests rely on this: they call sample again
    // with the same arguments to get the expected content instead of keeping a copy.
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        s += "{\"devId\":\"dev" + std::to_string(seed % 977) + "\",\"grp\":" + std::to_string((seed >> 8) % 13) +
             ",\"k\":\"" + std::to_string(seed) + "\"}\n";
    }
    // The loop stops at the end of a whole text line, so the last one is cut here to make the
    // length exactly n. For n = 0 the loop does not run and the result is empty.
    s.resize(n);
    return s;
}

// The stream zlib makes of the bytes in one call with the same settings.
std::string deflate_at_once(const std::string &in)
{
    // The level, window and memory settings all shape the output. They must stay equal to those of
    // the compressor under test, or the byte comparison fails though both streams are valid.
    z_stream zs{};
    // EXPECT is used because ASSERT returns from the function without a value, which does not
    // compile in a function that returns a string.
    EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY));
    // deflateBound needs an initialised stream and gives the worst-case size, so the one Z_FINISH
    // call below has room to reach Z_STREAM_END. The string is then cut to total_out.
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = (Bytef *)in.data();
    zs.avail_in = (uInt)in.size();
    zs.next_out = (Bytef *)&out[0];
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Work files have two names. The qx_tar calls get the logical path from lp(), while the test's own
// reads, stat calls and shell commands use at(), the same file's place under the temporary root.
// GoogleTest builds a new fixture for each test, so each one has its own root member.
class QxTar : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_ERR);
        // The directories are made up front because several tests write to dir/a and out without
        // creating them. A fatal failure here keeps the test body from running.
        ASSERT_EQ(0, fx::sh("mkdir -p '" + root.at("/tmp/w/dir/a") + "' '" + root.at("/tmp/w/out") + "'"));
    }
    // Logical path of a work file, and its place on this machine.
    static std::string lp(const std::string &n) { return "/tmp/w/" + n; }
    std::string at(const std::string &n) const { return root.at(lp(n)); }
    bool put(const std::string &n, const std::string &data) { return write_file(at(n), data); }
    // A command that exits non-zero is recorded as a failure with its text, but its output is
    // still returned, so the caller's comparison also runs and shows what was printed.
    std::string sh_out(const std::string &cmd)
    {
        std::string out;
        EXPECT_EQ(0, fx::sh(cmd, &out)) << cmd;
        return out;
    }
    fx::TempRoot root{false};
};

TEST_F(QxTar, CompressMakesTheOneShotStreamAndRoundTrips)
{
    // Sizes around the 10240-byte pieces: the stream is the same as deflating all at once.
    for (size_t n : {0ul, 1ul, 10239ul, 10240ul, 10241ul, 3 * 10240ul + 7, 200000ul}) {
        // The trace adds the size to any failure message inside the loop, since the line number
        // alone does not tell which round failed.
        SCOPED_TRACE(n);
        std::string data = sample(n, (uint32_t)n);
        ASSERT_TRUE(put("in", data));
        ASSERT_EQ(0, qx_tar_file_compress(lp("in").c_str(), lp("in.tar.gz").c_str()));
        std::string z = slurp(at("in.tar.gz"));
        ASSERT_GE(z.size(), 2u);
        // These are the two zlib header bytes: 0x78 for deflate with a 32 KiB window, 0xda for the
        // highest compression class. Read as one number, 0x78da is 30938 = 31 * 998, and a zlib
        // header must be a multiple of 31.
        EXPECT_EQ("\x78\xda", z.substr(0, 2));
        // Equality holds only if the pieces are fed without a flush between them. A sync flush
        // would add bytes at each boundary and still decompress correctly, so the round trip below
        // would not notice it.
        EXPECT_EQ(deflate_at_once(data), z);
        ASSERT_EQ(0, qx_tar_file_uncompress(lp("in.tar.gz").c_str(), lp("back").c_str()));
        EXPECT_EQ(data, slurp(at("back")));
        struct stat st;
        ASSERT_EQ(0, stat(at("in.tar.gz").c_str(), &st));
        // The mask drops the file type bits of st_mode. What remains must be read and write for
        // the owner alone.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
}

TEST_F(QxTar, UncompressFaults)
{
    std::string data = sample(50000);
    std::string z = deflate_at_once(data);
    // A zlib stream ends in a four-byte Adler-32 checksum. Cutting just those four bytes leaves
    // all the data decodable, yet the call must still fail. Bytes after a complete stream, on the
    // other hand, are ignored.
    struct Case {
        const char *what;
        std::string bytes;
        int rt;
    } cases[] = {
        {"empty file", "", QX_TAR_ERR_WRITE},
        {"stream cut short", z.substr(0, z.size() / 2), QX_TAR_ERR_WRITE},
        {"trailer missing", z.substr(0, z.size() - 4), QX_TAR_ERR_WRITE},
        {"not a zlib stream", "hello, this is plain text", QX_TAR_ERR_WRITE},
        {"a gzip member", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", QX_TAR_ERR_WRITE},
        {"bytes after the stream", z + "trailing junk", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put("z", c.bytes));
        EXPECT_EQ(c.rt, qx_tar_file_uncompress(lp("z").c_str(), lp("out/z").c_str()));
        if (c.rt == 0) {
            EXPECT_EQ(data, slurp(at("out/z")));
        }
    }
    EXPECT_EQ(QX_TAR_ERR_OPEN, qx_tar_file_uncompress(lp("absent").c_str(), lp("out/x").c_str()));
    EXPECT_EQ(QX_TAR_ERR_OPEN, qx_tar_file_compress(lp("absent").c_str(), lp("out/x").c_str()));
    // The loop left the stream with trailing junk in this file. A good stream is put back so that
    // the missing output directory is the one thing that can fail in the next call.
    ASSERT_TRUE(put("z", z));
    EXPECT_EQ(QX_TAR_ERR_OPEN, qx_tar_file_uncompress(lp("z").c_str(), lp("no/such/dir/x").c_str()));
    EXPECT_EQ(QX_TAR_ERR_PARAM, qx_tar_file_compress(nullptr, lp("x").c_str()));
}

TEST_F(QxTar, BoundedUncompressStopsAtTheBound)
{
    // 3 MiB of zeros deflate to a few kilobytes: a bound below it refuses the stream, and what
    // was written never passes the bound.
    std::string zeros(3u << 20, '\0');
    ASSERT_TRUE(put("bomb", deflate_at_once(zeros)));
    // The input is smaller than two of the bounds below, 10240 and 100000, so a check on the
    // compressed size would let it through. The refusal has to come from counting the output.
    ASSERT_LT(slurp(at("bomb")).size(), 8000u);
    // The last bound is 3145727, one byte less than the content. Together with the call after the
    // loop, which passes with 3145728, it shows that the bound is inclusive.
    for (uint64_t bound : {(uint64_t)0, (uint64_t)10240, (uint64_t)100000, (uint64_t)(3u << 20) - 1}) {
        SCOPED_TRACE(bound);
        EXPECT_EQ(QX_TAR_ERR_TOO_LARGE, qx_tar_file_uncompress_max(lp("bomb").c_str(), lp("out/b").c_str(), bound));
        // A refused call may leave a partial output file, so its size is checked rather than its
        // absence.
        EXPECT_LE(slurp(at("out/b")).size(), bound);
    }
    ASSERT_EQ(0, qx_tar_file_uncompress_max(lp("bomb").c_str(), lp("out/b").c_str(), 3u << 20));
    EXPECT_EQ(zeros, slurp(at("out/b")));
}

TEST_F(QxTar, WalkSeesEveryEntryOrRefusesTheArchive)
{
    ASSERT_TRUE(put("one", sample(700, 1)));
    ASSERT_TRUE(put("two", ""));
    for (const char *f : {"one", "two"})
        ASSERT_EQ(0, qx_tar_file_add(lp(f).c_str(), lp("a.tar").c_str()));
    // Read before qx_tar_finish, this copy has both entries but not the two zero records that end
    // an archive.
    std::string open_tar = slurp(at("a.tar"));
    ASSERT_EQ(0, qx_tar_finish(lp("a.tar").c_str()));
    const std::string tar = slurp(at("a.tar"));
    std::string bad_second = tar;
    // The first entry takes a 512-byte header and 700 bytes padded to 1024, so the second header
    // starts at 1536. Changing one byte of its name field leaves the stored checksum wrong.
    bad_second[1536 + 10] ^= 1;
    // A header claiming 8 GiB - 1 bytes in all twelve bytes of its size field.
    std::string huge = tar.substr(0, 512);
    // The octal value is 8^11 - 1 = 8589934591, or 0x1FFFFFFFF. Cut to a signed 32-bit number it
    // would be -1 and pass any upper bound, so the case needs the size to be handled in 64 bits.
    // No terminator is left in the field either.
    memcpy(&huge[124], "077777777777", 12);
    // A tar checksum counts its own eight bytes as spaces, so they are blanked before summing. The
    // header must carry a correct sum, or it would be refused for that and not for its size.
    memset(&huge[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char ch : huge)
        sum += ch;
    // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits are enough.
    // snprintf writes them and a NUL, and the eighth byte keeps its space.
    snprintf(&huge[148], 8, "%06o", sum);
    huge += std::string(1024, '\0');
    // The archive is printed as hex because it is full of NUL bytes and travels here as the text
    // output of a command. The loop below turns each pair of digits back into a byte.
    const std::string sym = sh_out(fx::python() + " -c \"import tarfile,io,sys\nb=io.BytesIO()\nt=tarfile.open(fileobj=b,"
                                                 "mode='w')\ni=tarfile.TarInfo('one')\ni.type=tarfile.SYMTYPE\n"
                                                 "i.linkname='two'\nt.addfile(i)\nt.close()\n"
                                                 "sys.stdout.write(b.getvalue().hex())\"");
    std::string link;
    for (size_t i = 0; i + 1 < sym.size(); i += 2)
        link += (char)std::stoi(sym.substr(i, 2), nullptr, 16);
    // The seen column fixes the order of work. Size, checksum and entry type are checked before
    // the callback, so a refused entry is not reported. The data is passed over after it: an
    // archive cut at 700 bytes, 188 into the first entry's data, still reports "one:700 " before
    // the error.
    struct Case {
        const char *what;
        std::string bytes;
        uint64_t bound;
        int rt;
        const char *seen;
    } cases[] = {
        {"finished archive", tar, 700, 0, "one:700 two:0 "},
        {"not finished: the entries before its end", open_tar, 700, 0, "one:700 two:0 "},
        {"an entry above the bound", tar, 699, QX_TAR_ERR_TOO_LARGE, ""},
        {"a size field of 077777777777", huge, (uint64_t)INT32_MAX, QX_TAR_ERR_TOO_LARGE, ""},
        {"second header damaged", bad_second, 700, QX_TAR_ERR_CHKSUM, "one:700 "},
        {"cut inside the first entry", tar.substr(0, 700), 700, QX_TAR_ERR_SEEK, "one:700 "},
        {"a link", link, 700, QX_TAR_ERR_ENTRY, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put("t.tar", c.bytes));
        std::string seen;
        // A lambda without captures converts to a plain function pointer, so the string that
        // collects the names goes through the user pointer.
        EXPECT_EQ(c.rt, qx_tar_walk(lp("t.tar").c_str(), c.bound,
                                    [](void *u, const char *name, uint64_t size) {
                                        *(std::string *)u += std::string(name) + ":" + std::to_string(size) + " ";
                                        return 0;
                                    },
                                    &seen));
        EXPECT_EQ(c.seen, seen);
    }
    // The callback's refusal ends the walk with its code.
    ASSERT_TRUE(put("t.tar", tar));
    EXPECT_EQ(-77, qx_tar_walk(lp("t.tar").c_str(), 700, [](void *, const char *, uint64_t) { return -77; }, nullptr));
    EXPECT_EQ(QX_TAR_ERR_OPEN, qx_tar_walk(lp("absent.tar").c_str(), 700, [](void *, const char *, uint64_t) { return 0; },
                                           nullptr));
}

TEST_F(QxTar, BoundedFlatUnpackOfAGzipTar)
{
    const std::string src = at("src");
    ASSERT_EQ(0, fx::sh("mkdir -p '" + src + "/d' '" + at("flat") + "'"));
    ASSERT_TRUE(put("src/d/a", sample(3000, 1)));
    ASSERT_TRUE(put("src/d/b", sample(5000, 2)));
    // Archiving the directory d gives entries such as d/a, while the results are expected as
    // flat/a, which shows that the directory part is dropped.
    ASSERT_EQ(0, fx::sh("cd '" + src + "' && tar -czf ../l.tar.gz d"));
    // The contents are 3000 + 5000 = 8000 bytes and would fit in 8192. With the directory's
    // header, two file headers and padding the tar has 512 + 3584 + 5632 = 9728 bytes before its
    // end marker, so the total bound counts tar bytes, not file bytes.
    struct Case {
        const char *what;
        uint64_t entry_max, total_max;
        const char *refuse; // a name the callback refuses
        int rt;
    } cases[] = {
        {"within the bounds", 5000, 1u << 20, "", 0},
        {"an entry above the bound", 4999, 1u << 20, "", -1},
        {"more tar than the total bound", 5000, 8192, "", -1},
        {"a name refused", 5000, 1u << 20, "b", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Files of the previous case would otherwise be taken for output of this one. The asterisk
        // stands outside the quotes so that the shell expands it.
        ASSERT_EQ(0, fx::sh("rm -f '" + at("flat") + "'/*"));
        EXPECT_EQ(c.rt, qx_tar_gz_unpack_flat_max(lp("l.tar.gz").c_str(), lp("flat/").c_str(), c.entry_max,
                                                  c.total_max,
                                                  [](void *u, const char *name, uint64_t) {
                                                      return strcmp(name, (const char *)u) == 0 ? -1 : 0;
                                                  },
                                                  (void *)c.refuse));
        if (c.rt == 0) {
            EXPECT_EQ(sample(3000, 1), slurp(at("flat/a")));
            EXPECT_EQ(sample(5000, 2), slurp(at("flat/b")));
        } else {
            // Nothing is left cut short: a file there is whole, and the refused name is not there.
            for (const char *f : {"a", "b"}) {
                std::string want = sample(*f == 'a' ? 3000 : 5000, *f == 'a' ? 1 : 2);
                // Either file may be present after a failure: tar stores them in the order the
                // directory lists them, so the entry that fails may come first or second.
                if (access(at(std::string("flat/") + f).c_str(), F_OK) == 0) {
                    EXPECT_STRNE(c.refuse, f);
                    EXPECT_EQ(want, slurp(at(std::string("flat/") + f))) << f;
                }
            }
        }
    }
}

TEST_F(QxTar, ArchiveIsReadByTarfileGnuTarAndBsdtar)
{
    std::string big = sample(1300, 7), exact = sample(512, 9);
    ASSERT_TRUE(put("dir/a/file.txt", big));
    ASSERT_TRUE(put("empty", ""));
    ASSERT_TRUE(put("exact", exact));
    for (const char *f : {"dir/a/file.txt", "empty", "exact"})
        ASSERT_EQ(0, qx_tar_file_add(lp(f).c_str(), lp("a.tar").c_str()));
    ASSERT_EQ(0, qx_tar_finish(lp("a.tar").c_str()));

    // 1300 bytes fill three records with padding, the empty file has a header alone, and 512 bytes
    // fill one record with no extra one after it. With four header records for the first two files
    // and part of the third, the sum below comes to 4608 bytes.
    std::string tar = slurp(at("a.tar"));
    // Headers, data padded to records, two zero records.
    ASSERT_EQ(512u * (1 + 3) + 512 * 1 + 512 * (1 + 1) + 1024, tar.size());
    const std::string h = tar.substr(0, 512);
    // The explicit length keeps the NUL in the comparison. The name holds no trace of dir/a, as
    // entries are stored by base name.
    EXPECT_EQ(std::string("file.txt\0", 9), h.substr(0, 9));
    EXPECT_EQ(std::string("0000664\0", 8), h.substr(100, 8));
    EXPECT_EQ(std::string("0000000\0", 8), h.substr(108, 8));
    EXPECT_EQ(std::string(8, '\0'), h.substr(116, 8)); // the group field is not written
    // The size is octal: 1300 = 2 * 512 + 4 * 64 + 2 * 8 + 4, which gives 2424, padded with zeros
    // to eleven digits and closed by a NUL.
    EXPECT_EQ(std::string("00000002424\0", 12), h.substr(124, 12));
    // The modification time is written as zero rather than taken from the file.
    EXPECT_EQ(std::string("00000000000\0", 12), h.substr(136, 12));
    EXPECT_EQ('0', h[156]);
    EXPECT_EQ(std::string(6, '\0'), h.substr(257, 6)); // no POSIX magic
    unsigned sum = 0;
    for (int i = 0; i < 512; i++)
        sum += (i >= 148 && i < 156) ? ' ' : (unsigned char)h[i];
    char want[9];
    snprintf(want, sizeof want, "%06o", sum);
    EXPECT_EQ(std::string(want) + std::string("\0 ", 2), h.substr(148, 8));
    EXPECT_EQ(std::string(1024, '\0'), tar.substr(tar.size() - 1024));

    const std::string a = at("a.tar");
    // The script exits with 3 on an entry that is not a regular file, which sh_out reports as a
    // failure.
    EXPECT_EQ("file.txt 1300\nempty 0\nexact 512\n",
              sh_out(fx::python() + " -c \"import tarfile,sys\nfor m in tarfile.open(sys.argv[1]):"
                                    " print(m.name, m.size) if m.isreg() else sys.exit(3)\" '" +
                     a + "'"));
    EXPECT_EQ("file.txt\nempty\nexact\n", sh_out("tar -tf '" + a + "'"));
    EXPECT_EQ(big, sh_out("tar -xOf '" + a + "' file.txt"));
    // A missing bsdtar fails the test instead of skipping the check, so a machine without it
    // cannot pass unnoticed.
    if (fx::sh("command -v bsdtar >/dev/null") == 0) {
        EXPECT_EQ("file.txt\nempty\nexact\n", sh_out("bsdtar -tf '" + a + "'"));
        EXPECT_EQ(exact, sh_out("bsdtar -xOf '" + a + "' exact"));
    } else {
        ADD_FAILURE() << "bsdtar missing: scripts/install-deps.sh installs libarchive-tools";
    }
}

TEST_F(QxTar, ExtractByBaseName)
{
    std::string big = sample(25000, 3);
    ASSERT_TRUE(put("dir/a/file.txt", big));
    ASSERT_TRUE(put("empty", ""));
    ASSERT_EQ(0, qx_tar_file_add(lp("empty").c_str(), lp("a.tar").c_str()));
    ASSERT_EQ(0, qx_tar_file_add(lp("dir/a/file.txt").c_str(), lp("a.tar").c_str()));
    ASSERT_EQ(0, qx_tar_finish(lp("a.tar").c_str()));

    // The entry is chosen by the base name of the output path: out/file.txt asks for file.txt. The
    // empty entry stored first has to be passed over on the way.
    ASSERT_EQ(0, qx_tar_file_extract(lp("out/file.txt").c_str(), lp("a.tar").c_str()));
    EXPECT_EQ(big, slurp(at("out/file.txt")));
    // The longer old content shows that extraction truncates an existing file, even when the entry
    // has no bytes to write.
    ASSERT_TRUE(put("out/empty", "old text"));
    ASSERT_EQ(0, qx_tar_file_extract(lp("out/empty").c_str(), lp("a.tar").c_str()));
    EXPECT_EQ("", slurp(at("out/empty")));

    // A name the archive does not hold: no file made.
    EXPECT_EQ(QX_TAR_ERR_NOT_FOUND, qx_tar_file_extract(lp("out/missing").c_str(), lp("a.tar").c_str()));
    EXPECT_NE(0, access(at("out/missing").c_str(), F_OK));
    EXPECT_EQ(QX_TAR_ERR_OPEN, qx_tar_file_extract(lp("out/x").c_str(), lp("absent.tar").c_str()));
    EXPECT_EQ(QX_TAR_ERR_PARAM, qx_tar_file_extract(lp("out/x").c_str(), nullptr));
    EXPECT_EQ(QX_TAR_ERR_PARAM, qx_tar_file_add(nullptr, lp("a.tar").c_str()));
    // The base name must fit the header's name field.
    std::string long_name(100, 'n');
    // The file exists, so the refusal below comes from its name. The field has 100 bytes, and 100
    // characters leave no room for a closing NUL.
    ASSERT_TRUE(put(long_name, "x"));
    EXPECT_EQ(QX_TAR_ERR_PARAM, qx_tar_file_add(lp(long_name).c_str(), lp("b.tar").c_str()));
}

TEST_F(QxTar, ExtractFaultsOfDamagedArchives)
{
    ASSERT_TRUE(put("one", sample(700, 1)));
    ASSERT_TRUE(put("two", sample(300, 2)));
    ASSERT_EQ(0, qx_tar_file_add(lp("one").c_str(), lp("a.tar").c_str()));
    ASSERT_EQ(0, qx_tar_file_add(lp("two").c_str(), lp("a.tar").c_str()));
    std::string open_tar = slurp(at("a.tar")); // not finished yet
    ASSERT_EQ(0, qx_tar_finish(lp("a.tar").c_str()));
    std::string tar = slurp(at("a.tar"));
    std::string bad_second = tar, bad_first = tar;
    bad_second[1536 + 10] ^= 1; // a name byte of the second header
    bad_first[5] ^= 1;
    // The same damage gives different codes by position: a bad first header, like an empty file,
    // means the archive cannot be opened, while a bad later one is a checksum error. The two cuts
    // end 100 bytes into the second entry's data and 100 bytes into its header.
    struct Case {
        const char *what;
        std::string bytes;
        const char *name;
        int rt;
    } cases[] = {
        {"archive not finished: its entries are read", open_tar, "two", 0},
        {"archive not finished: the end comes without its marker", open_tar, "three", QX_TAR_ERR_NOT_FOUND},
        {"second header damaged", bad_second, "two", QX_TAR_ERR_CHKSUM},
        {"first header damaged", bad_first, "one", QX_TAR_ERR_OPEN},
        {"empty archive file", "", "one", QX_TAR_ERR_OPEN},
        {"cut inside the second entry's data", tar.substr(0, 1536 + 512 + 100), "two", QX_TAR_ERR_SEEK},
        {"cut before the second header ends", tar.substr(0, 1536 + 100), "two", QX_TAR_ERR_SEEK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put("t.tar", c.bytes));
        // Output of an earlier case is removed so that it cannot satisfy the content check of this
        // one.
        unlink(at(std::string("out/") + c.name).c_str());
        EXPECT_EQ(c.rt, qx_tar_file_extract(lp(std::string("out/") + c.name).c_str(), lp("t.tar").c_str()));
        if (c.rt == 0) {
            EXPECT_EQ(sample(300, 2), slurp(at("out/two")));
        }
    }
}

TEST_F(QxTar, ReadsArchivesOfOtherWriters)
{
    // GNU tar (a "./" prefix and a long name), ustar from Python: regular files only are found.
    std::string content = sample(4000, 5);
    // At 124 characters the name exceeds the 100-byte header field. GNU tar then stores it in an
    // extra entry ahead of the file's own header, which the reader has to apply to the entry that
    // follows.
    std::string long_name = std::string(120, 'l') + ".bin";
    ASSERT_EQ(0, fx::sh("mkdir -p '" + at("src/sub") + "'"));
    ASSERT_TRUE(put("src/plain", content));
    ASSERT_TRUE(put("src/" + long_name, content.substr(0, 999)));
    const std::string src = at("src");
    ASSERT_EQ(0, fx::sh("cd '" + src + "' && tar --format=gnu -cf ../gnu.tar . "));
    ASSERT_EQ(0, fx::sh(fx::python() + " -c \"import tarfile,sys\nt=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT)"
                                       "\nt.add(sys.argv[2],arcname='plain')\nt.close()\" '" +
                        at("ustar.tar") + "' '" + src + "/plain'"));
    EXPECT_EQ(0, qx_tar_file_extract(lp("out/plain").c_str(), lp("gnu.tar").c_str()));
    EXPECT_EQ(content, slurp(at("out/plain")));
    EXPECT_EQ(0, qx_tar_file_extract(lp("out/" + long_name).c_str(), lp("gnu.tar").c_str()));
    EXPECT_EQ(content.substr(0, 999), slurp(at("out/" + long_name)));
    // The archive does hold sub, but as a directory, so asking for it gives the same answer as a
    // name that is absent.
    EXPECT_EQ(QX_TAR_ERR_NOT_FOUND, qx_tar_file_extract(lp("out/sub").c_str(), lp("gnu.tar").c_str()));
    // Without this the file extracted from the GNU archive would still be there with the same
    // content, and the ustar check would prove nothing.
    unlink(at("out/plain").c_str());
    EXPECT_EQ(0, qx_tar_file_extract(lp("out/plain").c_str(), lp("ustar.tar").c_str()));
    EXPECT_EQ(content, slurp(at("out/plain")));
}

TEST_F(QxTar, AddingAMissingFileAndAddingAfterTheEnd)
{
    EXPECT_EQ(QX_TAR_ERR_NOT_EXIST, qx_tar_file_add(lp("absent").c_str(), lp("n.tar").c_str()));
    // The failed add still leaves an archive file behind, with no bytes in it. The steps below go
    // on from that empty file.
    EXPECT_EQ(0, access(at("n.tar").c_str(), F_OK));
    EXPECT_EQ("", slurp(at("n.tar")));
    // After the end marker an entry is there in bytes but no reader sees it.
    ASSERT_TRUE(put("late", "late bytes"));
    ASSERT_EQ(0, qx_tar_finish(lp("n.tar").c_str()));
    ASSERT_EQ(0, qx_tar_file_add(lp("late").c_str(), lp("n.tar").c_str()));
    EXPECT_EQ(QX_TAR_ERR_NOT_FOUND, qx_tar_file_extract(lp("out/late").c_str(), lp("n.tar").c_str()));
    EXPECT_EQ("", sh_out("tar -tf '" + at("n.tar") + "'"));
}

// The list functions get nodes as void pointers and are told no offset for the link, so next has
// to stay the first member.
struct node {
    node *next;
    int v;
};

// Values are joined without separators, which stays unambiguous as long as each is a single digit.
std::string walk(void *head)
{
    std::string s;
    for (node *n = (node *)head; n; n = n->next)
        s += std::to_string(n->v);
    return s;
}

TEST(SubdevExtHelpers, ListAndFileCheck)
{
    // The nodes live on the stack and the list merely links them, so removing one unlinks it and
    // frees nothing.
    node a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3}, stray{nullptr, 9};
    void *head = nullptr;
    kora_slist_push_front(&head, &c);
    kora_slist_push_front(&head, &b);
    kora_slist_push_front(&head, &a);
    EXPECT_EQ("123", walk(head));
    kora_slist_remove(&head, &stray);
    EXPECT_EQ("123", walk(head));
    kora_slist_remove(&head, &b);
    EXPECT_EQ("13", walk(head));
    // The removed node's link is cleared, so it no longer points into the list it left.
    EXPECT_EQ(nullptr, b.next);
    kora_slist_remove(&head, &b); // twice: unchanged
    EXPECT_EQ("13", walk(head));
    kora_slist_remove(&head, &a); // the first: the head moves on
    EXPECT_EQ(&c, head);
    kora_slist_remove(&head, &c);
    EXPECT_EQ(nullptr, head);
    kora_slist_remove(&head, &c);
    EXPECT_EQ(nullptr, head);

    // The file is written at its place under the root but asked for as /f, so the check resolves
    // logical paths as the tar functions do. A null path counts as not existing.
    fx::TempRoot root(false);
    ASSERT_TRUE(write_file(root.at("/f"), "x"));
    EXPECT_EQ(1, kora_file_is_exist("/f"));
    EXPECT_EQ(0, kora_file_is_exist("/g"));
    EXPECT_EQ(0, kora_file_is_exist(nullptr));
}

} // namespace
