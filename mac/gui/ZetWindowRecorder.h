// A capture window's recording: the movie of the shown capture's frames,
// the nine on-picture indicators (which follow their preference) and the
// toolbar item's blinking; the record command is an action of this
// sub-controller. Also the movie's file name and folder and the time
// indicator's text. Main thread only.
#pragma once

#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindowRoles.h"
#include "platform/ui/ui.h"

#include <QImage>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class ZetAudioConsumer;
class ZetAudioFormatDescription;
class ZetFrame;

// The running recording as the window sees it: the movie's file and its
// frames. The record command starts one; stopRecording ends it. A
// recording that failed takes no more frames (addFrame answers false) and
// says why; the window then stops it and shows the reason.
class ZetWindowRecording {
public:
    virtual ~ZetWindowRecording() = default;
    virtual std::string fileName() const = 0;
    // False once the recording failed: the frame was not taken.
    virtual bool addFrame(const std::shared_ptr<ZetFrame>& frame) = 0;
    virtual void stop() = 0;
    // Whether the recording failed (also between frames), and why.
    virtual bool failed() const { return false; }
    virtual std::string failureReason() const { return {}; }
    // ms since 1970 of the first frame handed to it (addFrame); 0 before.
    virtual int64_t startTime() const { return 0; }
    // The movie's sound input, or NULL.
    virtual std::shared_ptr<ZetAudioConsumer> audioConsumer() { return nullptr; }
};

// Makes the movie of a new recording (the file's path, the settings, the
// sound format or NULL); NULL when it cannot be made. The default one writes
// QuickTime movies through ZetMovie.
using ZetWindowMovieFactory = std::function<std::shared_ptr<ZetWindowRecording>(
    const std::string& path, std::shared_ptr<ZetSettings> settings,
    std::shared_ptr<ZetAudioFormatDescription> audio)>;
// Installs the factory (NULL: the default one again).
void ZetWindowController_SetMovieFactory(ZetWindowMovieFactory factory);

// The first free movie file of the folder: "Capture.mov", then
// "Capture_1.mov", "Capture_2.mov", ... tested with `exists`; empty when
// 100000 names are taken.
std::string ZetMovieFileName(const std::string& folder, const std::function<bool(const std::string&)>& exists);
// Makes the movie folder (and the folders above it) when it is missing;
// false, with the reason in *error, when it cannot be made or written to.
bool ZetMakeMovieFolder(const std::string& folder, std::string* error);
// The time indicator's text: the nearest whole second since `start`
// ("%02d:%02d:%02d"), "00:00:00" for a start of 0 or not before `now`.
QString ZetRecIndicatorTimeText(int64_t start, int64_t now);

class ZetWindowRecorderController : public ZetWindowCommandTarget, public ZetWindowMovie, public ZetPrefsObserver {
    Q_OBJECT
public:
    // The nine indicators in the order top-left, top, top-right, left,
    // centre, right, bottom-left, bottom, bottom-right; `bundle` holds the
    // toolbar item's images.
    ZetWindowRecorderController(ZetWindowState& owner, ZetWindowMessages& messages, ZetWindowPicture& picture,
                                const ZetWindowSnapshotPanel& snapshots, const ZetWindowSound& sound,
                                std::shared_ptr<ZetPrefs> prefs,
                                QLabel* const (&recIndicators)[ZetRecIndicatorCount], const UiBundle* bundle);
    ~ZetWindowRecorderController() override;
    // Registers with the preferences (the observer reference shares the
    // window's life); stopObserving undoes it.
    void startObserving(const std::shared_ptr<void>& life);
    void stopObserving();

    // ---- Commands ----
    Q_INVOKABLE void toggleRecording(QObject* sender = nullptr);
    bool validateAction(const QString& action) const override;

    static bool fileExists(const std::string& path);
    bool isRecording() const { return iMovie != nullptr; }
    void setRecording(std::shared_ptr<ZetWindowRecording> recording);
    bool startRecording();
    void stopRecording();
    // A recording that failed ends, and the error sheet names its file and
    // the reason.
    void recordingFailed();
    // A new frame of the shown capture (shown as `image`) while recording: a
    // frame whose size differs from the frames recorded so far stops the
    // recording, else the movie takes it.
    void recordFrame(const std::shared_ptr<ZetFrame>& frame, const QImage& image);
    void recIndicatorDot(QLabel* field);
    void recIndicatorREC(QLabel* field);
    void recIndicatorTime(QLabel* field);
    void recordingAnimation();
    void stopRecordingAnimationTimer();

    void prefsItemChanged(int item, ZetSettings* from) override;

    ZetWindowRecording* movie() const override { return iMovie.get(); }
    QLabel* recIndicator(int place) const { return iRecIndicators[place]; }
    uint32_t recordingAnimationState() const { return iRecordingAnimationState; }
    bool recordingAnimationRunning() const { return iRecordingAnimationTimer != nullptr; }

protected:
    void retitleMenuItem(QAction* item, const QString& action) const override;
    // The record item as the recording stands.
    void updateToolbarItem(UiToolbarItem* item) override;

private:
    void RecIndicatorText(int place);

    ZetWindowState& iOwner;
    ZetWindowMessages& iMessages;
    ZetWindowPicture& iPicture;
    const ZetWindowSnapshotPanel& iSnapshots;
    const ZetWindowSound& iSound;
    std::shared_ptr<ZetPrefs> iPrefs;
    QLabel* iRecIndicators[ZetRecIndicatorCount] = {};
    QString iDotChar = QStringLiteral("\u25CF");
    QPixmap iToolbarRecordImage;
    QPixmap iToolbarStopImage[2];
    uint32_t iRecordingAnimationState = 0;
    UiTimerRef iRecordingAnimationTimer;
    std::shared_ptr<ZetWindowRecording> iMovie;  // the running recording
    QSize iRecordedSize;                         // of its frames (invalid before the first)
    bool iObserving = false;
};
