// The fading image view: the picture rendered into RGBA, its blocks in a
// shuffled order, the visibility that paints blocks back or erases them, and
// the image over the working buffer that the view paints.
#include "mac/Uninstall/FadeImageView.h"

#include <QPainter>
#include <QVariant>

#include "platform/ui/ui.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Dissolves a picture block by block: the picture is rendered once into an original pixel buffer,
// and a second, working buffer of the same size is what gets painted. Setting a picture builds
// both buffers and a shuffled list of block origins; a change of visibility then copies blocks
// from the original or from the erase colour into the working buffer. The shown QImage shares that
// buffer, so a write needs only a repaint to appear. The list's first iVisibleBlocks entries hold
// picture, the rest erase colour.
constexpr int kBlock = 4;
constexpr int kMaxSide = 65535;  // block origins are 16-bit

void ReleaseData(void* info)
{
    delete static_cast<std::shared_ptr<std::vector<uint8_t>>*>(info);
}

} // namespace

QImage FadeImageRep::imageRepWithData(const std::shared_ptr<std::vector<uint8_t>>& data, int width, int height)
{
    // Multiplied in 64 bits, since 65535 by 65535 pixels need 17179344900 bytes, far past an int.
    if (!data || width < 1 || height < 1 || uint64_t(width) * uint64_t(height) * 4 > data->size()) return {};
    auto* keep = new std::shared_ptr<std::vector<uint8_t>>(data);
    return QImage(data->data(), width, height, qsizetype(width) * 4, QImage::Format_RGBA8888, ReleaseData, keep);
}

FadeImageView::FadeImageView(QWidget* parent) : QWidget(parent) {}

FadeImageView::~FadeImageView() = default;

QSize FadeImageView::sizeHint() const
{
    return iImageWidth > 0 ? QSize(iImageWidth, iImageHeight) : QSize(64, 64);
}

bool FadeImageView::internalReset()
{
    if (!iImageData || iOriginalPixels.empty() || iShuffleCoord.empty()) return false;
    iVisibleBlocks = int(iShuffleCoord.size());
    std::memcpy(iImageData->data(), iOriginalPixels.data(), iOriginalPixels.size());
    const size_t n = iShuffleCoord.size();
    // Swaps only rearrange the list, so each block stays in it exactly once; n is not zero here,
    // as an empty list returned above.
    for (size_t i = 0; i < n; i++) std::swap(iShuffleCoord[i], iShuffleCoord[size_t(::random()) % n]);
    return true;
}

void FadeImageView::reset()
{
    if (internalReset()) updateImage();
}

void FadeImageView::setEraseColor(int red, int green, int blue, int alpha)
{
    // One block row of four equal pixels, 16 bytes, which CopyBlock() uses for each row it erases.
    // Blocks already erased keep their old colour until they are erased again.
    for (int i = 0; i < kBlock; i++) {
        iErasePixels[i * 4 + 0] = uint8_t(red);
        iErasePixels[i * 4 + 1] = uint8_t(green);
        iErasePixels[i * 4 + 2] = uint8_t(blue);
        iErasePixels[i * 4 + 3] = uint8_t(alpha);
    }
    iEraseColorSet = true;
}

void FadeImageView::updateImage()
{
    QImage rep = FadeImageRep::imageRepWithData(iImageData, iImageWidth, iImageHeight);
    if (rep.isNull()) return;
    iShown = rep;
    update();
}

void FadeImageView::setOriginalImage(const QImage& image)
{
    if (image.cacheKey() == iOriginal.cacheKey() && image.isNull() == iOriginal.isNull()) return;
    iOriginal = image;
    // The old state goes first, so each early return below leaves no blocks and setVisibility()
    // does nothing; iShown still keeps its own buffer alive.
    iImageData.reset();
    iOriginalPixels.clear();
    iShuffleCoord.clear();
    iVisibleBlocks = 0;
    iImageWidth = iImageHeight = 0;
    if (image.isNull()) return;
    // The buffers count in points: 200x100 pixels at ratio 2 become 100x50, and the drawing below
    // scales down to that.
    const QSizeF points = image.deviceIndependentSize();
    const int width = int(points.width());
    const int height = int(points.height());
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return;
    iImageWidth = width;
    iImageHeight = height;
    const size_t bytes = size_t(width) * size_t(height) * 4;
    iOriginalPixels.assign(bytes, 0);
    iImageData = std::make_shared<std::vector<uint8_t>>(bytes, 0);
    {
        QImage target(iOriginalPixels.data(), width, height, qsizetype(width) * 4, QImage::Format_RGBA8888);
        QPainter p(&target);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        QImage source = image;
        source.setDevicePixelRatio(1);
        p.drawImage(QRectF(0, 0, width, height), source,
                    QRectF(0, 0, width * image.devicePixelRatio(), height * image.devicePixelRatio()));
    }
    // A 10x6 picture gives x 0, 4, 8 and y 0, 4, so six blocks; the origin (8, 4) is packed as 8 +
    // 4 * 65536 = 262152.
    for (int y = 0; y < height; y += kBlock)
        for (int x = 0; x < width; x += kBlock) iShuffleCoord.push_back(uint32_t(x) | (uint32_t(y) << 16));
    // Without a set colour, the picture's top left pixel becomes the erase colour.
    if (!iEraseColorSet)
        for (int i = 0; i < kBlock; i++) std::memcpy(iErasePixels + i * 4, iOriginalPixels.data(), 4);
    internalReset();
    updateImage();
}

void FadeImageView::awakeFromNib()
{
    const QString name = property("image").toString();
    if (!name.isEmpty()) setOriginalImage(UI_ImageNamed(name).toImage());
}

void FadeImageView::CopyBlock(uint32_t coord, bool picture)
{
    const int x = int(coord & 0xFFFF);
    const int y = int(coord >> 16);
    // Clipped at the right edge: in a picture 10 wide, the block at x 8 copies 2 columns, 8 bytes.
    const int columns = std::min(x + kBlock, iImageWidth) - x;
    const size_t stride = size_t(iImageWidth) * 4;
    for (int row = y; row < std::min(y + kBlock, iImageHeight); row++) {
        const size_t at = size_t(row) * stride + size_t(x) * 4;
        std::memcpy(iImageData->data() + at, picture ? iOriginalPixels.data() + at : iErasePixels,
                    size_t(columns) * 4);
    }
}

void FadeImageView::setVisibility(float visibility)
{
    if (!iImageData || iOriginalPixels.empty() || iShuffleCoord.empty()) return;
    const float v = visibility >= 1 ? 1.0f : visibility > 0 ? visibility : 0.0f;  // NaN: 0
    const int target = int(float(iShuffleCoord.size()) * v);
    if (target == iVisibleBlocks) return;
    // Only the blocks between the two counts are copied: of six, 0.5 gives 3 and 0.4 gives 2 (2.4
    // cut off), so going from one to the other erases just entry 2.
    if (target > iVisibleBlocks)
        for (int i = iVisibleBlocks; i < target; i++) CopyBlock(iShuffleCoord[size_t(i)], true);
    else
        for (int i = target; i < iVisibleBlocks; i++) CopyBlock(iShuffleCoord[size_t(i)], false);
    iVisibleBlocks = target;
    updateImage();
}

void FadeImageView::paintEvent(QPaintEvent*)
{
    if (iShown.isNull()) return;
    QPainter p(this);
    // Natural size, smaller (never larger) when the view is smaller.
    QSize size = iShown.size();
    if (size.width() > width() || size.height() > height()) size = size.scaled(this->size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    p.drawImage(target, iShown);
}
