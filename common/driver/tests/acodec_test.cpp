// The audio codec: format helpers (bits per sample, the default choice),
// input names and selection, the format list from the register layer, and
// the codec's FPGA bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/driver/acodec.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/zet_errno.h"

namespace {

TEST(Aformat, BitsPerSampleByCode)
{
    const uint32_t expected[20] = {0, 8, 8, 16, 16, 16, 16, 24, 24, 24, 24, 32, 32, 32, 32, 32, 32, 64, 64, 0};
    for (uint32_t code = 0; code < 20; code++) EXPECT_EQ(aformat_bits_per_sample(code), expected[code]) << code;
    // A code far beyond the table must give 0 and not index past its end.
    EXPECT_EQ(aformat_bits_per_sample(0xFFFFFFFF), 0u);
}

struct PickCase {
    const char* name;
    std::vector<aformat> list;
    // Index into list, or -1 when no entry qualifies.
    int expected;
};

void PrintTo(const PickCase& c, std::ostream* os)
{
    *os << c.name << ":";
    if (c.list.empty()) *os << " no formats";
    for (const aformat& f : c.list) *os << " " << f.channels << " ch " << f.rate << " Hz code " << f.format << ";";
    *os << " -> " << c.expected;
}

class PickDefault : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickDefault, ChoosesTheDefaultFormat)
{
    const PickCase& c = GetParam();
    // An empty vector may hand over a null pointer, so a count of 0 has to be handled before the
    // list is read.
    EXPECT_EQ(aformat_pick_default(c.list.data(), int(c.list.size())), c.expected);
}

// The preferred format is 2 channels, 44100 Hz, code 3. A matching code beats matching channels,
// and rate plus channels do at least as well as the code; on equal scores the earlier entry stays.
// A single entry is chosen even if it matches nothing, while a longer list without a match gives
// -1.
INSTANTIATE_TEST_SUITE_P(
    Lists, PickDefault,
    ::testing::Values(PickCase{"None", {}, -1}, PickCase{"OneIsTheDefault", {{1, 8000, 1}}, 0},
                      PickCase{"ExactMatchWins", {{2, 48000, 3}, {1, 44100, 3}, {2, 44100, 3}}, 2},
                      PickCase{"SampleCodeOutweighsChannels", {{1, 48000, 3}, {2, 48000, 11}}, 0},
                      PickCase{"RateAndChannelsEqualTheCode", {{2, 44100, 7}, {1, 48000, 3}}, 0},
                      PickCase{"FirstOfEqualScores", {{2, 48000, 7}, {2, 32000, 11}}, 0},
                      PickCase{"NothingInCommon", {{1, 48000, 7}, {6, 96000, 11}}, -1}),
    [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

TEST(Aformat, EqualityAndLookup)
{
    const aformat list[] = {{2, 48000, 3}, {2, 44100, 3}};
    const aformat f = {2, 44100, 3};
    EXPECT_TRUE(aformat_equal(&f, &list[1]));
    EXPECT_FALSE(aformat_equal(&f, &list[0]));
    EXPECT_EQ(aformat_find(&f, list, 2), 1);
    // The count bounds the search: the match at index 1 lies outside a list of one.
    EXPECT_EQ(aformat_find(&f, list, 1), -1);
    EXPECT_EQ(aformat_find(&f, nullptr, 2), -1);
}

// A register layer with a format list and an input selector.
std::vector<int32_t> selected;

// Hands out a fresh allocation on every call, because the caller releases the list with
// zetcom_free; returning the static array would break that.
int IoFormats(acodec_io*, aformat** list)
{
    static const aformat formats[] = {{2, 48000, 3}, {2, 48000, 7}};
    *list = static_cast<aformat*>(zetcom_malloc(sizeof formats));
    memcpy(*list, formats, sizeof formats);
    return 2;
}

// The lambda captures nothing, so it converts to a plain function pointer and has to record into
// the global. The slots after it are null.
const acodec_io_type kIoType = {"rec", nullptr, nullptr, IoFormats, nullptr, [](acodec_io*, int32_t input) {
                                    selected.push_back(input);
                                    return 0;
                                }};
const acodec_desc kDesc = {"test", 0, 0, 20000, 500, acodec_get_formats_from_io};
const int32_t kIds[] = {ACODEC_INPUT_LINE, ACODEC_INPUT_MICROPHONE, ACODEC_INPUT_BALANCED, 9};
const acodec_inputs kInputs = {4, kIds};

// The codec is built on the grabber, so it is created after grabber_init and freed before the
// grabber is torn down.
class Codec : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(grabber_init(&g, &rb.board, "analog"), 0);
        codec = acodec_default_create2(&g, &kDesc, &kInputs, &kIoType, 0x18);
        ASSERT_NE(codec, nullptr);
        // The record is global and outlives a test, so it starts empty here, after creation, and
        // holds only what the test itself selects.
        selected.clear();
    }
    void TearDown() override
    {
        codec->free(codec);
        grabber_common_deinit(&g);
    }
    RecordingBoard rb;
    grabber g{};
    acodec* codec = nullptr;
};

TEST_F(Codec, InputsAreNamedByTheirIds)
{
    EXPECT_STREQ(acodec_input_name(codec, 0), "Line");
    EXPECT_STREQ(acodec_input_name(codec, 1), "Microphone");
    EXPECT_STREQ(acodec_input_name(codec, 2), "Balanced");
    EXPECT_STREQ(acodec_input_name(codec, 3), "<none>");  // an id without a name
    EXPECT_STREQ(acodec_input_name(codec, 4), "<none>");
    EXPECT_STREQ(acodec_input_name(codec, -1), "<none>");
    EXPECT_EQ(codec->io->address, 0x18u);
    EXPECT_EQ(codec->io->board, &rb.board);
    EXPECT_EQ(acodec_board(codec), &rb.board);
}

TEST_F(Codec, SelectingAnInputWithAndWithoutTheSlot)
{
    EXPECT_EQ(acodec_io_set_input(codec->io, 2), 0);
    EXPECT_EQ(selected, (std::vector<int32_t>{2}));
    // A local copy, so that the shared type keeps its selector for the other tests.
    acodec_io_type noInput = kIoType;
    noInput.set_input = nullptr;
    codec->io->type = &noInput;
    EXPECT_EQ(acodec_io_set_input(codec->io, 0), 0);
    // Without a selector there is just one input: 0 is accepted with nothing to do, and any other
    // index is refused.
    EXPECT_EQ(acodec_io_set_input(codec->io, 1), -ZET_EINVAL);
    // Has to be put back before the test ends, because TearDown frees the codec after noInput is
    // gone.
    codec->io->type = &kIoType;
    EXPECT_EQ(acodec_io_set_input(nullptr, 0), -ZET_EFAULT);
}

TEST_F(Codec, SupportedFormatsComeFromTheRegisterLayer)
{
    const aformat yes = {2, 48000, 7}, no = {2, 44100, 3};
    EXPECT_TRUE(acodec_supports_format(codec, &yes));
    EXPECT_FALSE(acodec_supports_format(codec, &no));
    acodec_io* io = codec->io;
    // Detaches the register layer to reach the error path. The format list reports -ZET_EFAULT,
    // which acodec_supports_format turns into a plain false. The pointer is restored below so that
    // TearDown still frees the layer.
    codec->io = nullptr;
    aformat* list = nullptr;
    EXPECT_EQ(acodec_get_formats_from_io(codec, &list), -ZET_EFAULT);
    EXPECT_FALSE(acodec_supports_format(codec, &yes));
    codec->io = io;
}

TEST_F(Codec, FpgaBytesAreMaskedToEightBits)
{
    // Register number and value are both cut to their low byte: 0x160 becomes 0x60 and 0x1AB
    // becomes 0xAB.
    EXPECT_EQ(acodec_fpga_setreg(codec, 0x160, 0x1AB), 0);
    EXPECT_EQ(rb.writes, (std::vector<std::pair<uint32_t, uint8_t>>{{0x60, 0xAB}}));
    rb.reg[0x61] = 0x5C;
    // Reads cut the register number in the same way, so 0x161 reads 0x61.
    EXPECT_EQ(acodec_fpga_getreg(codec, 0x161), 0x5C);
}

}  // namespace
