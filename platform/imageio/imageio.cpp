// Image files for no-signal pictures: PNG through libpng's simplified
// reader, JPEG through libjpeg, both into premultiplied ARGB; and PNG files
// written whole through libpng's writer.
#include "platform/imageio/imageio.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <png.h>

namespace {

bool Allocate(ImageIOBitmap* b, int64_t width, int64_t height)
{
    if (width < 1 || height < 1 || width > IMAGEIO_MAX_SIDE || height > IMAGEIO_MAX_SIDE ||
        width * height > IMAGEIO_MAX_PIXELS)
        return false;
    b->data = static_cast<uint8_t*>(std::malloc(size_t(width * height * 4)));
    if (!b->data) return false;
    b->width = int32_t(width);
    b->height = int32_t(height);
    b->rowBytes = int32_t(width * 4);
    return true;
}

void Premultiply(ImageIOBitmap* b)
{
    uint8_t* p = b->data;
    for (int64_t i = 0, n = int64_t(b->width) * b->height; i < n; i++, p += 4) {
        const unsigned a = p[0];
        if (a == 255) continue;
        for (int k = 1; k < 4; k++) p[k] = uint8_t((p[k] * a + 127) / 255);
    }
}

bool LoadPng(FILE* file, ImageIOBitmap* b)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file)) return false;
    image.format = PNG_FORMAT_ARGB;
    if (!Allocate(b, image.width, image.height)) {
        png_image_free(&image);
        return false;
    }
    if (!png_image_finish_read(&image, nullptr, b->data, b->rowBytes, nullptr)) {
        png_image_free(&image);
        return false;
    }
    Premultiply(b);
    return true;
}

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void JpegFail(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Counts warnings (a truncated or corrupt file gives them) without printing.
void JpegQuiet(j_common_ptr info, int level)
{
    if (level < 0) info->err->num_warnings++;
}

// The decompression lives in its own frame without objects that need
// destructors, so the jump out of libjpeg skips nothing.
bool LoadJpeg(FILE* file, ImageIOBitmap* b)
{
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegFail;
    error.manager.emit_message = JpegQuiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    if (!Allocate(b, info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    if (info.output_components != 3 || int32_t(info.output_width) != b->width ||
        int32_t(info.output_height) != b->height) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Each RGB row is decoded into the tail of its ARGB row, then spread
    // forwards into place (the write never overtakes the read).
    while (info.output_scanline < info.output_height) {
        uint8_t* row = b->data + size_t(info.output_scanline) * size_t(b->rowBytes);
        JSAMPROW rgb = row + b->width;
        if (jpeg_read_scanlines(&info, &rgb, 1) != 1) {
            jpeg_destroy_decompress(&info);
            return false;
        }
        for (int32_t x = 0; x < b->width; x++) {
            const uint8_t r = rgb[3 * x], g = rgb[3 * x + 1], bl = rgb[3 * x + 2];
            row[4 * x] = 255;
            row[4 * x + 1] = r;
            row[4 * x + 2] = g;
            row[4 * x + 3] = bl;
        }
    }
    const bool whole = error.manager.num_warnings == 0;  // a truncated file ends in warnings
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return whole;
}

}  // namespace

namespace {

bool LoadFile(FILE* file, ImageIOBitmap* bitmap)
{
    uint8_t magic[8] = {};
    const size_t n = std::fread(magic, 1, sizeof magic, file);
    std::rewind(file);
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bool ok = false;
    if (n == 8 && std::memcmp(magic, kPng, 8) == 0)
        ok = LoadPng(file, bitmap);
    else if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
        ok = LoadJpeg(file, bitmap);
    std::fclose(file);
    if (!ok) IMAGEIO_Free(bitmap);
    return ok;
}

// ---- Writing ----

// The file being written: its descriptor and the first error met.
struct PngSink {
    int fd;
    int error;
};

void SinkWrite(png_structp png, png_bytep data, size_t length)
{
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    while (length > 0) {
        const ssize_t n = write(sink->fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->error = n < 0 ? errno : EIO;
            png_error(png, "write");
        }
        data += n;
        length -= size_t(n);
    }
}

void SinkFlush(png_structp) {}

// libpng's errors end the write quietly; the cause is in the sink (or, with
// none there, libpng could not go on: out of memory).
void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngQuiet(png_structp, png_const_charp) {}

// Encodes the picture into the sink; false when libpng stopped.
bool EncodePng(PngSink* sink, const uint8_t* rgb, int32_t width, int32_t height, int32_t rowBytes)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, SinkWrite, SinkFlush);
    png_set_IHDR(png, info, uint32_t(width), uint32_t(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < height; y++)
        png_write_row(png, rgb + ptrdiff_t(y) * ptrdiff_t(rowBytes));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Creates a new file beside the path, hidden and named after it, with the
// permissions a new file at the path would have; -1 with errno set.
int CreateBeside(const std::string& path, std::string* temp)
{
    static std::atomic<unsigned> serial{0};
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // A name's own length stays well inside the limit on a file name.
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 128);
    for (int attempt = 0; attempt < 64; attempt++) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld-%u.part", long(getpid()), serial.fetch_add(1));
        *temp = folder + "." + name + suffix;
        const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool IMAGEIO_WritePng(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t rowBytes,
                      int* error)
{
    int cause = 0;
    int ignored = 0;
    if (!error) error = &ignored;
    if (!path || !*path || !rgb || width < 1 || height < 1 || width > IMAGEIO_MAX_SIDE ||
        height > IMAGEIO_MAX_SIDE || int64_t(rowBytes) < int64_t(width) * 3) {
        *error = EINVAL;
        return false;
    }
    std::string temp;
    PngSink sink{CreateBeside(path, &temp), 0};
    if (sink.fd < 0) {
        *error = errno ? errno : EIO;
        return false;
    }
    if (!EncodePng(&sink, rgb, width, height, rowBytes))
        cause = sink.error ? sink.error : ENOMEM;
    // Every byte on the disk before the name points at them.
    else if (fsync(sink.fd) != 0)
        cause = errno;
    if (close(sink.fd) != 0 && !cause) cause = errno;
    if (!cause && rename(temp.c_str(), path) != 0) cause = errno;
    if (cause) {
        unlink(temp.c_str());
        *error = cause;
        return false;
    }
    // The new name on the disk too; a folder that cannot be synced (some
    // file systems refuse) still holds the whole file.
    const size_t slash = temp.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : temp.substr(0, slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    *error = 0;
    return true;
}

bool IMAGEIO_Load(const char* path, ImageIOBitmap* bitmap)
{
    if (!bitmap) return false;
    *bitmap = {};
    if (!path) return false;
    FILE* file = std::fopen(path, "rb");
    return file && LoadFile(file, bitmap);
}

bool IMAGEIO_LoadMemory(const void* bytes, size_t length, ImageIOBitmap* bitmap)
{
    if (!bitmap) return false;
    *bitmap = {};
    if (!bytes || length == 0) return false;
    FILE* file = fmemopen(const_cast<void*>(bytes), length, "rb");
    return file && LoadFile(file, bitmap);
}

void IMAGEIO_Free(ImageIOBitmap* bitmap)
{
    if (!bitmap) return;
    std::free(bitmap->data);
    *bitmap = {};
}
