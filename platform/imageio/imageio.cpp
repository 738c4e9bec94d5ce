// Image files for no-signal pictures: PNG through libpng's simplified
// reader, JPEG through libjpeg, both into premultiplied ARGB.
#include "platform/imageio/imageio.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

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
