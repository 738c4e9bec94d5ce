// Writes the seed corpus of the decoder's fuzz target: short streams of key
// and delta frames made by the test encoder, for every compressed form, output
// format, sweep count and interlacing. Usage: fuzz_zetdec_seeds DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

#include "sim/zetenc.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const uint32_t forms[] = {0x600, 0x700, 0x900, 0xD00};
    const uint32_t sizes[][2] = {{16, 8}, {18, 5}, {40, 30}};
    int written = 0;
    for (uint32_t form : forms)
        for (const auto& size : sizes)
            for (uint32_t sweeps = 1; sweeps <= 3; ++sweeps)
                for (int fields = 0; fields < 2; ++fields) {
                    zetenc_context* e = zetenc_create(form, size[0], size[1]);
                    if (!e) continue;
                    // Selector: output format index (low bits), single packets (0x80).
                    const uint8_t selector = uint8_t((written % 10) | (written % 3 == 0 ? 0x80 : 0));
                    std::vector<uint8_t> stream{selector}, frame;
                    for (int i = 0; i < 3; ++i) {
                        std::vector<uint8_t> pic(zetenc_picture_bytes(e));
                        for (size_t k = 0; k < pic.size(); ++k) pic[k] = uint8_t(k * (i + 3) / 7 + i * 40);
                        zetenc_params p;
                        p.key = i == 0;
                        p.sweeps = sweeps;
                        p.fields = fields;
                        if (i == 2) p.rawChunks = {1};
                        if (!zetenc_encode(e, pic.data(), p, &frame)) break;
                        stream.insert(stream.end(), frame.begin(), frame.end());
                    }
                    zetenc_delete(e);
                    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written++);
                    FILE* f = std::fopen(path.c_str(), "wb");
                    if (!f || std::fwrite(stream.data(), 1, stream.size(), f) != stream.size()) {
                        std::perror(path.c_str());
                        return 1;
                    }
                    std::fclose(f);
                }
    std::printf("%d seeds\n", written);
    return 0;
}
