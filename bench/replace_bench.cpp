// Compression of a replacement archive: qx_tar_file_compress of a 1 MiB file (read, deflate at
// level 9, write, as a backup does it) beside zlib's compress2 of the same bytes in memory.
#include "bench_util.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "qx_tar.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

constexpr size_t SIZE = 1 << 20;

// Text like the gateway's records: device ids, groups, counters.
std::string records(size_t n)
{
    std::string s;
    uint32_t seed = 1;
    while (s.size() < n) {
        // The fixed seed and the wrap at 32 bits give both benchmarks identical text. The first
        // step yields 1103527590, hence devId a4c1385167, grp 10, sceneId 74.
        seed = seed * 1103515245u + 12345u;
        s += "{\"devId\":\"a4c138" + std::to_string(seed % 9973) + "\",\"grp\":" + std::to_string((seed >> 8) % 13) +
             ",\"sceneId\":" + std::to_string((seed >> 4) % 200) + ",\"t\":" + std::to_string(seed) + "}\n";
    }
    // The loop stops up to one record past n, so the cut leaves exactly n bytes and may split the
    // last record.
    s.resize(n);
    return s;
}

void qx_tar_compress_1mib(benchmark::State &state)
{
    std::string dir = pbench::scratch_dir();
    // Paths given to qx_tar_file_compress below are relative to this root: "/in" is the file
    // written into dir.
    pkl_root_set(dir.c_str());
    std::string data = records(SIZE);
    FILE *f = fopen((dir + "/in").c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
        if (f)
            fclose(f);
        pbench::fail(state, "cannot write the input file");
        return;
    }
    // Closing flushes the buffered tail to the file before the compressor opens it by name.
    fclose(f);
    for (auto _ : state) {
        if (qx_tar_file_compress("/in", "/in.tar.gz") != 0) {
            pbench::fail(state, "qx_tar_file_compress failed");
            // Leaves the loop rather than the function, so the scratch folder is still removed.
            break;
        }
    }
    // Counts input bytes, not compressed ones, as the zlib benchmark does, so the two rates
    // compare directly.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)SIZE);
    pbench::remove_tree(dir);
}
BENCHMARK(qx_tar_compress_1mib)->Unit(benchmark::kMillisecond);

void zlib_compress2_1mib(benchmark::State &state)
{
    std::string data = records(SIZE);
    // compressBound is zlib's worst case, so incompressible input would fit too.
    std::vector<Bytef> out(compressBound(SIZE));
    for (auto _ : state) {
        // n is the buffer's capacity on entry and the compressed size on return, so it must be set
        // again in each pass.
        uLongf n = out.size();
        if (compress2(out.data(), &n, (const Bytef *)data.data(), data.size(), 9) != Z_OK) {
            pbench::fail(state, "compress2 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)SIZE);
}
BENCHMARK(zlib_compress2_1mib)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_WARN);
    return pbench::run_main(argc, argv);
}
