// The fading image view of the uninstaller: the picture cut into 4x4-pixel
// blocks in a random order, of which a visibility between 0 and 1 shows the
// first ones and paints the rest in an erase colour; and FadeImageRep, the
// image over the view's own RGBA working buffer, which the view paints
// without copying it.
#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

// An RGBA image (red, green, blue, alpha bytes; rows from the top, width * 4
// bytes per row) over `data`, which it keeps alive as long as the image (or a
// copy of it) lives. A null image when the sizes do not fit the buffer.
struct FadeImageRep {
    static QImage imageRepWithData(const std::shared_ptr<std::vector<uint8_t>>& data, int width, int height);
};

class FadeImageView : public QWidget {
    Q_OBJECT
public:
    explicit FadeImageView(QWidget* parent = nullptr);
    ~FadeImageView() override;

    // All blocks visible again, a new order; false when there is no picture.
    bool internalReset();
    void reset();
    void setEraseColor(int red, int green, int blue, int alpha = 255);
    // Shows the working buffer.
    void updateImage();
    // The picture (a null image: none). The same picture again does nothing;
    // a picture below one point in either direction leaves the view showing
    // what it showed. Pictures wider or taller than 65535 pixels are refused
    // like a missing one (block origins hold 16 bits).
    void setOriginalImage(const QImage& image);
    // Setting the image from outside restarts the effect.
    void setImage(const QImage& image) { setOriginalImage(image); }
    // The picture named by the dynamic string property "image" (an image of
    // the main bundle); for the owner to call after loading the interface.
    void awakeFromNib();
    void setVisibility(float visibility);

    // What the view shows now, its blocks and the working pixels.
    const QImage& shownImage() const { return iShown; }
    int visibleBlocks() const { return iVisibleBlocks; }
    int blockCount() const { return int(iShuffleCoord.size()); }
    const std::vector<uint32_t>& shuffleCoord() const { return iShuffleCoord; }
    const uint8_t* workingPixels() const { return iImageData ? iImageData->data() : nullptr; }
    const uint8_t* originalPixels() const { return iOriginalPixels.empty() ? nullptr : iOriginalPixels.data(); }
    const uint8_t* erasePixels() const { return iErasePixels; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void CopyBlock(uint32_t coord, bool picture);

    QImage iOriginal;
    std::vector<uint8_t> iOriginalPixels;
    uint8_t iErasePixels[16] = {};
    std::shared_ptr<std::vector<uint8_t>> iImageData;
    std::vector<uint32_t> iShuffleCoord;
    int iVisibleBlocks = 0;
    int iImageWidth = 0;
    int iImageHeight = 0;
    bool iEraseColorSet = false;
    QImage iShown;  // the FadeImageRep over iImageData (or what was shown before)
};
