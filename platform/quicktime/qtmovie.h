// QuickTime movie files: our stand-in for the writable movie of the media
// framework (QTKit's movie over the Movie Toolbox) that a recording program
// appends images to, each for a duration, with a codec and quality per
// image. Files are QuickTime movies (.mov) written by FFmpeg's libavformat,
// the images encoded by libavcodec, converted by libswscale. Nothing here
// knows about grabbers.
//
// Life cycle. movieToWritableFile creates the file at once (so a folder
// that cannot take it fails there) and answers a movie attached to the
// creating thread. The first image fixes the picture size and the codec: the
// encoder is opened and the movie's header written then. Opening an encoder
// and running its first pictures take long (threads made, large buffers
// made and cleared): prepareImages does that ahead, for images like a given
// one, so that the first image is added as fast as the ones after it.
// updateMovieFile finishes the file (the encoder drained, the last fragment
// written) and closes it; nothing can be added after it. A movie finished
// without an image is a valid movie with no track. The samples go to the
// file in fragments, each with its own index (a new one at every key frame
// and at least once a second): a movie dropped unfinished, cut by a full
// disk or by the death of its process plays up to its last whole fragment.
//
// Images. Their pixels are read during addImage only, and nothing past the
// last pixel of the last row (the caller's buffer may end right there). An
// image of a size other than the first fails with paramErr. Sizes that a
// codec's layout cannot hold whole (odd widths or heights under chroma
// subsampling) or that a codec refuses (sides that must be multiples of 4
// or 8) are encoded as the next size it takes, up to the next multiple of
// 16, the edge pixels repeated there; the movie then shows that size. The first byte of an ARGB pixel is not colour: movies of
// layouts with alpha are opaque.
//
// Picture layouts. An encoder gets 4:2:0 where that is its codec's first
// layout (the video codecs), else the layout of its codec closest to the
// image's; an encoder that takes any
// layout (raw video) gets one the movie stores under its code as it is
// (RGB of 24 bits or ARGB of 32 for 'raw '), and a codec whose layouts the
// converter cannot make has no encoder here (noCodecErr).
//
// Durations. Each image lasts the duration given with it, converted to the
// video track's time scale, which is the time scale of the first duration
// (1000 for milliseconds); a duration below one unit counts as one unit.
// Sample durations in the file are exactly these, whatever the encoder's
// delay, and whatever the frame rate of an encoder that takes only a fixed
// set of them (MPEG-1 and MPEG-2 video, opened at the one nearest 30 per
// second, the rate written in their own stream).
//
// Codecs and quality. The codec is a four-character image compressor
// subtype ('mp4v', 'avc1', 'jpeg', 'png ', ...): the encoder of the codec the
// movie format writes under that code. Quality is one of the codec quality
// levels below; codecs with a fixed-quality scale get one step of it per
// level, codecs with a rate factor get a factor per level, lossless codecs
// ignore it.
//
// Threads. A movie belongs to one thread at a time (the Movie Toolbox's rule):
// detachFromCurrentThread lets it go, attachToCurrentThread takes it on a
// thread that has entered the movie services (EnterMoviesOnThread). Adding
// and finishing fail with movieNotAttachedErr on any other thread. One movie
// never touches another's state; different movies may be written on
// different threads at once. A movie converts tall pictures in bands on up
// to three threads of its own besides the caller's, made with the encoder
// and ended with the movie; the encoder runs slice threads of its own.
#pragma once

#include "platform/quicktime/quicktime.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------
// Result codes of movie files (besides noErr, paramErr, memFullErr and
// noCodecErr of quicktime.h).
enum : int32_t {
    ioErr = -36,                        // the file could not be written
    fnOpnErr = -38,                     // the file could not be created
    couldNotResolveDataRef = -2000,     // no temporary file could be made
    invalidMovie = -2010,               // the movie is finished or broken
    movieToolboxUninitialized = -2020,  // the thread has not entered the movie services
    movieNotAttachedErr = -2021,        // the movie belongs to no thread or another one
    codecErr = -8960,                   // the encoder refused the picture or failed
};

// ---------------------------------------------------------------------------
// Times.

struct QTTime {
    int64_t timeValue;
    int32_t timeScale;  // units per second
};
inline QTTime QTMakeTime(int64_t timeValue, int32_t timeScale)
{
    return QTTime{timeValue, timeScale};
}

// ---------------------------------------------------------------------------
// Images and their attributes.

enum QTPixelFormat : int32_t {
    kQTPixelFormat_RGB24 = 1,   // bytes R, G, B
    kQTPixelFormat_Gray8 = 2,   // one byte of luminance
    kQTPixelFormat_ARGB32 = 3,  // bytes A, R, G, B (alpha ignored)
};

// A picture the caller owns; read only during the call it is passed to.
struct QTImage {
    const uint8_t* pixels;
    int64_t rowBytes;  // at least width times the bytes of a pixel
    int32_t width;     // 1 to 16384
    int32_t height;    // 1 to 16384
    QTPixelFormat format;
};

// Codec quality levels of the image compression services.
inline constexpr int32_t codecMinQuality = 0x000;
inline constexpr int32_t codecLowQuality = 0x100;
inline constexpr int32_t codecNormalQuality = 0x200;
inline constexpr int32_t codecHighQuality = 0x300;
inline constexpr int32_t codecMaxQuality = 0x3FF;
inline constexpr int32_t codecLosslessQuality = 0x400;

// The attributes passed with each image (QTAddImageCodecType and
// QTAddImageCodecQuality). The first image's attributes choose the codec.
struct QTImageAttributes {
    OSType codecType;      // QT_FOURCC("mp4v")
    int32_t codecQuality;  // a quality level above
};

// The name of FFmpeg's encoder that movies use for images of this codec (the
// codec the movie format writes under that code, and the encoder FFmpeg
// prefers for it), or NULL when there is none or the codec cannot record a
// grabber's pictures here (one the muxer refuses, one of fixed picture
// sizes, one of palette pictures); addImage refuses those with noCodecErr.
const char* QTMovieEncoderName(OSType codecType);

// ---------------------------------------------------------------------------
// Sound: linear PCM, signed integers, channels interleaved.

struct QTSoundDescription {
    double sampleRate;       // frames per second, 1 to 768000 (the track's time scale: truncated)
    int32_t channels;        // 1 to 8
    int32_t bitsPerChannel;  // 8, 16, 24 or 32
    bool bigEndian;
};

// ---------------------------------------------------------------------------
// Thread entry to the movie services (counted per thread).

OSErr EnterMoviesOnThread(uint32_t flags = 0);
OSErr ExitMoviesOnThread();  // movieToolboxUninitialized when not entered

// ---------------------------------------------------------------------------
// The writable movie.

class QTMovie {
public:
    // A new movie file at `path`, created (or truncated) now; NULL and the
    // reason in *error (fnOpnErr, paramErr, memFullErr) on failure. A NULL
    // path is a new file of a unique name in the temporary folder
    // ($TMPDIR, else /tmp; couldNotResolveDataRef when none can be made).
    // The path is a file name, never a URL or protocol of the libraries.
    static std::shared_ptr<QTMovie> movieToWritableFile(const char* path, OSErr* error = nullptr);
    virtual ~QTMovie();
    QTMovie(const QTMovie&) = delete;
    QTMovie& operator=(const QTMovie&) = delete;

    const std::string& fileName() const { return iFileName; }

    // ---- Threads ----
    // noErr, or movieNotAttachedErr when the caller does not hold it.
    virtual OSErr detachFromCurrentThread();
    // noErr; movieToolboxUninitialized when this thread has not entered the
    // movie services; movieNotAttachedErr when another thread holds it.
    virtual OSErr attachToCurrentThread();
    bool isAttachedToCurrentThread() const;

    // ---- Writing (the attached thread only) ----
    // Before the first image: opens the encoder for images of this image's
    // size and pixel layout, with these attributes and durations in this
    // time scale, and runs the converter and (where pictures dropped from
    // the stream cannot harm it) the encoder on the image. Nothing is added
    // or written. A first image of another size, layout, codec,
    // quality or time scale opens an encoder of its own. paramErr after the
    // first image or for an image addImage would refuse; the errors of a
    // first addImage otherwise (noCodecErr, codecErr, memFullErr).
    virtual OSErr prepareImages(const QTImage& image, int32_t timeScale, const QTImageAttributes& attributes);
    // Encodes the image and appends it for `duration` (see the top).
    virtual OSErr addImage(const QTImage& image, QTTime duration, const QTImageAttributes& attributes);
    // Finishes and closes the file; invalidMovie when already finished.
    virtual OSErr updateMovieFile();

    // ---- Sound (the attached thread only) ----
    // Adds the sound track; only before the first image and only once
    // (paramErr otherwise, and for a description outside the ranges above).
    virtual OSErr addSoundTrack(const QTSoundDescription& description);
    // Appends whole sample frames to the sound track, which plays them
    // without gaps from time 0 (paramErr for a partial frame, or without a
    // track). Sound added before the first image waits for it; a movie
    // finished without an image is then a movie of sound alone.
    virtual OSErr addSoundSamples(const void* data, int64_t bytes);
    int64_t soundFrames() const { return iSoundFrames; }

    // ---- What was written ----
    int64_t imageCount() const { return iImages; }
    // The sum of the durations, in the video track's time scale (0 before
    // the first image).
    int64_t duration() const { return iDuration; }
    int32_t timeScale() const { return iTimeScale; }

protected:
    // For wrappers (tests): a movie without a file, whose subclass forwards
    // every virtual call to a real movie.
    QTMovie();
    OSErr CheckThread() const;

private:
    struct Writer;
    std::unique_ptr<Writer> iWriter;
    std::string iFileName;
    mutable std::mutex iOwnerLock;
    std::thread::id iOwner;  // under iOwnerLock; default: no thread
    int64_t iImages = 0;
    int64_t iDuration = 0;
    int64_t iSoundFrames = 0;
    int32_t iTimeScale = 0;
    bool iFinished = false;
};
