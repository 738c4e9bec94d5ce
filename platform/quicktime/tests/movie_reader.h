// Reads a movie file back with FFmpeg's demuxer and decoders, the outside
// reader the movie tests compare against: streams, codec tag, picture size,
// every video packet's duration in milliseconds, whether the first packet is
// a key frame, the first picture decoded to RGB24 (and, when asked, every
// picture decoded to RGBA), and the sound
// stream's format and samples. A sample's duration is the step between its
// decoding time and the next one's, the last one's up to the track's end
// (the movie's own times: a fragmented movie's packets carry no durations,
// and the parser of some codecs puts the stream's nominal frame time there).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/av_picture.h"

struct ReadMovie {
    bool opened = false;
    int streams = 0;
    std::string codecTag;  // "mp4v"
    int width = 0;
    int height = 0;
    std::vector<int64_t> durationsMs;  // per packet, in decoding order
    int64_t startMs = 0;               // first packet's presentation time
    bool firstKey = false;             // the first packet is a key frame
    std::vector<uint8_t> firstRGB;     // width * height * 3, empty when not decoded
    // With every picture asked for: each picture the decoder hands out, in
    // presentation order, as RGBA (alpha 255 where the layout has none);
    // an empty one where the decoder's layout cannot be converted.
    std::vector<std::vector<uint8_t>> pictures;
    // The first sound stream.
    std::string soundTag;      // "twos", "sowt"
    int sampleRate = 0;
    int channels = 0;
    int64_t soundFrames = 0;   // sample frames in its packets
    std::vector<uint8_t> soundBytes;
};

// The decoded picture in `format` (RGB24 or RGBA), tightly packed; empty
// when the decoder's layout cannot be converted. libswscale writes into a
// picture with the padding FFmpeg's own frames have.
inline std::vector<uint8_t> ConvertedPicture(const AVFrame* frame, AVPixelFormat format)
{
    testsupport::AvPicture out(format, frame->width, frame->height);
    if (!out.ok()) return {};
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, format, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws) return {};
    // Grey is full range whatever its sample type (the scaler takes grey of
    // floats for video range).
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (d && d->nb_components <= 2 && !(d->flags & AV_PIX_FMT_FLAG_PAL)) {
        int* inverse = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(sws, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast,
                                     &saturation) >= 0)
            sws_setColorspaceDetails(sws, inverse, 1, table, dstRange, brightness, contrast, saturation);
    }
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, out.data(), out.linesize());
    sws_freeContext(sws);
    return out.Packed(0);
}

inline ReadMovie ReadMovieFile(const std::string& path, bool everyPicture = false)
{
    ReadMovie m;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return m;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return m;
    }
    m.opened = true;
    m.streams = static_cast<int>(fmt->nb_streams);
    const int a = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (a >= 0) {
        const AVCodecParameters* par = fmt->streams[a]->codecpar;
        for (int k = 0; k < 4; ++k) m.soundTag.push_back(static_cast<char>((par->codec_tag >> (8 * k)) & 0xFF));
        m.sampleRate = par->sample_rate;
        m.channels = par->ch_layout.nb_channels;
    }
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* st = v >= 0 ? fmt->streams[v] : nullptr;
    if (st) {
        const uint32_t tag = st->codecpar->codec_tag;
        for (int k = 0; k < 4; ++k) m.codecTag.push_back(static_cast<char>((tag >> (8 * k)) & 0xFF));
        m.width = st->codecpar->width;
        m.height = st->codecpar->height;
    }

    const AVCodec* decoder = st ? avcodec_find_decoder(st->codecpar->codec_id) : nullptr;
    AVCodecContext* dec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (dec && (avcodec_parameters_to_context(dec, st->codecpar) < 0 || avcodec_open2(dec, decoder, nullptr) < 0))
        avcodec_free_context(&dec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes the pictures the decoder has ready.
    auto take = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            if (m.firstRGB.empty()) m.firstRGB = ConvertedPicture(frame, AV_PIX_FMT_RGB24);
            if (everyPicture) m.pictures.push_back(ConvertedPicture(frame, AV_PIX_FMT_RGBA));
            av_frame_unref(frame);
        }
    };
    bool first = true;
    std::vector<int64_t> dts;       // of the video packets, in the stream's time base
    std::vector<int64_t> duration;  // as the packets give them (0: not given)
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == a && a >= 0) {
            m.soundBytes.insert(m.soundBytes.end(), pkt->data, pkt->data + pkt->size);
        }
        if (pkt->stream_index == v && v >= 0) {
            dts.push_back(pkt->dts);
            duration.push_back(pkt->duration);
            if (first) m.startMs = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000});
            if (first) m.firstKey = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            first = false;
            if (dec && (everyPicture || m.firstRGB.empty()) && avcodec_send_packet(dec, pkt) >= 0) take();
        }
        av_packet_unref(pkt);
    }
    // A decoder with delay hands its last pictures out at the end.
    if (dec && (everyPicture || m.firstRGB.empty()) && avcodec_send_packet(dec, nullptr) >= 0) take();
    for (size_t k = 0; k < dts.size(); ++k) {
        int64_t d = 0;
        if (k + 1 < dts.size()) d = dts[k + 1] - dts[k];
        if (k + 1 == dts.size() && st->duration > 0) d = dts[0] + st->duration - dts[k];
        if (d <= 0) d = duration[k];
        m.durationsMs.push_back(av_rescale_q(d, st->time_base, AVRational{1, 1000}));
    }
    if (a >= 0) {
        const AVCodecParameters* par = fmt->streams[a]->codecpar;
        const int block = par->ch_layout.nb_channels * av_get_bits_per_sample(par->codec_id) / 8;
        m.soundFrames = block > 0 ? static_cast<int64_t>(m.soundBytes.size()) / block : 0;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return m;
}
