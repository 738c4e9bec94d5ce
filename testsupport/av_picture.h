// A picture handed to an FFmpeg library (libswscale, libavcodec) as a source
// or a destination, laid out as FFmpeg lays out its own frames
// (av_frame_get_buffer): each plane's rows a multiple of kAvAlign bytes apart,
// each plane followed by kAvPadding bytes. FFmpeg's vector code reads and
// writes whole vectors, past a row's last pixel and past a picture's last
// row; that much room it is promised, and no more: the picture's memory ends
// where the last plane's padding ends, at a page that cannot be touched
// (GuardedBytes), so a library that goes further faults at once in every
// build. Tests fill it from, and read it back into, tightly packed rows.
#pragma once

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <vector>

#include "testsupport/guarded.h"

namespace testsupport {

inline constexpr int kAvAlign = 64;        // stride alignment of FFmpeg's own frames
inline constexpr size_t kAvPadding = 64;   // bytes after each plane

class AvPicture {
public:
    // A zeroed picture; ok() false for a layout with a palette or a size
    // FFmpeg refuses.
    AvPicture(AVPixelFormat format, int width, int height)
    {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        if (!d || (d->flags & AV_PIX_FMT_FLAG_PAL) || width <= 0 || height <= 0) return;
        // The stride FFmpeg gives its own frames: the width grown until the
        // first plane's rows are aligned, then every plane's rows aligned.
        for (int a = 1; a <= kAvAlign; a += a) {
            if (av_image_fill_linesizes(linesize_, format, FFALIGN(width, a)) < 0) return;
            if (!(linesize_[0] & (kAvAlign - 1))) break;
        }
        size_t offset[4] = {};
        size_t total = 0;
        for (int p = 0; p < 4 && linesize_[p]; ++p) {
            planes_ = p + 1;
            linesize_[p] = FFALIGN(linesize_[p], kAvAlign);
            rows_[p] = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
            rowBytes_[p] = static_cast<size_t>(av_image_get_linesize(format, width, p));
            offset[p] = total;
            total += static_cast<size_t>(linesize_[p]) * static_cast<size_t>(rows_[p]) + kAvPadding;
        }
        memory_ = GuardedBytes(total);
        if (!memory_.ok()) return;
        for (int p = 0; p < planes_; ++p) data_[p] = memory_.data() + offset[p];
    }

    bool ok() const { return memory_.ok(); }
    uint8_t* const* data() const { return data_; }
    const int* linesize() const { return linesize_; }
    int planes() const { return planes_; }
    int rows(int plane) const { return rows_[plane]; }
    // Bytes of a row's pixels, without the padding.
    size_t rowBytes(int plane) const { return rowBytes_[plane]; }

    // Fills a plane from rows that follow one another without padding.
    void Put(int plane, const uint8_t* rows)
    {
        for (int y = 0; y < rows_[plane]; ++y)
            std::memcpy(Row(plane, y), rows + static_cast<size_t>(y) * rowBytes_[plane], rowBytes_[plane]);
    }
    // Fills every plane from a frame that holds them one after another,
    // each without padding.
    void Put(const uint8_t* frame)
    {
        for (int p = 0; p < planes_; ++p) {
            Put(p, frame);
            frame += rowBytes_[p] * static_cast<size_t>(rows_[p]);
        }
    }
    // A plane's rows without padding; every plane's, one after another.
    std::vector<uint8_t> Packed(int plane) const
    {
        std::vector<uint8_t> out(rowBytes_[plane] * static_cast<size_t>(rows_[plane]));
        for (int y = 0; y < rows_[plane]; ++y)
            std::memcpy(out.data() + static_cast<size_t>(y) * rowBytes_[plane], Row(plane, y), rowBytes_[plane]);
        return out;
    }
    std::vector<uint8_t> Packed() const
    {
        std::vector<uint8_t> out;
        for (int p = 0; p < planes_; ++p) {
            const std::vector<uint8_t> plane = Packed(p);
            out.insert(out.end(), plane.begin(), plane.end());
        }
        return out;
    }

private:
    uint8_t* Row(int plane, int y) const { return data_[plane] + static_cast<size_t>(y) * linesize_[plane]; }

    GuardedBytes memory_;
    uint8_t* data_[4] = {};
    int linesize_[4] = {};
    int rows_[4] = {};
    size_t rowBytes_[4] = {};
    int planes_ = 0;
};

}  // namespace testsupport
