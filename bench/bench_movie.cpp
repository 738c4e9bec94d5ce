// Movie recording at 1920x1080 in the default codec (MPEG-4 "mp4v") with
// frames of the simulated USB grabber: the hand-off of a frame to the
// recording thread (what the capture path pays) beside a memcpy of the
// frame; the recording's cost per frame beside libavcodec converting and
// encoding the same picture alone; and a run of 2 seconds at 60 frames a
// second from a capture, counting the frames written and those skipped
// because the encoder was still busy, and reading the movie back for the
// steps between its first pictures (a movie that starts frozen shows one
// long step there) and for the longest step after its first second.
#include "common/shared/zetcom_format.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Classes/ZetStartup.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetMovie.h"
#include "platform/folders/folders.h"
#include "sim/usb_standin.h"
#include "testsupport/av_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One simulated grabber in a node directory of its own, opened as a device,
// and the application settings (default codec and quality).
class Rig {
public:
    static Rig& Get()
    {
        static Rig r;
        return r;
    }
    bool ok() const { return device_ && frame_; }
    const std::shared_ptr<ZetDevice>& device() const { return device_; }
    const std::shared_ptr<ZetFrame>& frame() const { return frame_; }
    const std::shared_ptr<ZetPrefs>& prefs() const { return prefs_; }
    std::string path(const char* name) const { return root_ + "/" + name; }

private:
    Rig()
    {
        char tmpl[] = "/tmp/hxmovieXXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        const char* old = getenv("HALCYX_DEV_DIR");
        const std::string saved = old ? old : "";
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        FOLDERS_SetPreferences((root_ + "/local").c_str(), (root_ + "/user").c_str());
        standin_ = UsbStandin_Create(nullptr);
        if (standin_ && ZetStartLibraries(ZetLibraries::Network)) {
            UsbStandin_AddGrabber(standin_, 0, "MOVIE01", USBSTANDIN_TYPE_DVI);  // 1920x1080 at 60 Hz
            device_ = ZetDevice::deviceWithSerialNumber("MOVIE01", true);
            if (device_) frame_ = ZetFrame::frameWithDevice(device_, ZetFormat_RGB24);
        }
        if (old)
            setenv("HALCYX_DEV_DIR", saved.c_str(), 1);
        else
            unsetenv("HALCYX_DEV_DIR");
        prefs_ = ZetPrefs::prefsWithDefaults(nullptr, ZetCompDesc::installedCodecs());
    }
    std::string root_;
    UsbStandin* standin_ = nullptr;
    std::shared_ptr<ZetDevice> device_;
    std::shared_ptr<ZetFrame> frame_;
    std::shared_ptr<ZetPrefs> prefs_;
};

void MovieHandOff_ours(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    if (!rig.ok()) return state.SkipWithError("no simulated grabber");
    auto movie = ZetMovie::movieWithFileName(rig.path("handoff.mov").c_str(), rig.prefs());
    if (!movie) return state.SkipWithError("no movie");
    for (auto _ : state) benchmark::DoNotOptimize(movie->addFrame(rig.frame()));
    movie->closeMovie();
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 3);
}
BENCHMARK(MovieHandOff_ours)->Name("MovieHandOff_1080p/ours");

void MovieHandOff_memcpy(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    if (!rig.ok()) return state.SkipWithError("no simulated grabber");
    const size_t size = size_t(kWidth) * kHeight * 3;
    std::vector<uint8_t> copy(size);
    for (auto _ : state) {
        std::memcpy(copy.data(), rig.frame()->frameData()->buffer, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(size));
}
BENCHMARK(MovieHandOff_memcpy)->Name("MovieHandOff_1080p/memcpy");

// One frame through the whole recording: handed over, converted, encoded
// and written, before the next one is handed over.
void MovieEncode_ours(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    if (!rig.ok()) return state.SkipWithError("no simulated grabber");
    auto movie = ZetMovie::movieWithFileName(rig.path("encode.mov").c_str(), rig.prefs());
    if (!movie) return state.SkipWithError("no movie");
    movie->addFrame(rig.frame());  // the first is only held
    while (movie->condition() != 1) std::this_thread::yield();
    int32_t written = 0;
    for (auto _ : state) {
        movie->addFrame(rig.frame());
        while (movie->framesWritten() == written) std::this_thread::yield();
        written++;
    }
    movie->closeMovie();
}
BENCHMARK(MovieEncode_ours)->Name("MovieEncode_1080p/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

// The same picture converted and encoded by libavcodec directly, with the
// same encoder settings (MPEG-4 part 2, 4:2:0, normal quality, slice threads).
void MovieEncode_libavcodec(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    if (!rig.ok()) return state.SkipWithError("no simulated grabber");
    // The grabber's picture in memory with the padding libswscale may read.
    testsupport::AvPicture src(AV_PIX_FMT_RGB24, kWidth, kHeight);
    if (!src.ok()) return state.SkipWithError("no memory");
    src.Put(static_cast<const uint8_t*>(rig.frame()->frameData()->buffer));
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = kWidth;
    c->height = kHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 1000};
    c->max_b_frames = 0;
    c->thread_count = 0;
    c->thread_type = FF_THREAD_SLICE;
    c->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_GLOBAL_HEADER;
    c->global_quality = FF_QP2LAMBDA * 5;
    if (avcodec_open2(c, codec, nullptr) < 0) return state.SkipWithError("no encoder");
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = kWidth;
    f->height = kHeight;
    av_frame_get_buffer(f, 0);
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_RGB24, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVPacket* p = av_packet_alloc();
    int64_t pts = 0;
    for (auto _ : state) {
        av_frame_make_writable(f);
        sws_scale(sws, src.data(), src.linesize(), 0, kHeight, f->data, f->linesize);
        f->pts = pts++;
        avcodec_send_frame(c, f);
        while (avcodec_receive_packet(c, p) == 0) av_packet_unref(p);
    }
    av_packet_free(&p);
    sws_freeContext(sws);
    av_frame_free(&f);
    avcodec_free_context(&c);
}
BENCHMARK(MovieEncode_libavcodec)->Name("MovieEncode_1080p/libavcodec")->UseRealTime()->Unit(benchmark::kMillisecond);

// A capture paced to 60 frames a second hands every frame to the movie
// from its capture thread, for 2 seconds.
class Recorder : public ZetCaptureObserver {
public:
    explicit Recorder(std::shared_ptr<ZetMovie> movie) : movie_(std::move(movie)) {}
    bool previewMode(ZetCapture*) override { return false; }
    void stateChange(int32_t, ZetCapture*) override {}
    void videoModeChange(const ioctl_videomode*, uint32_t, ZetCapture*) override {}
    void newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture*) override
    {
        frames++;
        movie_->addFrame(frame);
    }
    std::atomic<int> frames{0};

private:
    std::shared_ptr<ZetMovie> movie_;
};

// The presentation times of a movie's video samples, in milliseconds and in
// order; empty when the file cannot be read.
std::vector<int64_t> SampleTimesMs(const std::string& path)
{
    std::vector<int64_t> times;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return times;
    const int v = avformat_find_stream_info(fmt, nullptr) >= 0
                      ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                      : -1;
    AVPacket* p = av_packet_alloc();
    while (v >= 0 && p && av_read_frame(fmt, p) >= 0) {
        if (p->stream_index == v)
            times.push_back(av_rescale_q(p->pts, fmt->streams[v]->time_base, AVRational{1, 1000}));
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    std::sort(times.begin(), times.end());
    return times;
}

void MovieRecord60fps(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    if (!rig.ok()) return state.SkipWithError("no simulated grabber");
    // Settings of its own: the pacing must not reach the other benchmarks,
    // which may run after this one (repetitions are interleaved).
    auto prefs = ZetPrefs::prefsWithDefaults(nullptr, ZetCompDesc::installedCodecs());
    if (!prefs) return state.SkipWithError("no settings");
    prefs->setLimitFrameRate(true);
    prefs->setMaxFps(60.0f);
    int32_t written = 0, skipped = 0, handed = 0;
    int64_t startGap = 0, firstSecondGap = 0, laterGap = 0;
    for (auto _ : state) {
        auto movie = ZetMovie::movieWithFileName(rig.path("record.mov").c_str(), prefs);
        auto capture = ZetCapture::captureWithDevice(rig.device(), false);
        if (!movie || !capture) return state.SkipWithError("no movie or capture");
        capture->setPrefs(prefs);
        auto recorder = std::make_shared<Recorder>(movie);
        capture->addObserver(recorder);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        capture->stop();
        capture->waitUntilEnded(std::chrono::seconds(10));
        capture->removeObserver(recorder.get());
        movie->closeMovie();
        written += movie->framesWritten();
        skipped += movie->framesSkipped();
        handed += recorder->frames.load();
        capture->setPrefs(nullptr);
        // The steps between samples: the second one (from the first picture
        // the encoder had to wait for), the longest in the first second, and
        // the longest after it.
        const std::vector<int64_t> t = SampleTimesMs(rig.path("record.mov"));
        if (t.size() < 3) return state.SkipWithError("the movie has fewer than three samples");
        startGap = std::max(startGap, t[2] - t[1]);
        for (size_t k = 1; k < t.size(); ++k) {
            int64_t& longest = t[k - 1] < t[0] + 1000 ? firstSecondGap : laterGap;
            longest = std::max(longest, t[k] - t[k - 1]);
        }
    }
    state.counters["handed"] = handed;
    state.counters["written"] = written;
    state.counters["skipped"] = skipped;
    // Milliseconds; one frame lasts 16.7 ms at 60 frames a second.
    state.counters["startGap_ms"] = double(startGap);
    state.counters["firstSecondGap_ms"] = double(firstSecondGap);
    state.counters["laterGap_ms"] = double(laterGap);
}
BENCHMARK(MovieRecord60fps)->Name("MovieRecord_1080p60/ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
