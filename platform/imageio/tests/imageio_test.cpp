// Image files for no-signal pictures: PNG and JPEG files written by their
// reference libraries read back as premultiplied ARGB, and files that are
// truncated, of another kind or beyond the bounds refused before any pixel
// memory is taken. PNG files saved read back by libpng's own reader, and a
// save that meets the file-size limit or a folder it cannot write in leaves
// the folder as it was.
#include "platform/imageio/imageio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/imageio_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string Path(const char* name) { return dir_ + "/" + name; }
    void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    std::vector<uint8_t> ReadBytes(const std::string& path)
    {
        std::vector<uint8_t> bytes;
        FILE* f = fopen(path.c_str(), "rb");
        int c;
        while (f && (c = fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
        if (f) fclose(f);
        return bytes;
    }
    // RGBA pixels through libpng's writer.
    void WritePng(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba)
    {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = uint32_t(w);
        image.height = uint32_t(h);
        image.format = PNG_FORMAT_RGBA;
        ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr));
    }
    void WriteJpeg(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        jpeg_compress_struct info;
        jpeg_error_mgr error;
        info.err = jpeg_std_error(&error);
        jpeg_create_compress(&info);
        jpeg_stdio_dest(&info, f);
        info.image_width = JDIMENSION(w);
        info.image_height = JDIMENSION(h);
        info.input_components = 3;
        info.in_color_space = JCS_RGB;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, 100, TRUE);
        for (int c = 0; c < 3; c++) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height) {
            JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t(info.next_scanline) * size_t(w) * 3;
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        fclose(f);
    }
    // The folder's files and their bytes.
    std::map<std::string, std::vector<uint8_t>> Folder()
    {
        std::map<std::string, std::vector<uint8_t>> files;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") files[name] = ReadBytes(Path(name.c_str()));
        }
        if (d) closedir(d);
        return files;
    }
    std::string dir_;
};

TEST_F(ImageFileTest, PngWithAlphaIsReadPremultiplied)
{
    // 3 x 2: opaque red, half-transparent white, transparent green; then
    // opaque blue, a quarter-opaque grey, opaque black.
    const std::vector<uint8_t> rgba = {255, 0, 0, 255, 255, 255, 255, 128, 0, 255, 0, 0,
                                       0, 0, 255, 255, 200, 100, 50, 64, 0, 0, 0, 255};
    WritePng(Path("a.png"), 3, 2, rgba);
    ImageIOBitmap b;
    ASSERT_TRUE(IMAGEIO_Load(Path("a.png").c_str(), &b));
    EXPECT_EQ(b.width, 3);
    EXPECT_EQ(b.height, 2);
    EXPECT_EQ(b.rowBytes, 12);
    const std::vector<uint8_t> argb(b.data, b.data + 24);
    const std::vector<uint8_t> expected = {255, 255, 0, 0, 128, 128, 128, 128, 0, 0, 0, 0,
                                           255, 0, 0, 255, 64, 50, 25, 13, 255, 0, 0, 0};
    EXPECT_EQ(argb, expected);
    IMAGEIO_Free(&b);
    EXPECT_EQ(b.data, nullptr);
    IMAGEIO_Free(&b);
}

TEST_F(ImageFileTest, JpegIsReadOpaqueInItsColours)
{
    // Two flat blocks keep their colours through the transform (written
    // without chroma subsampling).
    const int w = 32, h = 16;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = x < 16 ? 200 : 20;
            p[1] = x < 16 ? 40 : 120;
            p[2] = x < 16 ? 10 : 240;
        }
    WriteJpeg(Path("a.jpg"), w, h, rgb);
    ImageIOBitmap b;
    ASSERT_TRUE(IMAGEIO_Load(Path("a.jpg").c_str(), &b));
    ASSERT_EQ(b.width, w);
    ASSERT_EQ(b.height, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t* p = b.data + y * b.rowBytes + x * 4;
            const uint8_t* q = &rgb[(size_t(y) * w + x) * 3];
            ASSERT_EQ(p[0], 255);
            for (int k = 0; k < 3; k++) ASSERT_NEAR(p[k + 1], q[k], 3) << x << "," << y;
        }
    IMAGEIO_Free(&b);
}

TEST_F(ImageFileTest, TruncatedOtherOrMissingFilesAreRefused)
{
    std::vector<uint8_t> rgba(64 * 64 * 4, 77);
    WritePng(Path("whole.png"), 64, 64, rgba);
    std::vector<uint8_t> png = ReadBytes(Path("whole.png"));
    png.resize(png.size() / 2);
    WriteBytes(Path("cut.png"), png);
    std::vector<uint8_t> rgb(64 * 64 * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = uint8_t(i * 7);
    WriteJpeg(Path("whole.jpg"), 64, 64, rgb);
    std::vector<uint8_t> jpg = ReadBytes(Path("whole.jpg"));
    jpg.resize(jpg.size() / 2);
    WriteBytes(Path("cut.jpg"), jpg);
    WriteBytes(Path("text.png"), {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
    WriteBytes(Path("empty.png"), {});
    for (const char* name : {"cut.png", "cut.jpg", "text.png", "empty.png", "missing.png"}) {
        ImageIOBitmap b{reinterpret_cast<uint8_t*>(this), 1, 1, 4};
        EXPECT_FALSE(IMAGEIO_Load(Path(name).c_str(), &b)) << name;
        EXPECT_EQ(b.data, nullptr) << name;
        EXPECT_EQ(b.width, 0) << name;
    }
}

// A PNG of a signature and a header chunk only: the reader learns the size
// and must refuse it before it reads (or allocates for) any pixel.
std::vector<uint8_t> PngHeaderOnly(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    for (uint8_t v : {8, 6, 0, 0, 0}) b.push_back(v);  // 8-bit RGBA
    const uLong crc = crc32(0, b.data() + 12, 17);
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(crc >> s));
    return b;
}

TEST_F(ImageFileTest, SizesBeyondTheBoundsAreRefusedFromTheHeader)
{
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{IMAGEIO_MAX_SIDE + 1, 1}, {1, IMAGEIO_MAX_SIDE + 1},
                        {IMAGEIO_MAX_SIDE, IMAGEIO_MAX_PIXELS / IMAGEIO_MAX_SIDE + 1}}) {
        WriteBytes(Path("big.png"), PngHeaderOnly(w, h));
        ImageIOBitmap b;
        EXPECT_FALSE(IMAGEIO_Load(Path("big.png").c_str(), &b)) << w << "x" << h;
    }
}

// ---- Saving ----

// Noise, which deflate cannot shrink: its PNG file is larger than its pixels.
std::vector<uint8_t> Noise(size_t bytes)
{
    std::mt19937 rng(5);
    std::vector<uint8_t> v(bytes);
    for (uint8_t& b : v) b = uint8_t(rng());
    return v;
}

// An RGB PNG file read back with libpng's simplified reader: pixels, or
// none when it cannot be read whole.
std::vector<uint8_t> ReadRgb(const std::string& path, uint32_t* width, uint32_t* height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    *width = image.width;
    *height = image.height;
    return rgb;
}

TEST_F(ImageFileTest, SavedPngReadsBackAsItsPixelsAndLeavesNothingElse)
{
    // Rows with 5 bytes of their own padding, which the file leaves out.
    const int w = 37, h = 11, rowBytes = w * 3 + 5;
    const std::vector<uint8_t> rows = Noise(size_t(rowBytes) * h);
    WriteBytes(Path("frame.png"), {1, 2, 3});  // an older file, replaced
    int error = -1;
    ASSERT_TRUE(IMAGEIO_WritePng(Path("frame.png").c_str(), rows.data(), w, h, rowBytes, &error));
    EXPECT_EQ(error, 0);
    uint32_t rw = 0, rh = 0;
    const std::vector<uint8_t> back = ReadRgb(Path("frame.png"), &rw, &rh);
    ASSERT_EQ(rw, uint32_t(w));
    ASSERT_EQ(rh, uint32_t(h));
    for (int y = 0; y < h; y++)
        EXPECT_TRUE(std::equal(back.begin() + y * w * 3, back.begin() + (y + 1) * w * 3, rows.begin() + y * rowBytes))
            << "row " << y;
    EXPECT_EQ(Folder().size(), 1u);
}

// A save that cannot be completed: under a file-size limit (in a child
// process of its own, SIGXFSZ ignored as the programs do), into a missing
// folder, or refused for its arguments.
struct FailedSave {
    const char* name;
    bool olderFile;        // a file at the path before the save
    long sizeLimit;        // bytes, 0 for none
    const char* folder;    // below the test's folder; "" for the folder itself
    int width;
    int expectedError;
};

void PrintTo(const FailedSave& c, std::ostream* os) { *os << c.name; }

class FailedSaves : public ImageFileTest, public testing::WithParamInterface<FailedSave> {};

TEST_P(FailedSaves, LeaveTheFolderAsItWas)
{
    const FailedSave& c = GetParam();
    const std::string path = dir_ + "/" + c.folder + "frame.png";
    if (c.olderFile) WriteBytes(path, {'o', 'l', 'd'});
    const auto before = Folder();
    const int w = c.width, h = 200;
    const std::vector<uint8_t> rgb = Noise(size_t(w > 0 ? w : 1) * h * 3);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(c.sizeLimit), rlim_t(c.sizeLimit)};
        if (c.sizeLimit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        int error = -1;
        const int result = IMAGEIO_WritePng(path.c_str(), rgb.data(), w, h, w * 3, &error) ? 1 : 0;
        const int answer[2] = {result, error};
        _exit(write(fds[1], answer, sizeof answer) == sizeof answer ? 0 : 3);
    }
    close(fds[1]);
    int answer[2] = {-1, -1};
    EXPECT_EQ(read(fds[0], answer, sizeof answer), ssize_t(sizeof answer));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(answer[0], 0) << "saved";
    EXPECT_EQ(answer[1], c.expectedError) << std::strerror(answer[1]);
    EXPECT_EQ(Folder(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedSaves,
    testing::Values(FailedSave{"PastTheSizeLimit", false, 16384, "", 200, EFBIG},
                    FailedSave{"PastTheSizeLimitOverAnOlderFile", true, 16384, "", 200, EFBIG},
                    FailedSave{"IntoAMissingFolder", false, 0, "missing/", 200, ENOENT},
                    FailedSave{"OfNoWidth", true, 0, "", 0, EINVAL}),
    [](const testing::TestParamInfo<FailedSave>& i) { return std::string(i.param.name); });

}  // namespace
