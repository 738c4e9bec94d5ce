// The capture application's preferences panel (interface file
// "Preferences": the panel and its General, KVM, Recording, Audio and
// Advanced views): a toolbar switches the view; every control writes one
// item of ZetPrefs and, as an observer of every item, the panel refreshes
// the controls of whichever item changed. Main thread only.
#pragma once

#include "mac/gui/ZetPrefs.h"
#include "platform/ui/ui.h"

#include <QObject>
#include <QString>

#include <memory>

// Holds the interface between preference items and widgets, with changes running in two
// directions. A control's action method takes the sending control and stores a value in the
// preferences, and the preferences then call prefsItemChanged, which runs the matching update
// method. A change made elsewhere reaches the controls by that same second half. Construction goes
// through panelWithPrefs, since the constructor is private and stores only the preferences. Widget
// classes are merely declared here, so files that include this header don't pull in the Qt widget
// headers.
class QCheckBox;
class QComboBox;
class QDialog;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;
class QWidget;

// QObject has to stay first in the base list, because Qt's moc requires that of a class with
// several bases.
class ZetPrefsPanel : public QObject, public UiToolbarDelegate {
    Q_OBJECT
public:
    // NULL when the interface file cannot be loaded or there are no
    // preferences (NULL bundle: the main one).
    static std::unique_ptr<ZetPrefsPanel> panelWithPrefs(std::shared_ptr<ZetPrefs> prefs,
                                                         const UiBundle* bundle = nullptr);
    ~ZetPrefsPanel() override;

    // Q_INVOKABLE puts a method in Qt's meta-object so that it can be called by its name as text.
    // A caller that uses the name gets no compile error after a rename, so a new name has to be
    // carried over to wherever the text is kept.
    Q_INVOKABLE void showPanel(QObject* sender = nullptr);
    Q_INVOKABLE void selectGeneralView(QObject* sender = nullptr);
    Q_INVOKABLE void selectKVMView(QObject* sender = nullptr);
    Q_INVOKABLE void selectRecordingView(QObject* sender = nullptr);
    Q_INVOKABLE void selectAudioView(QObject* sender = nullptr);
    Q_INVOKABLE void selectAdvancedView(QObject* sender = nullptr);
    void selectView(QWidget* view, const QString& ident);

    // Toolbar delegate.
    UiToolbarItem* toolbarItemForIdentifier(UiToolbar* toolbar, const QString& identifier,
                                            bool willBeInserted) override;
    QStringList toolbarDefaultItemIdentifiers(UiToolbar* toolbar) override;
    QStringList toolbarAllowedItemIdentifiers(UiToolbar* toolbar) override;
    QStringList toolbarSelectableItemIdentifiers(UiToolbar* toolbar) override;

    // Control actions.
    Q_INVOKABLE void captureFormatChanged(QObject* sender);
    Q_INVOKABLE void imageRotationChanged(QObject* sender);
    Q_INVOKABLE void toggleHardwareCropping(QObject* sender);
    Q_INVOKABLE void cropLeftChanged(QObject* sender);
    Q_INVOKABLE void cropTopChanged(QObject* sender);
    Q_INVOKABLE void cropWidthChanged(QObject* sender);
    Q_INVOKABLE void cropHeightChanged(QObject* sender);
    Q_INVOKABLE void toggleLimitFrameRate(QObject* sender);
    Q_INVOKABLE void maxFpsChanged(QObject* sender);
    Q_INVOKABLE void toggleStartInFullScreen(QObject* sender);
    Q_INVOKABLE void toggleKVMSupport(QObject* sender);
    Q_INVOKABLE void kvmAutoActionChanged(QObject* sender);
    Q_INVOKABLE void kvmTriggerChanged(QObject* sender);
    Q_INVOKABLE void kvmTriggerModChanged(QObject* sender);
    Q_INVOKABLE void movieCodecChanged(QObject* sender);
    Q_INVOKABLE void movieQualityChanged(QObject* sender);
    Q_INVOKABLE void dataRateUnitChanged(QObject* sender);
    Q_INVOKABLE void movieFolderPathChanged(QObject* sender);
    Q_INVOKABLE void recIndicatorPlacementChanged(QObject* sender);
    Q_INVOKABLE void toggleAudioEnabled(QObject* sender);
    Q_INVOKABLE void toggleAudioPlayback(QObject* sender);
    Q_INVOKABLE void audioSourceChanged(QObject* sender);
    Q_INVOKABLE void audioFormatChanged(QObject* sender);
    Q_INVOKABLE void audioLocalInputChanged(QObject* sender);
    Q_INVOKABLE void videoModeCheckIntervalChanged(QObject* sender);
    Q_INVOKABLE void toggleAutoReconnect(QObject* sender);

    // Item observer: runs the item's refresh (items 0 to 22).
    void prefsItemChanged(int item, ZetSettings* from);

    // The 23 refreshes from here to updateAutoReconnect equal in number the items 0 to 22 that
    // prefsItemChanged handles. A new item needs its own refresh and a wider range there.
    void updateCaptureFormat();
    void updateImageRotation();
    void updateCropEnabled();
    void updateCropRectangle();
    void updateLimitFrameRate();
    void updateMaxFps();
    void updateStartInFullScreen();
    void updateKVMSupportEnabled();
    void updateKVMAutoAction();
    void updateKVMTrigger();
    void updateKVMTriggerModifiers();
    void updateMovieFolderPath();
    void updateMovieQuality();
    void updateMovieCodec();
    void updateRecordingIndicator();
    void updateAudioEnabled();
    void updateAudioFormat();
    void updateAudioSource();
    void updateAudioLocalInput();
    void updateAudioPlayback();
    void updateVideoModeCheckInterval();
    void updateDataRateUnit();
    void updateAutoReconnect();
    void updateMoviePathIcon();
    void setAudioControlsEnabled(bool enabled);

    // A number with at most two decimals in the user's locale.
    static QString textForFloatValue(double value);
    static void setText(QLineEdit* field, double value);
    // Crop rectangle rules (minimum area 1600 pixels).
    static zet_rect fixCropWidth(zet_rect r);
    // With 1600 pixels as the least area, a rectangle 20 wide meets the rule from a height of 80,
    // and one 40 wide from a height of 40.
    static zet_rect fixCropHeight(zet_rect r);
    // Recording-indicator pop-up index to type and back.
    static int32_t indicatorTypeForIndex(int index);
    // This and indicatorTypeForIndex are inverses, so a change to the order of the pop-up rows has
    // to be made in both.
    static int indexForIndicatorType(int32_t type);

    // For tests and the application.
    QDialog* panel() const { return iPrefsPanel; }
    QWidget* currentView() const { return iCurrentView; }
    UiToolbar* toolbar() const { return iToolbar; }
    // Returns the plain QObject base, so a caller needs qobject_cast to reach the widget type.
    QObject* control(const char* name) const;
    QWidget* folderSheet() const { return iFolderSheet; }

private:
    // A constructor can't report failure, so the loading that can fail sits in Load, and
    // panelWithPrefs can return NULL instead of a half-built panel.
    explicit ZetPrefsPanel(std::shared_ptr<ZetPrefs> prefs) : iPrefs(std::move(prefs)) {}
    bool Load(const UiBundle* bundle);
    void AwakeFromNib();

    // The widget pointers start out null and the constructor sets none of them, so code that can
    // run before loading must allow for null.
    QDialog* iPrefsPanel = nullptr;
    QWidget* iGeneralPrefsView = nullptr;
    QComboBox* iCaptureFormatPopUp = nullptr;
    QComboBox* iImageRotationPopUp = nullptr;
    QCheckBox* iCropEnableCheckBox = nullptr;
    // Each crop value has two controls, a text field and a stepper. Both have to be refreshed
    // together or they show different numbers.
    QLineEdit* iCropLeftField = nullptr;
    QSpinBox* iCropLeftStepper = nullptr;
    QLineEdit* iCropTopField = nullptr;
    QSpinBox* iCropTopStepper = nullptr;
    QLineEdit* iCropWidthField = nullptr;
    QSpinBox* iCropWidthStepper = nullptr;
    QLineEdit* iCropHeightField = nullptr;
    QSpinBox* iCropHeightStepper = nullptr;
    QCheckBox* iLimitFrameRateCheckBox = nullptr;
    QLineEdit* iMaxFpsField = nullptr;
    // A double stepper, unlike the integer ones for cropping, can hold a rate such as 29.97. Two
    // decimals are also what textForFloatValue keeps.
    QDoubleSpinBox* iMaxFpsStepper = nullptr;
    QCheckBox* iStartInFullScreenCheckBox = nullptr;
    QWidget* iKVMPrefsView = nullptr;
    QCheckBox* iKVMSupportEnabledCheckBox = nullptr;
    QComboBox* iKVMAutoActionPopUp = nullptr;
    QComboBox* iKVMTriggerEventPopUp = nullptr;
    // The four modifier boxes share one action, kvmTriggerModChanged, and one refresh,
    // updateKVMTriggerModifiers, so they are read and set as a group.
    QCheckBox* iKVMTriggerEventModCommand = nullptr;
    QCheckBox* iKVMTriggerEventModShift = nullptr;
    QCheckBox* iKVMTriggerEventModAlt = nullptr;
    QCheckBox* iKVMTriggerEventModControl = nullptr;
    QWidget* iRecordingPrefsView = nullptr;
    QComboBox* iRecordingCodecPopUp = nullptr;
    QComboBox* iRecordingQualityPopUp = nullptr;
    QComboBox* iRecordingPathPopUp = nullptr;
    // One action and one refresh serve all nine placement pop-ups. iRecIndicatorPopUps has room
    // for ZetRecIndicatorCount of them, so they can be handled by index.
    QComboBox* iRecIndicatorTopLeftPopUp = nullptr;
    QComboBox* iRecIndicatorTopPopUp = nullptr;
    QComboBox* iRecIndicatorTopRightPopUp = nullptr;
    QComboBox* iRecIndicatorLeftPopUp = nullptr;
    QComboBox* iRecIndicatorCenterPopUp = nullptr;
    QComboBox* iRecIndicatorRightPopUp = nullptr;
    QComboBox* iRecIndicatorBottomLeftPopUp = nullptr;
    QComboBox* iRecIndicatorBottomPopUp = nullptr;
    QComboBox* iRecIndicatorBottomRightPopUp = nullptr;
    QWidget* iAudioPrefsView = nullptr;
    QCheckBox* iAudioEnabledCheckBox = nullptr;
    QComboBox* iAudioSource = nullptr;  // one row per source
    QComboBox* iAudioFormatPopUp = nullptr;
    QComboBox* iLocalInputPopUp = nullptr;
    QCheckBox* iAudioPlaybackCheckBox = nullptr;
    QWidget* iAdvancedPrefsView = nullptr;
    QComboBox* iDataRateUnitPopUp = nullptr;
    QLineEdit* iVideoModeCheckIntervalField = nullptr;
    QDoubleSpinBox* iVideoModeCheckIntervalStepper = nullptr;
    QCheckBox* iAutoReconnectCheckBox = nullptr;

    // Shared ownership keeps the preferences alive for as long as the panel exists.
    std::shared_ptr<ZetPrefs> iPrefs;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    QWidget* iCurrentView = nullptr;
    QComboBox* iRecIndicatorPopUps[ZetRecIndicatorCount] = {};
    UiToolbar* iToolbar = nullptr;
    QWidget* iFolderSheet = nullptr;
    // A raw pointer doesn't keep the bundle alive, so a bundle passed in must last as long as it
    // is used here.
    const UiBundle* iBundle = nullptr;
    // This strong reference keeps the observer registered; without it the weak one would expire
    // and refreshes would stop. As the last member it is also destroyed first, before the
    // interface objects and the preferences.
    std::shared_ptr<ZetPrefsObserver> iForwarder;  // the settings hold observers weakly
};
