// The simulated boards' audio source: whatever the chunking, the same
// continuous stream; and sox, reading the samples as raw PCM, hears each
// channel's tone at its frequency.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/audio_tone.h"

namespace {

// One sample format under test: rate in Hz, bits per sample, and the name used in the test's
// title.
struct ToneCase {
    const char* name;
    uint32_t rate, channels, bits;
};

// Found by GoogleTest through the argument's type, so a failure shows the case's name in place of
// a byte dump.
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class AudioTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(AudioTone, ChunksJoinIntoOneStream)
{
    const ToneCase& c = GetParam();
    SimAudioTone whole(c.rate, c.channels, c.bits);
    SimAudioTone chunked(c.rate, c.channels, c.bits);
    // A tenth of a second, 4800 frames at 48 kHz; whole frames, so that fill and fillBytes cover
    // the same bytes.
    const size_t bytes = size_t(c.rate / 10) * whole.bytesPerFrame();
    std::vector<uint8_t> a(bytes), b(bytes);
    whole.fill(a.data(), c.rate / 10);
    // Chunk sizes run 1, 14, 27, 40 and on, wrapping at 997, so chunks start and end inside
    // samples and frames and the source must carry its position in bytes. The min cuts the last
    // chunk to the buffer's end.
    for (size_t at = 0, step = 1; at < bytes; at += step, step = step % 997 + 13)
        chunked.fillBytes(b.data() + at, std::min(step, bytes - at));
    EXPECT_EQ(a, b);
}

// sox's rough frequency of one channel of the raw samples (an estimate:
// within 3% at 8 kHz, closer at higher rates).
double SoxFrequency(const std::string& path, const ToneCase& c, uint32_t channel)
{
    // sox counts channels from 1 in remix, hence channel + 1. The -n output discards the audio,
    // and stat prints to stderr, which 2>&1 brings into the pipe read below.
    const std::string command = "sox -t raw -r " + std::to_string(c.rate) + " -e signed -b " +
                                std::to_string(c.bits) + " -c " + std::to_string(c.channels) + " " + path +
                                " -n remix " + std::to_string(channel + 1) + " stat 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char line[256];
    // Stays at -1 when sox prints no frequency line, for instance because it is not installed; the
    // caller's tolerance check then fails.
    double frequency = -1;
    while (fgets(line, sizeof line, p))
        if (sscanf(line, "Rough frequency: %lf", &frequency) == 1) break;
    pclose(p);
    return frequency;
}

TEST_P(AudioTone, SoxHearsEachChannelsTone)
{
    const ToneCase& c = GetParam();
    SimAudioTone tone(c.rate, c.channels, c.bits);
    // One full second of sound, in the byte layout the source writes, with no file header; sox
    // learns the format from its command line alone.
    std::vector<uint8_t> samples(size_t(c.rate) * tone.bytesPerFrame());
    tone.fill(samples.data(), c.rate);
    // A writable array and not a pointer to a literal, because mkstemp replaces the XXXXXX in
    // place.
    char path[] = "/tmp/audio-tone-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, samples.data(), samples.size()), ssize_t(samples.size()));
    close(fd);
    for (uint32_t ch = 0; ch < c.channels; ch++) {
        const double heard = SoxFrequency(path, c, ch);
        // The tolerance is 3% of the expected tone, matching the accuracy of sox's estimate at the
        // lowest rate tested.
        EXPECT_NEAR(heard, SimAudioTone::frequency(ch), SimAudioTone::frequency(ch) * 0.03) << "channel " << ch;
    }
    unlink(path);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioTone,
                         ::testing::Values(ToneCase{"Stereo48kHz16Bit", 48000, 2, 16},
                                           ToneCase{"Stereo44kHz24Bit", 44100, 2, 24},
                                           ToneCase{"Stereo32kHz32Bit", 32000, 2, 32},
                                           ToneCase{"Mono8kHz16Bit", 8000, 1, 16}),
                         [](const ::testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

}  // namespace
