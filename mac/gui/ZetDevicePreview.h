// One row of a capture window's device drawer: ZetDevicePreview observes
// one capture and keeps the row's view (interface file "DevicePreview") up
// to date with a small live picture, the model name, a description (serial
// number with the inputs, or the grabber id) and the video mode. Previews
// are content with the capture engine's preview rate. Main thread only.
#pragma once

#include "mac/gui/ZetControllerBase.h"
#include "platform/ui/ui.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTableView>

#include <memory>

class ZetFrame;

// The description line: with capability bit 0x400 the serial number with
// the inputs named by bits 0x1 (VGA), 0x2 or 0x4 (DVI), 0x4000 (SDI) and
// 0x200 (S-Video) in parentheses, or the grabber id when none is named;
// without it the serial number.
QString ZetDevicePreview_Description(uint32_t capabilities, const char* serialNumber, const char* grabberId);

// Shows `text` in a one-line label that truncates its tail, as the drawer's
// and the information panel's fields do: cut to the label's width at a
// character with "…" added, the full text as the label's tooltip while it is
// cut (no tooltip when it fits). The cut follows the label's later size
// changes; the label no longer asks its layout for room for the whole text.
void ZetSetTruncatingText(QLabel* label, const QString& text);
// The whole text last given to ZetSetTruncatingText (the label's own text
// when it was never given one).
QString ZetFullText(const QLabel* label);

class ZetDevicePreview : public QObject, public ZetControllerBase {
    Q_OBJECT
public:
    // A preview of the capture for the table, or NULL when the interface
    // file cannot be loaded (the capture is then not observed). A NULL
    // bundle is the main one.
    static std::shared_ptr<ZetDevicePreview> previewWithCapture(std::shared_ptr<ZetCapture> capture, QTableView* table,
                                                                const UiBundle* bundle = nullptr);
    ~ZetDevicePreview() override;

    QWidget* view() const { return iView; }
    // Drops the shown picture when the capture changes, observes it, and
    // refreshes the texts.
    void setCapture(std::shared_ptr<ZetCapture> capture);
    void updateDeviceInfo();

    bool previewMode(ZetCapture* capture) override;
    void handleStateChange(int32_t state, ZetCapture* source) override;
    void handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source) override;
    void handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) override;

    // The texts in full (a field may show them cut).
    QString modelName() const { return ZetFullText(iModelName); }
    QString description() const { return ZetFullText(iDescription); }
    QString videoMode() const { return ZetFullText(iVideoMode); }
    QLabel* modelNameField() const { return iModelName; }
    bool hasPicture() const;
    std::shared_ptr<ZetFrame> currentFrame() const { return iCurrentFrame; }

private:
    ZetDevicePreview() = default;
    bool Load(const UiBundle* bundle);
    void DropPicture();
    void ReloadTable();

    QWidget* iView = nullptr;
    QLabel* iImageView = nullptr;
    QLabel* iModelName = nullptr;
    QLabel* iDescription = nullptr;
    QLabel* iVideoMode = nullptr;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    QPointer<QTableView> iTableView;
    std::shared_ptr<ZetFrame> iCurrentFrame;
};
