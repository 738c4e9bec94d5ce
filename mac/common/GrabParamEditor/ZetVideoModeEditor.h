// The single-mode editor: a sheet that edits one video mode either as
// standard timings (width, height, refresh rate, interlace and reduced
// blanking; every timing computed with the CVT formula) or as custom timings
// (every porch and sync width, both polarities, interlace and field
// swapping, and the exact frequency). Opened on a mode it tells by itself
// which form the mode is in. The result comes back as a ZetVideoModeEntry to
// the completion the opener gives.
//
// The sheet and its controls are the window "iEditorSheet" of the role
// "GrabParamEditor"; the capture-parameter editor makes this object after
// loading that role and binds it (bind), its actions being those of the
// controls whose "target" is "VideoModeEditor".
//
// States: 1 standard timings with details, 2 custom timings, 3 standard
// timings without details; the state stays from one opening to the next.
//
// Main thread only.
#pragma once

#include "mac/common/GrabParamEditor/ZetVideoModeEntry.h"
#include "platform/ui/ui.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>

class ZetVideoModeEditor : public QObject {
    Q_OBJECT
public:
    // The completion, called with the editor and whether the user confirmed;
    // an empty one does not answer, and the result is discarded.
    using DidEnd = std::function<void(ZetVideoModeEditor* editor, bool ok)>;

    explicit ZetVideoModeEditor(QObject* parent = nullptr);
    ~ZetVideoModeEditor() override;

    // Ties the outlets to the objects of the loaded role and connects the
    // actions whose target is "VideoModeEditor", then takes the loading step
    // (state 3). False, with the reason in *error, when an outlet or an
    // action is missing.
    bool bind(UiInterface* ui, QString* error = nullptr);

    // Opens the sheet on the entry's mode (NULL: CVT 640 x 480 at 60 Hz) over
    // the window; ignored while the sheet is up. Editing an entry changes that
    // entry object in place on OK and leaves it untouched on Cancel.
    void editVideoMode(const ZetVideoModeEntryRef& entry, QWidget* window, DidEnd didEnd);
    // The result entry; valid inside the completion.
    ZetVideoModeEntryRef videoMode() const { return iVideoMode; }

    // Sets the field's active width or height from its integer value v: when v
    // is 1 to 65535, v rounded up to a multiple of `round` is stored in *value
    // and shown in the label; otherwise nothing changes.
    static void updateActiveAreaField(QLineEdit* field, QLabel* text, uint16_t* value, int round);

    // For the opener and tests.
    QDialog* sheet() const { return iEditorSheet; }
    bool isVisible() const;
    int32_t state() const { return iState; }
    const vesa_videomode& workingMode() const { return iMode; }

public slots:
    void ok(QObject* sender);      // recalculates and ends with success
    void cancel(QObject* sender);  // ends without result
    void toggleDetails(QObject* sender);
    void toggleStandardTimings(QObject* sender);
    void hsyncPolarityChanged(QObject* sender);
    void vsyncPolarityChanged(QObject* sender);
    void recalculateTimings(QObject* sender);

private:
    void awakeFromNib();
    void setState(int32_t state);
    void setAppropriateState();
    void setAdvancedEditingEnabled(bool enabled);
    void resizeEditorSheet();
    void updateRefreshRateField(QWidget* field, const char* suffix);
    void updateSwapFieldsButton();
    void updateActiveAreaControls();
    void updateHsyncPolarityControls();
    void updateVsyncPolarityControls();
    void updateSyncPolarityControls();
    void updateTotalPixelsAndSyncPolarityControls();
    void updateTimingsControls();
    void recalculateTimings();
    void recalculateStandardTimings();
    void recalculateCustomTimings();
    void endEditorSheet(bool ok);
    void editorSheetDone(int returnCode);

    QDialog* iEditorSheet = nullptr;
    QPushButton* iOkButton = nullptr;
    QCheckBox* iStandardButton = nullptr;
    QCheckBox* iInterlaceButton = nullptr;
    QCheckBox* iReducedBlankingButton = nullptr;
    QCheckBox* iSwapFieldsButton = nullptr;
    QLineEdit* iWidthField = nullptr;
    QLineEdit* iHeightField = nullptr;
    QLabel* iRefreshRateLabel = nullptr;
    QLineEdit* iRefreshRateField = nullptr;
    QAbstractButton* iDetailsDisclosureButton = nullptr;
    QAbstractButton* iDetailsButton = nullptr;
    QWidget* iDetailsButtonBackground = nullptr;
    QWidget* iDetailsBox = nullptr;
    QWidget* iTimingsBox = nullptr;
    QLabel* iActualFrequencyLabel = nullptr;
    QLabel* iActualFrequencyValue = nullptr;
    QLabel* iHFrontPorchText = nullptr;
    QLineEdit* iHFrontPorchField = nullptr;
    QLabel* iHSyncTimeText = nullptr;
    QLineEdit* iHSyncTimeField = nullptr;
    QLabel* iHBackPorchText = nullptr;
    QLineEdit* iHBackPorchField = nullptr;
    QLabel* iHActiveAreaText = nullptr;
    QLabel* iHTotalPixelsText = nullptr;
    QLabel* iHSyncPolarityText = nullptr;
    QCheckBox* iHSyncPolarityButton = nullptr;
    QLabel* iVFrontPorchText = nullptr;
    QLineEdit* iVFrontPorchField = nullptr;
    QLabel* iVSyncTimeText = nullptr;
    QLineEdit* iVSyncTimeField = nullptr;
    QLabel* iVBackPorchText = nullptr;
    QLineEdit* iVBackPorchField = nullptr;
    QLabel* iVActiveAreaText = nullptr;
    QLabel* iVTotalLinesText = nullptr;
    QLabel* iVSyncPolarityText = nullptr;
    QCheckBox* iVSyncPolarityButton = nullptr;

    ZetVideoModeEntryRef iVideoMode;  // the entry being edited; after OK the result
    vesa_videomode iMode = {};        // the working copy
    int32_t iState = 0;
    DidEnd iDidEnd;                   // set while the sheet is up
    bool iEnding = false;             // inside endEditorSheet
};
