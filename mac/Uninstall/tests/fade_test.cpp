// The fading image view offscreen: block counts and edge blocks, the
// visibility's truncated count and bounds, the invariant that the first
// visible blocks show the picture and the rest the erase colour, blocks
// coming back in the order they went, the erase colour taken from the top
// left pixel, pictures below one point, and the shown image sharing the
// working buffer.
#include "mac/Uninstall/FadeImageView.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QApplication>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Registered as a global environment, so one QApplication is created before the first test and
// destroyed after the last, while main is still running, rather than during static destruction.
class AppEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // The final 0 leaves a value already in the environment alone, so a run can choose another
        // platform. This has to come before the QApplication, which picks its platform when
        // constructed.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps referring to argc and argv for as long as it lives, so they are
        // static rather than locals of SetUp.
        static int argc = 1;
        static char name[] = "fade_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }
    std::unique_ptr<QApplication> app_;
};
// googletest takes ownership of the environment and deletes it. The variable exists so that the
// registration runs during static initialisation, before the tests start.
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AppEnvironment);

// Every pixel different: (x * 16 + 1, y * 16 + 2, x + y, 255).
QImage Picture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGBA8888);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) image.setPixelColor(x, y, QColor(x * 16 + 1, y * 16 + 2, x + y, 255));
    return image;
}

// Whether block `i` of the shuffled list shows the picture (true) or the
// erase colour (false) in every one of its pixels; fails otherwise.
::testing::AssertionResult BlockIs(const FadeImageView& v, int w, int h, int i, bool picture)
{
    // A block is stored as its top left pixel, x in the low 16 bits and y in the high 16:
    // 0x00040008 is the block at x 8, y 4.
    const uint32_t c = v.shuffleCoord()[size_t(i)];
    const int x0 = int(c & 0xFFFF), y0 = int(c >> 16);
    // Blocks are 4 by 4 but stop at the picture's edge: in a 10 by 6 picture the block at 8,4 has
    // only 2 by 2 pixels to check.
    for (int y = y0; y < std::min(y0 + 4, h); y++)
        for (int x = x0; x < std::min(x0 + 4, w); x++) {
            const size_t at = (size_t(y) * size_t(w) + size_t(x)) * 4;
            // The erase pixels are indexed by the column within the block, not by the picture's x,
            // so a single run of four serves every block.
            const uint8_t* want = picture ? v.originalPixels() + at : v.erasePixels() + (x - x0) * 4;
            if (std::memcmp(v.workingPixels() + at, want, 4) != 0)
                return ::testing::AssertionFailure() << "block " << i << " pixel " << x << "," << y;
        }
    return ::testing::AssertionSuccess();
}

// The boundary is the view's own visibleBlocks(), so a wrong count would pass here; tests that
// care about the count compare it separately.
void ExpectInvariant(const FadeImageView& v, int w, int h)
{
    for (int i = 0; i < v.blockCount(); i++) EXPECT_TRUE(BlockIs(v, w, h, i, i < v.visibleBlocks()));
}

// `blocks` is the width and the height each divided by 4 and rounded up, then multiplied: 33 by 3
// gives 9 * 1 = 9.
struct SizeCase {
    const char* name;
    int w, h, blocks;
};
// googletest finds this through the argument's type and prints the case's name in failures instead
// of its raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FadeSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(FadeSizes, BlocksCoverThePictureRowByRowBeforeShuffling)
{
    const SizeCase& c = GetParam();
    FadeImageView v;
    v.setOriginalImage(Picture(c.w, c.h));
    ASSERT_EQ(v.blockCount(), c.blocks);
    std::vector<uint32_t> sorted = v.shuffleCoord();
    std::sort(sorted.begin(), sorted.end(), [](uint32_t a, uint32_t b) {
        return (a >> 16) != (b >> 16) ? (a >> 16) < (b >> 16) : (a & 0xFFFF) < (b & 0xFFFF);
    });
    size_t i = 0;
    // For 10 by 6 this expects 0,0 4,0 8,0 0,4 4,4 8,4. With the count already asserted, a match
    // at each place rules out both gaps and duplicates.
    for (int y = 0; y < c.h; y += 4)
        for (int x = 0; x < c.w; x += 4) EXPECT_EQ(sorted[i++], uint32_t(x) | (uint32_t(y) << 16));
    v.setVisibility(0);
    ExpectInvariant(v, c.w, c.h);  // edge blocks are cut at the picture's edge
    v.setVisibility(1);
    ExpectInvariant(v, c.w, c.h);
    EXPECT_EQ(std::memcmp(v.workingPixels(), v.originalPixels(), size_t(c.w) * size_t(c.h) * 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FadeSizes,
                         testing::Values(SizeCase{"TenBySix", 10, 6, 6}, SizeCase{"Exact", 8, 8, 4},
                                         SizeCase{"OnePixel", 1, 1, 1}, SizeCase{"Wide", 33, 3, 9}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

struct VisibilityCase {
    const char* name;
    float visibility;
    int visible;
};
void PrintTo(const VisibilityCase& c, std::ostream* os) { *os << c.name; }

class FadeVisibility : public testing::TestWithParam<VisibilityCase> {};

// With 6 blocks, 0.49 gives 2.94 and must show 2, where rounding would show 3. NaN compares false
// with everything, so it can slip past a plain range check; it has to end as 0.
TEST_P(FadeVisibility, CountIsTruncatedAndBounded)
{
    FadeImageView v;
    v.setOriginalImage(Picture(10, 6));
    v.setVisibility(GetParam().visibility);
    EXPECT_EQ(v.visibleBlocks(), GetParam().visible);
    ExpectInvariant(v, 10, 6);
}

INSTANTIATE_TEST_SUITE_P(Values, FadeVisibility,
                         testing::Values(VisibilityCase{"Whole", 1.0f, 6}, VisibilityCase{"None", 0.0f, 0},
                                         VisibilityCase{"Half", 0.5f, 3}, VisibilityCase{"JustBelowHalf", 0.49f, 2},
                                         VisibilityCase{"AboveOne", 1.7f, 6}, VisibilityCase{"Negative", -0.3f, 0},
                                         VisibilityCase{"NotANumber", std::nanf(""), 0}),
                         [](const testing::TestParamInfo<VisibilityCase>& info) { return std::string(info.param.name); });

TEST(Fade, RaisingBringsBackExactlyTheErasedBlocks)
{
    FadeImageView v;
    v.setEraseColor(1, 2, 3);
    // The last column is 1 pixel wide and the last row 3 high, so cut blocks are erased and
    // restored too.
    v.setOriginalImage(Picture(37, 23));  // 10 x 6 blocks
    ASSERT_EQ(v.blockCount(), 60);
    const std::vector<uint32_t> order = v.shuffleCoord();
    // The steps go down and up in turn, giving 48, 6, 33, 0, 18, 60 and 12 visible blocks, so each
    // change starts from a partly faded state left by the one before.
    for (float f : {0.8f, 0.1f, 0.55f, 0.0f, 0.3f, 1.0f, 0.2f}) {
        v.setVisibility(f);
        EXPECT_EQ(v.visibleBlocks(), int(60.0f * f));
        ExpectInvariant(v, 37, 23);
    }
    EXPECT_EQ(v.shuffleCoord(), order);  // visibility never reorders
    // The top left pixel is 1, 2, 0, so the blue byte shows that the colour set beforehand
    // survived the loading of the picture.
    const uint8_t erase[4] = {1, 2, 3, 255};
    EXPECT_EQ(std::memcmp(v.erasePixels(), erase, 4), 0);
}

TEST(Fade, WithoutEraseColourThePictureDissolvesIntoItsTopLeftPixel)
{
    FadeImageView v;
    v.setOriginalImage(Picture(10, 6));
    for (int i = 0; i < 4; i++) EXPECT_EQ(std::memcmp(v.erasePixels() + i * 4, v.originalPixels(), 4), 0);
    const uint8_t topLeft[4] = {1, 2, 0, 255};
    EXPECT_EQ(std::memcmp(v.originalPixels(), topLeft, 4), 0);
}

TEST(Fade, ShownImageSharesTheWorkingBufferAndOutlivesANewPicture)
{
    FadeImageView v;
    v.setOriginalImage(Picture(10, 6));
    v.setVisibility(0.5f);
    const QImage shown = v.shownImage();
    // constBits() never detaches, whereas bits() on a shared image could copy it first and make
    // the pointers differ.
    EXPECT_EQ(shown.constBits(), v.workingPixels());
    EXPECT_EQ(shown.size(), QSize(10, 6));
    EXPECT_EQ(shown.bytesPerLine(), 40);

    // A picture below one point: the view keeps showing what it showed.
    QImage tiny = Picture(1, 1);
    // At ratio 2 a single pixel measures half a point, which leaves no whole point to divide into
    // blocks.
    tiny.setDevicePixelRatio(2);
    v.setOriginalImage(tiny);
    EXPECT_EQ(v.blockCount(), 0);
    EXPECT_EQ(v.shownImage().constBits(), shown.constBits());
    v.setVisibility(1);  // nothing to do
    EXPECT_FALSE(v.internalReset());
    EXPECT_EQ(v.shownImage().pixelColor(0, 0), shown.pixelColor(0, 0));  // still readable
}

TEST(Fade, SamePictureAgainKeepsTheOrderAndANewOneStartsOver)
{
    FadeImageView v;
    const QImage picture = Picture(40, 40);
    v.setOriginalImage(picture);
    v.setVisibility(0.25f);
    const std::vector<uint32_t> order = v.shuffleCoord();
    // `picture` is the very image already loaded, so the fade stays at 25 of 100 blocks.
    v.setImage(picture);
    EXPECT_EQ(v.visibleBlocks(), 25);
    EXPECT_EQ(v.shuffleCoord(), order);
    // Built by the same call but a separate image: it counts as new, so matching size is not
    // enough to keep the fade.
    v.setImage(Picture(40, 40));
    EXPECT_EQ(v.visibleBlocks(), 100);
    // Lowered again first, since the new picture is already fully visible and reset() would
    // otherwise have nothing to restore.
    v.setVisibility(0.25f);
    v.reset();
    EXPECT_EQ(v.visibleBlocks(), 100);
    ExpectInvariant(v, 40, 40);
}

} // namespace
