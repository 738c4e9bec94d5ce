// Writable QuickTime movies over FFmpeg: the file reached through our own
// I/O over a descriptor (file names are never parsed as URLs), the encoder
// opened ahead or at the first image, pictures converted by libswscale, and
// sample durations carried from each image to its packet; the movie written
// in fragments so that a file cut short stays playable up to its last whole
// fragment; a movie without an image is written by hand as a movie header
// alone.
#include "platform/quicktime/qtmovie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

thread_local int tMoviesEntered = 0;

constexpr int kIOBufferSize = 1 << 16;
// The longest fragment: what a kill or a full disk can cost of a recording.
constexpr int64_t kMaxFragmentMicroseconds = 1000000;
constexpr int32_t kMaxSide = 16384;

// Writes all of it; false on an error.
bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int WritePacket(void* opaque, const uint8_t* buf, int size)
#else
int WritePacket(void* opaque, uint8_t* buf, int size)
#endif
{
    const int fd = *static_cast<int*>(opaque);
    if (size < 0) return AVERROR(EINVAL);
    return WriteAll(fd, buf, static_cast<size_t>(size)) ? size : AVERROR(errno ? errno : EIO);
}

int64_t SeekFile(void* opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t r = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// The caller's layout as the converter reads it. The first byte of an ARGB
// pixel is not colour: it is read as padding, so a layout with alpha is
// never chosen for it and one that must carry alpha gets it opaque.
AVPixelFormat SourceFormat(QTPixelFormat f)
{
    switch (f) {
    case kQTPixelFormat_RGB24: return AV_PIX_FMT_RGB24;
    case kQTPixelFormat_Gray8: return AV_PIX_FMT_GRAY8;
    case kQTPixelFormat_ARGB32: return AV_PIX_FMT_0RGB;
    }
    return AV_PIX_FMT_NONE;
}

int BytesPerPixel(QTPixelFormat f)
{
    return f == kQTPixelFormat_Gray8 ? 1 : f == kQTPixelFormat_RGB24 ? 3 : 4;
}

// FFmpeg keeps a four-character code's first character in the low byte.
uint32_t FFmpegTag(OSType code)
{
    return (code >> 24) | ((code >> 8) & 0xFF00) | ((code << 8) & 0xFF0000) | (code << 24);
}

// One step of a fixed-quality scale (1 best, 31 worst) per quality level.
int QScale(int32_t quality)
{
    if (quality >= codecLosslessQuality) return 1;
    if (quality >= codecMaxQuality) return 2;
    if (quality >= codecHighQuality) return 3;
    if (quality >= codecNormalQuality) return 5;
    if (quality >= codecLowQuality) return 10;
    return 20;
}

// A rate factor (0 lossless to 51) per quality level.
double RateFactor(int32_t quality)
{
    if (quality >= codecLosslessQuality) return 0;
    if (quality >= codecMaxQuality) return 12;
    if (quality >= codecHighQuality) return 18;
    if (quality >= codecNormalQuality) return 23;
    if (quality >= codecLowQuality) return 28;
    return 35;
}

// A movie with no track: the file type and a movie header of time scale
// 1000 and duration 0 (136 bytes).
struct EmptyMovieBytes {
    uint8_t bytes[136] = {};
    size_t size = 0;
    void Put32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) bytes[size++] = static_cast<uint8_t>(v >> s);
    }
    void PutCode(const char* code)
    {
        for (int k = 0; k < 4; ++k) bytes[size++] = static_cast<uint8_t>(code[k]);
    }
    EmptyMovieBytes()
    {
        Put32(20);
        PutCode("ftyp");
        PutCode("qt  ");
        Put32(0x200);
        PutCode("qt  ");
        const uint32_t now = static_cast<uint32_t>(static_cast<int64_t>(time(nullptr)) + 2082844800LL);  // since 1904
        Put32(116);
        PutCode("moov");
        Put32(108);
        PutCode("mvhd");
        Put32(0);  // version and flags
        Put32(now);
        Put32(now);
        Put32(1000);        // time scale
        Put32(0);           // duration
        Put32(0x00010000);  // rate 1.0
        Put32(0x01000000);  // volume 1.0, then 2 reserved bytes
        size += 8;          // reserved
        const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : matrix) Put32(v);
        size += 24;  // preview, poster, selection and current times
        Put32(1);    // next track id
    }
};
static_assert(sizeof(EmptyMovieBytes::bytes) == 20 + 8 + 108, "file type, movie and movie header atoms");

}  // namespace

OSErr EnterMoviesOnThread(uint32_t)
{
    tMoviesEntered++;
    return noErr;
}

OSErr ExitMoviesOnThread()
{
    if (tMoviesEntered == 0) return movieToolboxUninitialized;
    tMoviesEntered--;
    return noErr;
}

// ---- The converter ------------------------------------------------------------------------------

// libswscale reads a little past the last pixel of a source row: its SIMD
// readers a vector's width, its chroma filters one pixel for odd widths.
// Inside a picture that is the next row; past the picture's last row it is
// memory the caller never gave us, and it may end right there. So the last
// rows of a picture, at least this many bytes of them, are read from a copy
// of ours, each row followed by its last pixel repeated and the copy by this
// much readable slack; a picture of our own (the padded one) carries the
// slack itself.
constexpr size_t kSourceSlack = 4096;
constexpr size_t kRowSlack = 64;  // bytes of repeated edge pixel after each copied row

// Converts pictures into the encoder's layout in horizontal bands, one
// scaler context per band, the first band on the caller's thread and the
// others on threads of the converter's own, so that a large picture takes a
// fraction of the time one context would. Each band is fed to its context as
// one slice, or as two where it reaches the copied last rows.
class Converter {
public:
    ~Converter()
    {
        {
            std::lock_guard<std::mutex> l(iLock);
            iQuit = true;
        }
        iWork.notify_all();
        for (auto& t : iThreads) t.join();
        for (SwsContext* c : iBands) sws_freeContext(c);
    }

    bool Open(int32_t width, int32_t height, AVPixelFormat source, AVPixelFormat target, int bytesPerPixel)
    {
        iBytesPerPixel = static_cast<size_t>(bytesPerPixel);
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(target);
        if (!d) return false;
        iChromaShift = d->log2_chroma_h;
        iPlanes = av_pix_fmt_count_planes(target);
        // Bands of at least 128 rows, each starting on a chroma row.
        const int32_t align = 1 << iChromaShift;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const int32_t count = std::clamp<int32_t>(height / 128, 1, static_cast<int32_t>(std::min(cores, 4u)));
        int32_t start = 0;
        for (int32_t k = 0; k < count; ++k) {
            int32_t end = k + 1 == count ? height : (height * (k + 1) / count) / align * align;
            if (end <= start) continue;
            SwsContext* c = sws_getContext(width, end - start, source, width, end - start, target, SWS_BILINEAR,
                                           nullptr, nullptr, nullptr);
            if (!c) return false;
            iBands.push_back(c);
            iStarts.push_back(start);
            iHeights.push_back(end - start);
            start = end;
        }
        // The copied last rows: enough of them to hold the slack (so a row
        // read from the caller is followed by at least that much of the
        // caller's picture), from a chroma row on.
        iRowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
        const int32_t tailRows =
            static_cast<int32_t>(std::min<size_t>((kSourceSlack + iRowBytes - 1) / iRowBytes, height));
        iTailStart = (height - tailRows) / align * align;
        iTailStride = (iRowBytes + kRowSlack + 63) / 64 * 64;
        iHeight = height;
        try {
            iTail.resize(static_cast<size_t>(height - iTailStart) * iTailStride + kSourceSlack);
            for (size_t k = 1; k < iBands.size(); ++k) iThreads.emplace_back([this, k] { Run(k); });
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::system_error&) {
            return false;
        }
        return !iBands.empty();
    }

    // `slack`: the picture is followed by kSourceSlack readable bytes.
    void Convert(const uint8_t* pixels, int stride, bool slack, AVFrame* frame)
    {
        const int32_t tailStart = slack ? iHeight : iTailStart;
        for (int32_t y = tailStart; y < iHeight; ++y) {
            uint8_t* row = iTail.data() + static_cast<size_t>(y - tailStart) * iTailStride;
            std::memcpy(row, pixels + static_cast<ptrdiff_t>(y) * stride, iRowBytes);
            const uint8_t* edge = row + iRowBytes - iBytesPerPixel;
            for (size_t x = iRowBytes; x + iBytesPerPixel <= iTailStride; x += iBytesPerPixel)
                std::memcpy(row + x, edge, iBytesPerPixel);
        }
        {
            std::lock_guard<std::mutex> l(iLock);
            iPixels = pixels;
            iStride = stride;
            iFrame = frame;
            iJobTailStart = tailStart;
            iPending = iBands.size() - 1;
            iGeneration++;
        }
        iWork.notify_all();
        Band(0);
        std::unique_lock<std::mutex> l(iLock);
        iDone.wait(l, [this] { return iPending == 0; });
    }

private:
    void Band(size_t k)
    {
        const int32_t y = iStarts[k];
        const int32_t rows = iHeights[k];
        uint8_t* dst[4] = {};
        for (int p = 0; p < iPlanes && p < 4; ++p) {
            const int lines = (p == 1 || p == 2) ? y >> iChromaShift : y;
            dst[p] = iFrame->data[p] + static_cast<ptrdiff_t>(lines) * iFrame->linesize[p];
        }
        // The band's rows before the copied ones come from the caller's
        // picture, the rest from the copy; both slices start on chroma rows.
        const int32_t own = std::clamp(iJobTailStart - y, 0, rows);
        if (own > 0) {
            const uint8_t* src[4] = {iPixels + static_cast<ptrdiff_t>(y) * iStride, nullptr, nullptr, nullptr};
            const int srcStride[4] = {iStride, 0, 0, 0};
            sws_scale(iBands[k], src, srcStride, 0, own, dst, iFrame->linesize);
        }
        if (own < rows) {
            const uint8_t* src[4] = {iTail.data() + static_cast<size_t>(y + own - iJobTailStart) * iTailStride,
                                     nullptr, nullptr, nullptr};
            const int srcStride[4] = {static_cast<int>(iTailStride), 0, 0, 0};
            sws_scale(iBands[k], src, srcStride, own, rows - own, dst, iFrame->linesize);
        }
    }

    void Run(size_t k)
    {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> l(iLock);
                iWork.wait(l, [&] { return iQuit || iGeneration != seen; });
                if (iQuit) return;
                seen = iGeneration;
            }
            Band(k);
            std::lock_guard<std::mutex> l(iLock);
            if (--iPending == 0) iDone.notify_one();
        }
    }

    std::vector<SwsContext*> iBands;
    std::vector<int32_t> iStarts;
    std::vector<int32_t> iHeights;
    std::vector<std::thread> iThreads;
    int iChromaShift = 0;
    int iPlanes = 1;
    int32_t iHeight = 0;
    size_t iRowBytes = 0;
    size_t iBytesPerPixel = 1;
    // The copied last rows (from iTailStart on), then the slack; written by
    // Convert before the bands start, read by the bands.
    std::vector<uint8_t> iTail;
    int32_t iTailStart = 0;
    size_t iTailStride = 0;
    std::mutex iLock;
    std::condition_variable iWork;
    std::condition_variable iDone;
    // The job, under iLock (read by the bands after they saw its generation).
    const uint8_t* iPixels = nullptr;
    int iStride = 0;
    AVFrame* iFrame = nullptr;
    int32_t iJobTailStart = 0;
    size_t iPending = 0;
    uint64_t iGeneration = 0;
    bool iQuit = false;
};

// ---- The writer --------------------------------------------------------------------------------

struct QTMovie::Writer {
    int fd = -1;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    std::unique_ptr<Converter> converter;
    // The pictures handed to the encoder, used in turn: one that the encoder
    // no longer holds is filled again, so nothing is made or copied per
    // picture. `frame` is the one filled last.
    static constexpr int kFrames = 4;
    AVFrame* frames[kFrames] = {};
    int nextFrame = 0;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;
    bool broken = false;
    int32_t width = 0;  // the first image's size
    int32_t height = 0;
    int32_t codedWidth = 0;  // the encoded size (one larger where padded)
    int32_t codedHeight = 0;
    QTPixelFormat sourceFormat = kQTPixelFormat_RGB24;
    std::vector<uint8_t> padded;  // the padded picture, when the coded size is larger
    uint32_t codecTag = 0;        // the stream's four-character code, FFmpeg's order
    int64_t nextPts = 0;
    // The pictures in the encoder not yet written: encoder pts -> the
    // sample's time in the movie and its duration.
    struct Sample {
        int64_t pts;
        int64_t duration;
    };
    std::map<int64_t, Sample> samples;
    // The encoder's clock: the movie's time scale, or for an encoder of
    // fixed frame rates one picture per tick (frameClock), its packets then
    // timed by the samples alone.
    AVRational encoderTimeBase{1, 1000};
    AVRational movieTimeBase{1, 1000};
    bool frameClock = false;
    int64_t pictures = 0;  // pictures sent to the encoder for the movie
    // Readied by prepareImages before the first image: the encoder is open
    // (not yet a stream of the file) for images of this shape.
    bool prepared = false;
    QTImageAttributes preparedAttributes{};
    int32_t preparedTimeScale = 0;
    // A warm-up picture went through the encoder and was dropped: the
    // encoder's times run this far ahead of the movie's, and the next
    // picture starts a group of its own.
    int64_t ptsOffset = 0;
    bool forceKey = false;
    // Sound.
    AVStream* sound = nullptr;
    int32_t soundRate = 0;
    int32_t soundBlock = 0;  // bytes per sample frame
    int64_t soundPos = 0;    // in sample frames
    std::vector<AVPacket*> pendingSound;  // before the header
    int64_t pendingBytes = 0;

    ~Writer()
    {
        for (AVPacket*& p : pendingSound) av_packet_free(&p);
        CloseEncoder();
        CloseFile();
    }

    // Closes the file; false when the last bytes could not be written.
    bool CloseFile()
    {
        bool ok = true;
        if (format) {
            if (format->pb) {
                avio_flush(format->pb);
                ok = format->pb->error == 0;
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
            }
            avformat_free_context(format);
            format = nullptr;
        }
        if (fd >= 0 && close(fd) != 0) ok = false;
        fd = -1;
        return ok;
    }

    // Writes the header, then the sound that waited for it.
    bool WriteHeader(AVDictionary** options);
    OSErr WriteSound(AVPacket* packet);
    // Opens the encoder and its converter for pictures of w x h in
    // sourceFormat; nothing reaches the file.
    bool OpenEncoder(int32_t w, int32_t h, const QTImageAttributes& a, int32_t timeScale, OSErr* error);
    // Closes what OpenEncoder opened (before the header only).
    void CloseEncoder();
    // Runs the converter and, where dropping a picture cannot harm the
    // stream, the encoder once; false when the encoder kept the picture.
    bool WarmUp(const QTImage& image);
    // The encoder's stream in the file, and the file's header.
    bool StartFile(OSErr* error);
    // The image in the encoder's layout, in `frame`.
    bool Picture(const QTImage& image);
    OSErr Encode(const QTImage& image, int64_t duration);
    OSErr Drain(bool flushing);
};

namespace {

// The rate an encoder of fixed frame rates is opened at (the nearest it
// takes): a common capture rate. The samples keep the images' own durations
// whatever it is.
constexpr AVRational kFrameClockRate{30, 1};

// Layouts that a movie stores under a code as they are, for encoders that
// take pictures of any layout (and so name none): QuickTime's 'raw ' holds
// RGB of 24 bits and ARGB of 32 (and RGB of 16), nothing else a reader can
// take for it.
const AVPixelFormat* StoredLayouts(OSType codecType)
{
    static const AVPixelFormat kRaw[] = {AV_PIX_FMT_RGB24, AV_PIX_FMT_ARGB, AV_PIX_FMT_NONE};
    return codecType == QT_FOURCC("raw ") ? kRaw : nullptr;
}

// The layout the encoder gets pictures in: 4:2:0 where it is the codec's
// own first layout (the video codecs, whose players all take it), else the
// codec's layout closest to the picture's (an image codec keeps RGB as RGB),
// among those the converter can make. NONE when there is none: an encoder
// that names no layouts and whose code stores none we know.
AVPixelFormat EncoderLayout(const AVCodec* encoder, OSType codecType, AVPixelFormat source)
{
    const AVPixelFormat* offered = encoder->pix_fmts ? encoder->pix_fmts : StoredLayouts(codecType);
    if (offered && (offered[0] == AV_PIX_FMT_YUV420P || offered[0] == AV_PIX_FMT_YUVJ420P)) return offered[0];
    std::vector<AVPixelFormat> layouts;
    for (const AVPixelFormat* f = offered; f && *f != AV_PIX_FMT_NONE; ++f)
        if (sws_isSupportedOutput(*f)) layouts.push_back(*f);
    if (layouts.empty()) return AV_PIX_FMT_NONE;
    layouts.push_back(AV_PIX_FMT_NONE);
    return avcodec_find_best_pix_fmt_of_list(layouts.data(), source, 0, nullptr);
}

// Codecs that cannot record a grabber's pictures into a movie here, though
// FFmpeg has an encoder and the QuickTime muxer a code for them.
bool CannotRecord(AVCodecID id)
{
    switch (id) {
    // The QuickTime muxer refuses to write them: AV1 and VP9 only into MP4
    // files, VP8 into none.
    case AV_CODEC_ID_AV1:
    case AV_CODEC_ID_VP8:
    case AV_CODEC_ID_VP9:
    // Fixed picture sizes, which a grabber's picture or crop rarely has: DV
    // takes only those of its TV systems (720x480, 720x576 and a few HD
    // sizes), H.263 five (128x96 to 1408x1152), DNxHD its broadcast sizes
    // at fixed bit rates (and DNxHR pictures of at least 256x120).
    case AV_CODEC_ID_DVVIDEO:
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_DNXHD:
    // Pictures of a 256-colour palette, which the converter cannot make.
    case AV_CODEC_ID_SMC: return true;
    default: return false;
    }
}

// The video encoder of the codec the movie format writes under the code,
// when it can record a grabber's pictures.
const AVCodec* MovieEncoder(const AVOutputFormat* format, OSType codecType)
{
    const AVCodecID id = av_codec_get_id(format->codec_tag, FFmpegTag(codecType));
    const AVCodec* encoder = id == AV_CODEC_ID_NONE || CannotRecord(id) ? nullptr : avcodec_find_encoder(id);
    return encoder && encoder->type == AVMEDIA_TYPE_VIDEO ? encoder : nullptr;
}

}  // namespace

const char* QTMovieEncoderName(OSType codecType)
{
    const AVOutputFormat* mov = av_guess_format("mov", nullptr, nullptr);
    const AVCodec* encoder = mov && mov->codec_tag ? MovieEncoder(mov, codecType) : nullptr;
    return encoder ? encoder->name : nullptr;
}

bool QTMovie::Writer::OpenEncoder(int32_t w, int32_t h, const QTImageAttributes& a, int32_t timeScale,
                                  OSErr* error)
{
    *error = noCodecErr;
    const uint32_t tag = FFmpegTag(a.codecType);
    const AVCodec* encoder = MovieEncoder(format->oformat, a.codecType);
    if (!encoder) return false;

    const AVPixelFormat source = SourceFormat(sourceFormat);
    const AVPixelFormat target = EncoderLayout(encoder, a.codecType, source);
    if (target == AV_PIX_FMT_NONE) return false;

    // Encoders of a fixed set of frame rates run on a clock of their own.
    encoderTimeBase = AVRational{1, timeScale};
    movieTimeBase = encoderTimeBase;
    frameClock = encoder->supported_framerates != nullptr;
    AVRational frameRate{0, 1};
    if (frameClock) {
        const AVRational* rates = encoder->supported_framerates;
        frameRate = rates[av_find_nearest_q_idx(kFrameClockRate, rates)];
        encoderTimeBase = av_inv_q(frameRate);
    }

    // Open at the picture's size, made whole chroma samples where chroma is
    // subsampled (decoders refuse parts of one); a codec that refuses it
    // gets the next size it takes (multiples of 4, 8 and 16), the picture's
    // last column and row repeated there.
    *error = codecErr;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(target);
    const int32_t chromaW = d ? 1 << d->log2_chroma_w : 1;
    const int32_t chromaH = d ? 1 << d->log2_chroma_h : 1;
    auto roundUp = [](int32_t v, int32_t m) { return (v + m - 1) / m * m; };
    int32_t lastW = 0, lastH = 0;
    for (int32_t align : {1, 4, 8, 16}) {
        const int32_t cw = roundUp(w, std::max(align, chromaW));
        const int32_t ch = roundUp(h, std::max(align, chromaH));
        if (cw == lastW && ch == lastH) continue;  // tried already
        if (cw > kMaxSide || ch > kMaxSide) break;
        lastW = cw;
        lastH = ch;
        avcodec_free_context(&codec);
        codec = avcodec_alloc_context3(encoder);
        if (!codec) {
            *error = memFullErr;
            return false;
        }
        codec->width = cw;
        codec->height = ch;
        codec->pix_fmt = target;
        codec->time_base = encoderTimeBase;
        codec->framerate = frameRate;
        // Frames in order: each sample keeps the duration of its image.
        codec->max_b_frames = 0;
        codec->thread_count = 0;
        codec->thread_type = FF_THREAD_SLICE;
        if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (av_opt_find(codec->priv_data, "crf", nullptr, 0, 0)) {
            av_opt_set_double(codec->priv_data, "crf", RateFactor(a.codecQuality), 0);
        } else {
            codec->flags |= AV_CODEC_FLAG_QSCALE;
            codec->global_quality = FF_QP2LAMBDA * QScale(a.codecQuality);
        }
        if (avcodec_open2(codec, encoder, nullptr) == 0) {
            codedWidth = cw;
            codedHeight = ch;
            break;
        }
        avcodec_free_context(&codec);
    }
    if (!codec) return false;

    codecTag = tag;
    packet = av_packet_alloc();
    if (!packet) {
        *error = memFullErr;
        return false;
    }
    for (AVFrame*& f : frames) {
        f = av_frame_alloc();
        if (!f) {
            *error = memFullErr;
            return false;
        }
        f->format = codec->pix_fmt;
        f->width = codedWidth;
        f->height = codedHeight;
        if (av_frame_get_buffer(f, 0) < 0) {
            *error = memFullErr;
            return false;
        }
    }
    nextFrame = 0;
    frame = frames[0];
    converter = std::make_unique<Converter>();
    if (!converter->Open(codedWidth, codedHeight, source, codec->pix_fmt, BytesPerPixel(sourceFormat))) {
        *error = codecErr;
        return false;
    }
    if (codedWidth != w || codedHeight != h) {
        // With the slack the converter may read past its last row.
        padded.resize(static_cast<size_t>(codedWidth) * static_cast<size_t>(codedHeight) *
                          static_cast<size_t>(BytesPerPixel(sourceFormat)) +
                      kSourceSlack);
    }
    *error = noErr;
    return true;
}

void QTMovie::Writer::CloseEncoder()
{
    converter.reset();
    for (AVFrame*& f : frames) av_frame_free(&f);
    frame = nullptr;
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    padded.clear();
    samples.clear();
    nextPts = 0;
    pictures = 0;
    frameClock = false;
    prepared = false;
    ptsOffset = 0;
    forceKey = false;
}

namespace {

// Encoders whose stream a dropped picture cannot harm: each picture stands
// alone, or (FFmpeg's own MPEG video encoders, found by name, which with no
// B-frames hand out each picture's packet at once) a picture asked to be a
// key frame starts a group that refers to nothing before it.
bool PictureMayBeDropped(const AVCodec* encoder)
{
    const AVCodecDescriptor* d = avcodec_descriptor_get(encoder->id);
    if (d && (d->props & AV_CODEC_PROP_INTRA_ONLY)) return true;
    switch (encoder->id) {
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO: return std::strcmp(encoder->name, avcodec_get_name(encoder->id)) == 0;
    default: return false;
    }
}

}  // namespace

bool QTMovie::Writer::WarmUp(const QTImage& image)
{
    // The converter's threads and buffers, the pictures' memory, and the
    // encoder's (its slice threads and its output buffer, made and cleared
    // at its first picture) are set up here instead of at the first images
    // of the movie.
    for (AVFrame* f : frames)
        for (AVBufferRef* b : f->buf)
            if (b) std::memset(b->data, 0, b->size);
    if (!Picture(image)) return true;
    if (!PictureMayBeDropped(codec->codec)) return true;
    // Twice: a key picture, then one that refers to it.
    for (int64_t pts = 0; pts < 2; ++pts) {
        if (pts > 0 && !Picture(image)) return false;
        frame->pts = pts;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(codec, frame) < 0) return false;
        const int r = avcodec_receive_packet(codec, packet);
        av_packet_unref(packet);
        if (r < 0) return false;
        ptsOffset = pts + 1;
    }
    forceKey = true;
    return true;
}

bool QTMovie::Writer::StartFile(OSErr* error)
{
    stream = avformat_new_stream(format, nullptr);
    if (!stream) {
        *error = memFullErr;
        return false;
    }
    stream->time_base = movieTimeBase;
    if (avcodec_parameters_from_context(stream->codecpar, codec) < 0) {
        *error = memFullErr;
        return false;
    }
    stream->codecpar->codec_tag = codecTag;

    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "video_track_timescale", movieTimeBase.den, 0);
    // The movie header (without samples) first, then the samples in
    // fragments, each with its own index: a new one at every key frame and
    // at least once a second, so a file cut short by a full disk or a kill
    // plays up to its last whole fragment.
    av_dict_set(&options, "movflags", "empty_moov+frag_keyframe", 0);
    av_dict_set_int(&options, "frag_duration", kMaxFragmentMicroseconds, 0);
    const bool written = WriteHeader(&options);
    av_dict_free(&options);
    *error = written ? OSErr(noErr) : OSErr(ioErr);
    return written;
}

bool QTMovie::Writer::WriteHeader(AVDictionary** options)
{
    if (avformat_write_header(format, options) < 0) return false;
    headerWritten = true;
    bool ok = true;
    for (AVPacket*& p : pendingSound) {
        if (ok && WriteSound(p) != noErr) ok = false;
        av_packet_free(&p);
    }
    pendingSound.clear();
    pendingBytes = 0;
    return ok;
}

OSErr QTMovie::Writer::WriteSound(AVPacket* packet)
{
    av_packet_rescale_ts(packet, AVRational{1, soundRate}, sound->time_base);
    return av_interleaved_write_frame(format, packet) < 0 ? OSErr(ioErr) : OSErr(noErr);
}

bool QTMovie::Writer::Picture(const QTImage& image)
{
    const uint8_t* pixels = image.pixels;
    int stride = static_cast<int>(image.rowBytes);
    if (!padded.empty()) {
        // The picture, its last column and row repeated.
        const size_t bpp = static_cast<size_t>(BytesPerPixel(image.format));
        const size_t row = static_cast<size_t>(codedWidth) * bpp;
        for (int32_t y = 0; y < codedHeight; ++y) {
            const uint8_t* s = image.pixels + static_cast<size_t>(std::min(y, image.height - 1)) *
                                                  static_cast<size_t>(image.rowBytes);
            uint8_t* p = padded.data() + static_cast<size_t>(y) * row;
            std::memcpy(p, s, static_cast<size_t>(image.width) * bpp);
            for (int32_t x = image.width; x < codedWidth; ++x)
                std::memcpy(p + static_cast<size_t>(x) * bpp, s + static_cast<size_t>(image.width - 1) * bpp, bpp);
        }
        pixels = padded.data();
        stride = static_cast<int>(row);
    }
    frame = nullptr;
    for (int k = 0; k < kFrames && !frame; ++k) {
        AVFrame* f = frames[(nextFrame + k) % kFrames];
        if (av_frame_is_writable(f)) {
            frame = f;
            nextFrame = (nextFrame + k + 1) % kFrames;
        }
    }
    if (!frame) {
        // An encoder that holds them all: a picture of new memory.
        frame = frames[nextFrame];
        nextFrame = (nextFrame + 1) % kFrames;
        if (av_frame_make_writable(frame) < 0) return false;
    }
    converter->Convert(pixels, stride, !padded.empty(), frame);
    return true;
}

OSErr QTMovie::Writer::Encode(const QTImage& image, int64_t duration)
{
    if (!Picture(image)) return memFullErr;
    frame->pts = (frameClock ? pictures : nextPts) + ptsOffset;
    frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    forceKey = false;
    samples[frame->pts] = Sample{nextPts, duration};
    nextPts += duration;
    pictures++;
    if (avcodec_send_frame(codec, frame) < 0) return codecErr;
    return Drain(false);
}

OSErr QTMovie::Writer::Drain(bool flushing)
{
    if (flushing && avcodec_send_frame(codec, nullptr) < 0) return codecErr;
    for (;;) {
        const int r = avcodec_receive_packet(codec, packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return noErr;
        if (r < 0) return codecErr;
        // The duration given with the image this packet holds, and the
        // movie's times.
        auto it = samples.find(packet->pts);
        const bool known = it != samples.end();
        Sample sample{0, 0};
        if (known) {
            sample = it->second;
            packet->duration = sample.duration;
            samples.erase(it);
        }
        if (frameClock) {
            // Without B-frames pictures are decoded in the order shown: the
            // sample's time is both.
            if (!known) {
                av_packet_unref(packet);
                return codecErr;
            }
            packet->pts = packet->dts = sample.pts;
        } else {
            if (packet->pts != AV_NOPTS_VALUE) packet->pts -= ptsOffset;
            if (packet->dts != AV_NOPTS_VALUE) packet->dts -= ptsOffset;
        }
        av_packet_rescale_ts(packet, movieTimeBase, stream->time_base);
        packet->stream_index = stream->index;
        const int w = av_interleaved_write_frame(format, packet);
        av_packet_unref(packet);
        if (w < 0) return ioErr;
    }
}

// ---- The movie ---------------------------------------------------------------------------------------

QTMovie::QTMovie() : iOwner(std::this_thread::get_id()) {}

QTMovie::~QTMovie() = default;

std::shared_ptr<QTMovie> QTMovie::movieToWritableFile(const char* path, OSErr* error)
{
    OSErr dummy;
    if (!error) error = &dummy;
    std::string name;
    int fd;
    if (path) {
        if (!*path) {
            *error = paramErr;
            return nullptr;
        }
        name = path;
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = fnOpnErr;
            return nullptr;
        }
    } else {
        const char* tmp = getenv("TMPDIR");
        name = std::string(tmp && *tmp ? tmp : "/tmp") + "/Movie-XXXXXX.mov";
        fd = mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd < 0) {
            *error = couldNotResolveDataRef;
            return nullptr;
        }
    }

    std::shared_ptr<QTMovie> movie(new (std::nothrow) QTMovie());
    auto writer = std::unique_ptr<Writer>(new (std::nothrow) Writer());
    if (!movie || !writer) {
        close(fd);
        *error = memFullErr;
        return nullptr;
    }
    writer->fd = fd;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferSize));
    if (avformat_alloc_output_context2(&writer->format, nullptr, "mov", nullptr) < 0 || !buffer) {
        av_free(buffer);
        *error = memFullErr;
        return nullptr;
    }
    writer->format->pb = avio_alloc_context(buffer, kIOBufferSize, 1, &writer->fd, nullptr, WritePacket, SeekFile);
    if (!writer->format->pb) {
        av_free(buffer);
        *error = memFullErr;
        return nullptr;
    }
    writer->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    movie->iWriter = std::move(writer);
    movie->iFileName = std::move(name);
    *error = noErr;
    return movie;
}

// ---- Threads --------------------------------------------------------------------------------------------

OSErr QTMovie::detachFromCurrentThread()
{
    std::lock_guard<std::mutex> l(iOwnerLock);
    if (iOwner != std::this_thread::get_id()) return movieNotAttachedErr;
    iOwner = std::thread::id();
    return noErr;
}

OSErr QTMovie::attachToCurrentThread()
{
    if (tMoviesEntered == 0) return movieToolboxUninitialized;
    std::lock_guard<std::mutex> l(iOwnerLock);
    if (iOwner != std::thread::id() && iOwner != std::this_thread::get_id()) return movieNotAttachedErr;
    iOwner = std::this_thread::get_id();
    return noErr;
}

bool QTMovie::isAttachedToCurrentThread() const
{
    std::lock_guard<std::mutex> l(iOwnerLock);
    return iOwner == std::this_thread::get_id();
}

OSErr QTMovie::CheckThread() const
{
    return isAttachedToCurrentThread() ? OSErr(noErr) : OSErr(movieNotAttachedErr);
}

// ---- Writing --------------------------------------------------------------------------------------------

namespace {

bool ImageIsValid(const QTImage& image)
{
    return image.pixels && image.width >= 1 && image.height >= 1 && image.width <= kMaxSide &&
           image.height <= kMaxSide && SourceFormat(image.format) != AV_PIX_FMT_NONE &&
           image.rowBytes >= static_cast<int64_t>(image.width) * BytesPerPixel(image.format) &&
           image.rowBytes <= INT32_MAX;
}

}  // namespace

OSErr QTMovie::prepareImages(const QTImage& image, int32_t timeScale, const QTImageAttributes& attributes)
{
    if (const OSErr e = CheckThread()) return e;
    Writer* w = iWriter.get();
    if (!w || iFinished || w->broken) return invalidMovie;
    if (!ImageIsValid(image) || timeScale <= 0 || w->headerWritten) return paramErr;
    w->CloseEncoder();  // readied before: readied again
    w->width = image.width;
    w->height = image.height;
    w->sourceFormat = image.format;
    OSErr error = noErr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!w->OpenEncoder(image.width, image.height, attributes, timeScale, &error)) {
            w->CloseEncoder();
            return error;
        }
        // An encoder that kept the warm-up picture is opened again, cold.
        if (attempt == 1 || w->WarmUp(image)) break;
        w->CloseEncoder();
    }
    w->prepared = true;
    w->preparedAttributes = attributes;
    w->preparedTimeScale = timeScale;
    return noErr;
}

OSErr QTMovie::addImage(const QTImage& image, QTTime duration, const QTImageAttributes& attributes)
{
    if (const OSErr e = CheckThread()) return e;
    Writer* w = iWriter.get();
    if (!w || iFinished || w->broken) return invalidMovie;
    if (!ImageIsValid(image) || duration.timeScale <= 0) return paramErr;
    if (!w->headerWritten) {
        // The encoder readied for this image, or one of its own.
        const bool ready = w->prepared && image.width == w->width && image.height == w->height &&
                           image.format == w->sourceFormat &&
                           attributes.codecType == w->preparedAttributes.codecType &&
                           attributes.codecQuality == w->preparedAttributes.codecQuality &&
                           duration.timeScale == w->preparedTimeScale;
        if (!ready) {
            w->CloseEncoder();
            w->width = image.width;
            w->height = image.height;
            w->sourceFormat = image.format;
            OSErr error;
            if (!w->OpenEncoder(image.width, image.height, attributes, duration.timeScale, &error)) {
                // Nothing written yet: another image (with other attributes)
                // may try again.
                w->CloseEncoder();
                return error;
            }
        }
        w->prepared = false;
        OSErr error = ioErr;
        if (!w->StartFile(&error)) {
            w->broken = true;
            return error;
        }
        iTimeScale = duration.timeScale;
    } else if (image.width != w->width || image.height != w->height || image.format != w->sourceFormat) {
        return paramErr;
    }
    int64_t units = av_rescale(duration.timeValue, iTimeScale, duration.timeScale);
    if (units < 1) units = 1;
    const OSErr e = w->Encode(image, units);
    if (e == ioErr) w->broken = true;
    if (e == noErr) {
        iImages++;
        iDuration += units;
    }
    return e;
}

OSErr QTMovie::updateMovieFile()
{
    if (const OSErr e = CheckThread()) return e;
    Writer* w = iWriter.get();
    if (!w || iFinished) return invalidMovie;
    iFinished = true;
    OSErr result = noErr;
    if (!w->headerWritten && w->sound) {
        // Sound alone.
        if (!w->WriteHeader(nullptr))
            result = ioErr;
        else if (av_write_trailer(w->format) < 0)
            result = ioErr;
    } else if (!w->headerWritten) {
        const EmptyMovieBytes empty;
        if (empty.size != sizeof empty.bytes || !WriteAll(w->fd, empty.bytes, empty.size)) result = ioErr;
    } else if (w->broken) {
        result = invalidMovie;
    } else {
        result = w->Drain(true);
        if (av_write_trailer(w->format) < 0 && result == noErr) result = ioErr;
    }
    if (!w->CloseFile() && result == noErr) result = ioErr;
    return result;
}

// ---- Sound ------------------------------------------------------------------------------------------------

namespace {

AVCodecID SoundCodec(int32_t bits, bool bigEndian)
{
    switch (bits) {
    case 8: return AV_CODEC_ID_PCM_S8;
    case 16: return bigEndian ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
    case 24: return bigEndian ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
    case 32: return bigEndian ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
    default: return AV_CODEC_ID_NONE;
    }
}

constexpr int64_t kMaxPendingSound = 64 << 20;  // bytes waiting for the first image

}  // namespace

OSErr QTMovie::addSoundTrack(const QTSoundDescription& d)
{
    if (const OSErr e = CheckThread()) return e;
    Writer* w = iWriter.get();
    if (!w || iFinished || w->broken) return invalidMovie;
    const AVCodecID id = SoundCodec(d.bitsPerChannel, d.bigEndian);
    if (w->headerWritten || w->sound || id == AV_CODEC_ID_NONE || !(d.sampleRate >= 1 && d.sampleRate <= 768000) ||
        d.channels < 1 || d.channels > 8)
        return paramErr;
    AVStream* st = avformat_new_stream(w->format, nullptr);
    if (!st) return memFullErr;
    w->soundRate = static_cast<int32_t>(d.sampleRate);
    w->soundBlock = d.channels * d.bitsPerChannel / 8;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = id;
    par->sample_rate = w->soundRate;
    av_channel_layout_default(&par->ch_layout, d.channels);
    par->bits_per_coded_sample = d.bitsPerChannel;
    par->block_align = w->soundBlock;
    par->bit_rate = static_cast<int64_t>(w->soundRate) * w->soundBlock * 8;
    st->time_base = AVRational{1, w->soundRate};
    w->sound = st;
    return noErr;
}

OSErr QTMovie::addSoundSamples(const void* data, int64_t bytes)
{
    if (const OSErr e = CheckThread()) return e;
    Writer* w = iWriter.get();
    if (!w || iFinished || w->broken) return invalidMovie;
    if (!w->sound || bytes < 0 || (bytes > 0 && !data) || bytes % w->soundBlock != 0 || bytes > INT32_MAX)
        return paramErr;
    if (bytes == 0) return noErr;
    if (!w->headerWritten && w->pendingBytes + bytes > kMaxPendingSound) return memFullErr;
    AVPacket* p = av_packet_alloc();
    if (!p || av_new_packet(p, static_cast<int>(bytes)) < 0) {
        av_packet_free(&p);
        return memFullErr;
    }
    std::memcpy(p->data, data, static_cast<size_t>(bytes));
    const int64_t frames = bytes / w->soundBlock;
    p->pts = p->dts = w->soundPos;
    p->duration = frames;
    p->stream_index = w->sound->index;
    p->flags |= AV_PKT_FLAG_KEY;
    w->soundPos += frames;
    iSoundFrames += frames;
    if (!w->headerWritten) {
        w->pendingSound.push_back(p);
        w->pendingBytes += bytes;
        return noErr;
    }
    const OSErr e = w->WriteSound(p);
    av_packet_free(&p);
    if (e != noErr) w->broken = true;
    return e;
}
