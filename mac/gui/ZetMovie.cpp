// Movie recording: creation, the one-slot hand-off, the recording thread
// with its held frame and certain end, closing with a limit, and the sound
// path (buffered between watermarks, written to the movie's sound track).
#include "mac/gui/ZetMovie.h"

#include "common/shared/zetcom_format.h"
#include "mac/gui/ZetFrame.h"
#include "platform/ui/ui_core.h"
#include "tobra/s_time.h"

#include <atomic>
#include <system_error>
#include <vector>

namespace {

constexpr int kIdle = 1;
constexpr int kWork = 2;
constexpr int kFinished = 3;
constexpr int32_t kTimeScale = 1000;  // durations in milliseconds
constexpr int32_t kLowWatermark = 10;
constexpr int32_t kHighWatermark = 20;

std::atomic<int64_t> gCloseLimitMs{10000};

}  // namespace

bool ZetMovie_FrameImage(const ZetFrame& frame, QTImage* image)
{
    const ioctl_grabframe2* f = frame.frameData();
    if (!f || !f->buffer || !image) return false;
    const int32_t width = f->crop.width, height = f->crop.height;
    if (width <= 0 || height <= 0) return false;
    int64_t bytesPerPixel;
    QTPixelFormat format;
    switch (f->format & 0xFFFF) {
    case ZetFormat_RGB24:
        bytesPerPixel = 3;
        format = kQTPixelFormat_RGB24;
        break;
    case ZetFormat_Y8:
        bytesPerPixel = 1;
        format = kQTPixelFormat_Gray8;
        break;
    case ZetFormat_ARGB32:
        bytesPerPixel = 4;
        format = kQTPixelFormat_ARGB32;
        break;
    default:
        return false;
    }
    const int64_t rowBytes = static_cast<int64_t>(width) * bytesPerPixel;
    if (rowBytes * height > static_cast<int64_t>(f->buffer_len)) return false;
    *image = QTImage{static_cast<const uint8_t*>(f->buffer), rowBytes, width, height, format};
    return true;
}

// ---- Sound track -----------------------------------------------------------------------------------

// The movie's sound track, used by the recording thread alone: linear PCM
// buffers appended one after another; skipped bytes become silence.
class ZetAudioTrack {
public:
    // NULL for a format the movie cannot take as its sound.
    static std::unique_ptr<ZetAudioTrack> trackWithMovie(const std::shared_ptr<QTMovie>& movie,
                                                         const std::shared_ptr<ZetAudioFormatDescription>& format)
    {
        if (!movie || !format) return nullptr;
        const ZetAudioStreamDescription* f = format->format();
        if (f->mFormatID != ZET_AUDIO_FORMAT_LINEAR_PCM || !(f->mFormatFlags & ZET_AUDIO_FLAG_SIGNED_INTEGER) ||
            f->mBytesPerFrame == 0 || f->mBytesPerFrame != f->mChannelsPerFrame * f->mBitsPerChannel / 8)
            return nullptr;
        const QTSoundDescription d{f->mSampleRate, static_cast<int32_t>(f->mChannelsPerFrame),
                                   static_cast<int32_t>(f->mBitsPerChannel),
                                   (f->mFormatFlags & ZET_AUDIO_FLAG_BIG_ENDIAN) != 0};
        if (movie->addSoundTrack(d) != noErr) return nullptr;
        std::unique_ptr<ZetAudioTrack> track(new ZetAudioTrack());
        track->iAudioFormat = format;
        track->iMovie = movie;
        return track;
    }

    // Whole sample frames of the buffer, after `skip` bytes of silence.
    bool addAudioBuffer(const ZetAudioBuffer& buffer, uint32_t skip)
    {
        const uint32_t frameBytes = iAudioFormat->format()->mBytesPerFrame;
        if (const uint32_t silent = skip / frameBytes) {
            const std::vector<uint8_t> zeros(static_cast<size_t>(silent) * frameBytes, 0);
            if (iMovie->addSoundSamples(zeros.data(), static_cast<int64_t>(zeros.size())) != noErr) return false;
            iMediaTime += silent;
        }
        const uint32_t samples = buffer.length() / frameBytes;
        if (iMovie->addSoundSamples(buffer.data(), static_cast<int64_t>(samples) * frameBytes) != noErr) return false;
        iMediaTime += samples;
        return true;
    }

private:
    ZetAudioTrack() = default;
    std::shared_ptr<ZetAudioFormatDescription> iAudioFormat;
    std::shared_ptr<QTMovie> iMovie;
    int64_t iMediaTime = 0;  // in sample frames
};

// ---- Shared state ------------------------------------------------------------------------------------

struct ZetMovie::Recording {
    UiConditionLock iLock{0};
    QTImageAttributes iAttributes{};
    std::shared_ptr<QTMovie> iMovie;
    std::shared_ptr<ZetFrame> iNextFrame;  // the slot
    std::shared_ptr<ZetAudioFormatDescription> iAudioFormat;
    std::shared_ptr<ZetAudioBufferList> iAudioBuffers;
    int64_t iStartTime = 0;
    int32_t iFramesSkipped = 0;
    int32_t iFramesWritten = 0;
    bool iAudioStopped = false;
    bool iDone = false;
    bool iError = false;
    OSErr iErrorCode = noErr;  // the first failure's code

    // Lock held.
    void Fail(OSErr code)
    {
        if (!iError || iErrorCode == noErr) iErrorCode = code;
        iError = true;
    }
    void StopAudio()
    {
        if (iAudioStopped) return;
        iAudioStopped = true;
        iAudioBuffers->reset();
    }
    bool AudioWaiting() const { return iAudioFormat && !iAudioStopped && iAudioBuffers->count() > 0; }

    static void Thread(std::shared_ptr<Recording> r);
};

// Writes one frame for `duration` ms with the lock released; noErr when it
// was written (paramErr for a frame without a picture).
static OSErr WriteFrame(ZetMovie::Recording& r, const ZetFrame& frame, int64_t duration)
{
    QTImage image;
    if (!ZetMovie_FrameImage(frame, &image)) return paramErr;
    return r.iMovie->addImage(image, QTMakeTime(duration, kTimeScale), r.iAttributes);
}

void ZetMovie::Recording::Thread(std::shared_ptr<Recording> r)
{
    bool locked = false;
    bool entered = false;
    bool attached = false;
    std::shared_ptr<ZetFrame> held;
    std::unique_ptr<ZetAudioTrack> track;
    bool prepared = false;  // the encoder readied by the first frame
    try {
        r->iLock.lock();
        locked = true;
        const OSErr enter = EnterMoviesOnThread();
        entered = enter == noErr;
        const OSErr attach = entered ? r->iMovie->attachToCurrentThread() : enter;
        attached = entered && attach == noErr;
        if (!attached) {
            r->Fail(attach);
            r->iLock.unlockWithCondition(kFinished);
            locked = false;
            if (entered) ExitMoviesOnThread();
            return;
        }
        if (r->iAudioFormat) {
            track = ZetAudioTrack::trackWithMovie(r->iMovie, r->iAudioFormat);
            if (!track) r->StopAudio();  // the movie goes on without sound
        }
        while (!r->iDone) {
            if (!r->AudioWaiting()) {
                // Wait only when there is nothing to do: a frame handed over
                // while the last one was encoded is taken at once.
                if (!r->iNextFrame && !r->iDone) {
                    r->iLock.unlockWithCondition(kIdle);
                    locked = false;
                    r->iLock.lockWhenCondition(kWork);
                    locked = true;
                }
                if (!r->iDone && r->iNextFrame) {
                    std::shared_ptr<ZetFrame> f = std::move(r->iNextFrame);
                    if (!held && !prepared) {
                        // The first frame readies the encoder, which takes
                        // long, before any frame is held. A frame handed
                        // meanwhile replaces it: the movie starts with the
                        // newest frame once it can be written, and no sample
                        // lasts for the time the encoder took. (A failure
                        // here shows again at the first write.)
                        prepared = true;
                        QTImage image;
                        if (ZetMovie_FrameImage(*f, &image)) {
                            r->iLock.unlock();
                            locked = false;
                            r->iMovie->prepareImages(image, kTimeScale, r->iAttributes);
                            r->iLock.lock();
                            locked = true;
                        }
                        if (r->iNextFrame && !r->iDone) {
                            std::shared_ptr<ZetFrame> dropped = std::move(f);
                            r->iFramesSkipped++;
                            r->iLock.unlock();
                            locked = false;
                            dropped.reset();
                            r->iLock.lock();
                            locked = true;
                            continue;
                        }
                    }
                    if (held) {
                        const int64_t gap = f->timestamp() - held->timestamp();
                        r->iLock.unlock();
                        locked = false;
                        const OSErr written = WriteFrame(*r, *held, gap > 0 ? gap : 1);
                        held.reset();
                        r->iLock.lock();
                        locked = true;
                        if (written == noErr) {
                            r->iFramesWritten++;
                        } else {
                            r->iFramesSkipped++;
                            r->Fail(written);
                        }
                    }
                    held = std::move(f);
                }
            }
            // Sound: the buffers waiting when this pass began, one by one.
            if (track && !r->iAudioStopped) {
                for (int32_t n = r->iAudioBuffers->count(); n > 0; --n) {
                    std::shared_ptr<ZetAudioBuffer> buffer = r->iAudioBuffers->getBuffer();
                    if (!buffer) break;
                    r->iLock.unlock();
                    locked = false;
                    track->addAudioBuffer(*buffer, 0);
                    buffer.reset();
                    r->iLock.lock();
                    locked = true;
                }
            }
        }
        // The sound still waiting is written before the list is emptied.
        std::vector<std::shared_ptr<ZetAudioBuffer>> rest;
        if (track && !r->iAudioStopped)
            while (auto buffer = r->iAudioBuffers->getBuffer()) rest.push_back(std::move(buffer));
        r->StopAudio();
        r->iLock.unlock();
        locked = false;

        // The held frame lasts until now.
        bool heldWritten = false, heldFailed = false;
        OSErr heldError = noErr;
        if (held) {
            const int64_t shown = TIME_Now() - held->timestamp();
            heldError = WriteFrame(*r, *held, shown > 0 ? shown : 1);
            heldWritten = heldError == noErr;
            heldFailed = !heldWritten;
            held.reset();
        }
        for (const auto& buffer : rest) track->addAudioBuffer(*buffer, 0);
        rest.clear();
        const OSErr finished = r->iMovie->updateMovieFile();

        r->iLock.lock();
        locked = true;
        if (heldWritten) r->iFramesWritten++;
        if (heldFailed) r->iFramesSkipped++;
        if (heldFailed) r->Fail(heldError);
        if (finished != noErr) r->Fail(finished);
        track.reset();
        r->iMovie->detachFromCurrentThread();
        attached = false;
        r->iLock.unlockWithCondition(kFinished);
        locked = false;
        ExitMoviesOnThread();
    } catch (...) {
        // Whatever went wrong, the recording has ended and says so: the
        // window stops adding frames and closeMovie returns. What was
        // written so far is finished into a movie when that still works.
        if (locked) r->iLock.unlock();
        try {
            held.reset();
            track.reset();
            if (attached) r->iMovie->updateMovieFile();
        } catch (...) {
        }
        r->iLock.lock();
        r->Fail(ioErr);
        r->iNextFrame.reset();
        r->StopAudio();
        if (attached) r->iMovie->detachFromCurrentThread();
        r->iLock.unlockWithCondition(kFinished);
        if (entered) ExitMoviesOnThread();
    }
}

// ---- The movie ---------------------------------------------------------------------------------------

void ZetMovie::setCloseLimit(std::chrono::milliseconds limit)
{
    gCloseLimitMs = limit.count();
}

std::shared_ptr<ZetMovie> ZetMovie::movieWithFileName(const char* path, const std::shared_ptr<ZetSettings>& settings,
                                                      std::shared_ptr<ZetAudioFormatDescription> audio,
                                                      MovieFactory factory)
{
    if (!settings) return nullptr;
    const std::string codecType = settings->movieCodecType();
    if (codecType.size() != 4) return nullptr;
    auto r = std::make_shared<Recording>();
    r->iAttributes.codecType = ZetCompDesc::fourCharCode(codecType);
    r->iAttributes.codecQuality = settings->movieQuality();

    OSErr error = noErr;
    r->iMovie = factory ? factory(path, &error) : QTMovie::movieToWritableFile(path, &error);
    if (!r->iMovie) return nullptr;
    if (r->iMovie->detachFromCurrentThread() != noErr) return nullptr;

    r->iAudioFormat = std::move(audio);
    r->iAudioBuffers = ZetAudioBufferList::bufferListWithLowWatermark(kLowWatermark, kHighWatermark);
    if (!r->iAudioBuffers) return nullptr;

    std::shared_ptr<ZetMovie> movie(new ZetMovie());
    movie->iFileName = r->iMovie->fileName();
    movie->iRecording = r;
    try {
        movie->iThread = std::thread(&Recording::Thread, r);
    } catch (const std::system_error&) {
        movie->iClosed = true;  // no thread: nothing to close
        return nullptr;
    }
    return movie;
}

ZetMovie::~ZetMovie()
{
    closeMovie();
}

bool ZetMovie::addFrame(const std::shared_ptr<ZetFrame>& frame)
{
    Recording* r = iRecording.get();
    if (!r || !frame) return false;
    std::shared_ptr<ZetFrame> replaced;  // released after the lock
    r->iLock.lock();
    if (r->iStartTime == 0) r->iStartTime = TIME_Now();
    if (r->iError || r->iDone || r->iLock.condition() == kFinished) {
        r->iLock.unlock();
        return false;
    }
    replaced = std::exchange(r->iNextFrame, frame);
    if (replaced) r->iFramesSkipped++;
    r->iLock.unlockWithCondition(kWork);
    return true;
}

bool ZetMovie::closeMovie()
{
    Recording* r = iRecording.get();
    if (!r || iClosed) return iFinished;
    iClosed = true;
    std::shared_ptr<ZetFrame> dropped;
    r->iLock.lock();
    r->iDone = true;
    dropped = std::move(r->iNextFrame);
    if (r->iLock.condition() == kFinished)
        r->iLock.unlock();  // the thread has ended already: its state stays
    else
        r->iLock.unlockWithCondition(kWork);
    dropped.reset();
    iFinished = r->iLock.lockWhenCondition(kFinished, std::chrono::milliseconds(gCloseLimitMs.load()));
    if (iFinished) {
        r->iLock.unlock();
        iThread.join();
    } else {
        iThread.detach();  // it finishes the file and ends by itself
    }
    return iFinished;
}

namespace {

template <class T>
T Read(ZetMovie::Recording* r, T ZetMovie::Recording::*field)
{
    if (!r) return T{};
    r->iLock.lock();
    const T value = r->*field;
    r->iLock.unlock();
    return value;
}

}  // namespace

int64_t ZetMovie::startTime() const
{
    return Read(iRecording.get(), &Recording::iStartTime);
}

int32_t ZetMovie::framesSkipped() const
{
    return Read(iRecording.get(), &Recording::iFramesSkipped);
}

int32_t ZetMovie::framesWritten() const
{
    return Read(iRecording.get(), &Recording::iFramesWritten);
}

bool ZetMovie::failed() const
{
    return Read(iRecording.get(), &Recording::iError);
}

OSErr ZetMovie::error() const
{
    return Read(iRecording.get(), &Recording::iErrorCode);
}

int ZetMovie::condition() const
{
    return iRecording ? iRecording->iLock.condition() : 0;
}

// ---- Sound -----------------------------------------------------------------------------------------------

void ZetMovie::audioStarted(const std::shared_ptr<ZetAudioFormatDescription>& format)
{
    Recording* r = iRecording.get();
    if (!r || !r->iAudioFormat) return;
    if (format && r->iAudioFormat->isEqualToFormat(format.get())) return;
    r->iLock.lock();
    r->StopAudio();  // another format: no more sound in this movie
    r->iLock.unlock();
}

void ZetMovie::audioData(const std::shared_ptr<ZetAudioBuffer>& buffer)
{
    Recording* r = iRecording.get();
    if (!r || !r->iAudioFormat) return;
    r->iLock.lock();
    if (r->iAudioStopped || r->iLock.condition() == kFinished) {
        r->iLock.unlock();
        return;
    }
    r->iAudioBuffers->putBuffer(buffer);
    r->iLock.unlockWithCondition(kWork);
}

void ZetMovie::audioStopped()
{
    Recording* r = iRecording.get();
    if (!r || !r->iAudioFormat) return;
    r->iLock.lock();
    r->StopAudio();
    r->iLock.unlock();
}
