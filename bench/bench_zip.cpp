// The zip filter's cost over calling zlib directly: 16 MiB of text
// compressed (default level, 64 KiB writes, 16 KiB output blocks into
// memory) and decompressed again, ours through streams beside plain zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tobra/s_file.h"

namespace {

constexpr size_t kSize = 16u << 20;
// The 16 MiB text is exactly 256 of these pieces, so the write loops can pass a full kPiece each
// time with no short last piece.
constexpr size_t kPiece = 64u << 10;
constexpr size_t kBlock = 16384;

// Built once, on the first call, from a generator with a fixed seed, so both sides of a pair work
// on the same text in every run. Bits 16 to 18 of x pick the word. The first step gives x =
// 1103527590, where (x >> 16) % 8 is 6, "signal ", and (x >> 8) % 3 is 2, so no letter follows.
const std::string& Text() {
    static const std::string text = [] {
        static const char* words[] = {"grabber ", "frame ", "mode ", "1920x1080 ", "60Hz ", "\n", "signal ", "vga "};
        std::string s;
        uint32_t x = 1;
        while (s.size() < kSize) {
            x = x * 1103515245u + 12345u;
            s += words[(x >> 16) % 8];
            if ((x >> 8) % 3 == 0) s += char('a' + (x >> 20) % 26);
        }
        // The last word may run past kSize; the cut restores the exact multiple of kPiece.
        s.resize(kSize);
        return s;
    }();
    return text;
}

// The compressed form (zlib stream) that both decompression sides read.
const std::vector<uint8_t>& Packed() {
    static const std::vector<uint8_t> packed = [] {
        // compress2 takes n as the room available and sets it to the bytes written, hence the
        // second resize.
        uLongf n = compressBound(uLong(kSize));
        std::vector<uint8_t> v(n);
        compress2(v.data(), &n, reinterpret_cast<const Bytef*>(Text().data()), uLong(kSize), Z_DEFAULT_COMPRESSION);
        v.resize(n);
        return v;
    }();
    return packed;
}

void Zip_Deflate16MiB_ours(benchmark::State& state) {
    const std::string& text = Text();
    // Sized for the worst case and allocated outside the timed loop.
    std::vector<uint8_t> sink(compressBound(uLong(kSize)) + 64);
    for (auto _ : state) {
        File* out = FILE_MemOut2(sink.data(), sink.size());
        File* z = FILE_Zip(out, FILE_ZIP_WRITE);
        for (size_t off = 0; off < text.size(); off += kPiece) FILE_Write(z, text.data() + off, int32_t(kPiece));
        FILE_ZipFinish(z);
        benchmark::DoNotOptimize(FILE_MemSize(out));
        FILE_Close(z);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void Zip_Deflate16MiB_zlib(benchmark::State& state) {
    const std::string& text = Text();
    std::vector<uint8_t> sink(compressBound(uLong(kSize)) + 64);
    uint8_t block[kBlock];
    for (auto _ : state) {
        z_stream s;
        // zlib reads the allocator fields during init; null ones select its default allocator.
        std::memset(&s, 0, sizeof s);
        deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        size_t used = 0;
        // The bound is inclusive: after 256 passes with data, a 257th at off == text.size() brings
        // no input and only finishes the stream.
        for (size_t off = 0; off <= text.size(); off += kPiece) {
            const bool last = off == text.size();
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + off));
            s.avail_in = last ? 0 : uInt(kPiece);
            // A completely filled block may mean more output is pending, so deflate is called
            // again until it leaves room.
            do {
                s.next_out = block;
                s.avail_out = kBlock;
                deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
                const size_t n = kBlock - s.avail_out;
                std::memcpy(sink.data() + used, block, n);
                used += n;
            } while (s.avail_out == 0);
        }
        deflateEnd(&s);
        benchmark::DoNotOptimize(used);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void Zip_Inflate16MiB_ours(benchmark::State& state) {
    // Fetched before the loop, so building the packed data is not timed.
    const std::vector<uint8_t>& packed = Packed();
    std::vector<uint8_t> out(kPiece);
    for (auto _ : state) {
        File* in = FILE_MemIn(packed.data(), packed.size());
        File* z = FILE_Zip(in, FILE_ZIP_READ);
        size_t total = 0;
        // Zero or a negative result ends the reading.
        int32_t n;
        while ((n = FILE_Read(z, out.data(), int32_t(out.size()))) > 0) total += size_t(n);
        benchmark::DoNotOptimize(total);
        FILE_Close(z);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void Zip_Inflate16MiB_zlib(benchmark::State& state) {
    const std::vector<uint8_t>& packed = Packed();
    std::vector<uint8_t> out(kPiece);
    uint8_t block[kBlock];
    for (auto _ : state) {
        z_stream s;
        // This also sets avail_in to 0, which makes the first pass below load a block.
        std::memset(&s, 0, sizeof s);
        inflateInit2(&s, 15);
        size_t total = 0;
        size_t off = 0;
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            s.next_out = out.data();
            s.avail_out = uInt(out.size());
            while (s.avail_out > 0 && rc != Z_STREAM_END) {
                // The block is reused, so it is refilled only once inflate has consumed all of it.
                if (s.avail_in == 0) {
                    // The last block is shorter. If the input runs out before the stream ends, n
                    // is 0 and inflate reports an error instead of looping.
                    const size_t n = std::min(kBlock, packed.size() - off);
                    std::memcpy(block, packed.data() + off, n);
                    off += n;
                    s.next_in = block;
                    s.avail_in = uInt(n);
                }
                rc = inflate(&s, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END) break;
            }
            total += out.size() - s.avail_out;
            // The break above leaves only the inner loop; without this second test an error would
            // keep the outer one running.
            if (rc != Z_OK && rc != Z_STREAM_END) break;
        }
        inflateEnd(&s);
        benchmark::DoNotOptimize(total);
    }
    // Counts uncompressed bytes, as the deflate pair does, so the rates of both directions
    // compare.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

}  // namespace

BENCHMARK(Zip_Deflate16MiB_ours)->Name("Zip_Deflate16MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Zip_Deflate16MiB_zlib)->Name("Zip_Deflate16MiB/zlib")->Unit(benchmark::kMillisecond);
BENCHMARK(Zip_Inflate16MiB_ours)->Name("Zip_Inflate16MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Zip_Inflate16MiB_zlib)->Name("Zip_Inflate16MiB/zlib")->Unit(benchmark::kMillisecond);
