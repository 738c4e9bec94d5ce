// Reads a movie file back with FFmpeg's demuxer and decoders, the outside
// reader the movie tests compare against: streams, codec tag, picture size,
// every video packet's duration in milliseconds, whether the first packet is
// a key frame, the first picture decoded to RGB24, and the sound stream's
// format and samples. The demuxer leaves the durations of a fragmented
// movie's samples out of its packets: they are then the steps between
// decoding times, the last one up to the track's end.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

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
    // The first sound stream.
    std::string soundTag;      // "twos", "sowt"
    int sampleRate = 0;
    int channels = 0;
    int64_t soundFrames = 0;   // sample frames in its packets
    std::vector<uint8_t> soundBytes;
};

inline ReadMovie ReadMovieFile(const std::string& path)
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
            if (dec && m.firstRGB.empty() && avcodec_send_packet(dec, pkt) >= 0 &&
                avcodec_receive_frame(dec, frame) >= 0) {
                m.firstRGB.resize(static_cast<size_t>(frame->width) * frame->height * 3);
                SwsContext* sws =
                    sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
                uint8_t* out[4] = {m.firstRGB.data(), nullptr, nullptr, nullptr};
                int outStride[4] = {frame->width * 3, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, out, outStride);
                sws_freeContext(sws);
            }
        }
        av_packet_unref(pkt);
    }
    if (dec && m.firstRGB.empty() && avcodec_send_packet(dec, nullptr) >= 0 &&
        avcodec_receive_frame(dec, frame) >= 0) {
        // A decoder with delay hands its first picture out at the end.
        m.firstRGB.resize(static_cast<size_t>(frame->width) * frame->height * 3);
        SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                         frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                                         nullptr);
        uint8_t* out[4] = {m.firstRGB.data(), nullptr, nullptr, nullptr};
        int outStride[4] = {frame->width * 3, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, out, outStride);
        sws_freeContext(sws);
    }
    for (size_t k = 0; k < dts.size(); ++k) {
        int64_t d = duration[k];
        if (d <= 0 && k + 1 < dts.size()) d = dts[k + 1] - dts[k];
        if (d <= 0 && k + 1 == dts.size() && st->duration > 0) d = dts[0] + st->duration - dts[k];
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
