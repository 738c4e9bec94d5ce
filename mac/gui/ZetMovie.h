// Movie recording: ZetMovie writes the frames of one capture window into a
// QuickTime movie (the UI layer's movie files, platform/quicktime) on a
// recording thread of its own, fed through a one-slot hand-off so that the
// main thread never waits for the encoder. Each frame lasts from its time
// stamp to the next frame's, in milliseconds; the last one until recording
// stops. The codec and its quality come from the settings. The first frame
// readies the encoder (QTMovie::prepareImages) before it is held; frames
// handed while that takes replace it, so a movie starts with the frame
// handed once the encoder is ready instead of one picture held for as long
// as the encoder took to open. Sound goes to a second track when an audio
// format is given; the capture application records no sound, so that path
// is present but never fed. No Qt.
//
// Condition lock states: 0 just created; 1 the recording thread is idle and
// waits for work; 2 work is waiting (a frame, sound, or the end); 3 the
// recording thread has finished.
//
// Threads: the main thread (addFrame, closeMovie), the audio producer's
// delivery thread (the ZetAudioConsumer calls) and the recording thread.
// The condition lock guards the slot, the flags, the counters and the sound
// buffers; the recording thread never holds it while it encodes, so addFrame
// only swaps one frame under it. The movie file belongs to the recording
// thread from its start to its end.
//
// Ends that are certain: whatever fails on the recording thread (an encoder
// error, a thrown exception), it leaves the state at 3 with the error set,
// so closeMovie never waits for a thread that has gone; and closeMovie
// waits for a busy encoder only up to a limit, after which the thread
// finishes the file by itself.
//
// A movie closed before its first frame is a valid movie without a track.
#pragma once

#include "mac/common/Classes/ZetAudio.h"
#include "mac/gui/ZetPrefs.h"
#include "platform/quicktime/qtmovie.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class ZetFrame;

// The picture of a frame as the movie takes it: RGB24, Y8 and ARGB32
// records whose buffer holds the whole crop; false for any other.
bool ZetMovie_FrameImage(const ZetFrame& frame, QTImage* image);

class ZetMovie : public ZetAudioConsumer {
public:
    // Makes the movie file (path, or NULL for a new temporary file); a NULL
    // factory is QTMovie::movieToWritableFile. Tests pass their own.
    using MovieFactory = std::function<std::shared_ptr<QTMovie>(const char* path, OSErr* error)>;

    // Starts a recording; NULL without settings or a four-character codec
    // type, or when the file cannot be made or handed to the thread.
    static std::shared_ptr<ZetMovie> movieWithFileName(const char* path, const std::shared_ptr<ZetSettings>& settings,
                                                       std::shared_ptr<ZetAudioFormatDescription> audio = nullptr,
                                                       MovieFactory factory = nullptr);
    ~ZetMovie() override;  // closeMovie
    ZetMovie(const ZetMovie&) = delete;
    ZetMovie& operator=(const ZetMovie&) = delete;

    // Main thread. Puts the frame in the slot (a frame still waiting there
    // is dropped and counted as skipped) and wakes the thread; false after a
    // failure, once the end was asked for, or for NULL. Never waits for the
    // encoder.
    bool addFrame(const std::shared_ptr<ZetFrame>& frame);
    // Ends the recording: the held frame is written for the time until now,
    // sound flushed, the file finished. Waits for the recording thread up to
    // the close limit; true when it finished within it (false: it finishes
    // by itself). Safe to call twice.
    bool closeMovie();

    int64_t startTime() const;  // ms since 1970 of the first addFrame; 0 before
    const std::string& fileName() const { return iFileName; }
    int32_t framesSkipped() const;
    int32_t framesWritten() const;
    bool failed() const;
    // The first failure's result code (ioErr: the file could not be
    // written); noErr while nothing failed.
    OSErr error() const;
    int condition() const;

    // ZetAudioConsumer (the producer's delivery thread).
    void audioStarted(const std::shared_ptr<ZetAudioFormatDescription>& format) override;
    void audioData(const std::shared_ptr<ZetAudioBuffer>& buffer) override;
    void audioStopped() override;

    // How long closeMovie waits for the recording thread (default 10 s).
    static void setCloseLimit(std::chrono::milliseconds limit);

    struct Recording;  // shared with the recording thread

private:
    ZetMovie() = default;
    std::shared_ptr<Recording> iRecording;  // never replaced
    std::string iFileName;
    std::thread iThread;
    bool iClosed = false;    // main thread
    bool iFinished = false;  // the thread finished within the close limit
};
