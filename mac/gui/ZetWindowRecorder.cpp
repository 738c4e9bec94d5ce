// The capture window's recording: the movie of the shown capture's frames
// through the movie writer (or a factory's), the nine on-picture indicators
// and the blinking toolbar item.
#include "mac/gui/ZetWindowRecorder.h"

#include "mac/common/Classes/ZetAudio.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetMovie.h"
#include "tobra/s_file.h"
#include "tobra/s_time.h"

#include <QAction>
#include <QLabel>
#include <QStyle>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// A recording over the movie writer.
class MovieRecording : public ZetWindowRecording {
public:
    // Adapts the movie writer to the recording interface, so the controller treats it and a
    // factory's recording alike. The movie is used unchecked, so it must not be null; DefaultMovie
    // tests it first.
    explicit MovieRecording(std::shared_ptr<ZetMovie> movie) : iMovie(std::move(movie)) {}
    std::string fileName() const override { return iMovie->fileName(); }
    bool addFrame(const std::shared_ptr<ZetFrame>& frame) override { return iMovie->addFrame(frame); }
    void stop() override { iMovie->closeMovie(); }
    bool failed() const override { return iMovie->failed(); }
    std::string failureReason() const override
    {
        // Each text completes the sentence "could not be completed because ..." in
        // recordingFailed, hence the lower case and the missing full stop. noErr covers a movie
        // that failed without leaving an error code.
        switch (iMovie->error()) {
        case ioErr: return "the file could not be written";
        case memFullErr: return "there was not enough memory";
        case codecErr: return "the encoder failed";
        case paramErr: return "a frame had no picture to encode";
        case noErr: return "the movie could not be written";
        default: return "the movie could not be written (error " + std::to_string(iMovie->error()) + ")";
        }
    }
    int64_t startTime() const override { return iMovie->startTime(); }
    // The movie itself takes the sound, and the returned pointer shares its ownership.
    std::shared_ptr<ZetAudioConsumer> audioConsumer() override { return iMovie; }

private:
    std::shared_ptr<ZetMovie> iMovie;
};

// Returns null when the writer cannot be made, which startRecording reports to the user.
std::shared_ptr<ZetWindowRecording> DefaultMovie(const std::string& path, std::shared_ptr<ZetSettings> settings,
                                                 std::shared_ptr<ZetAudioFormatDescription> audio)
{
    auto movie = ZetMovie::movieWithFileName(path.c_str(), settings, std::move(audio));
    if (!movie) return nullptr;
    return std::make_shared<MovieRecording>(std::move(movie));
}

ZetWindowMovieFactory& MovieFactory()
{
    // Starts out empty, and an empty factory makes startRecording fall back to DefaultMovie.
    static ZetWindowMovieFactory factory;
    return factory;
}

}  // namespace

void ZetWindowController_SetMovieFactory(ZetWindowMovieFactory factory)
{
    // Takes effect at the next startRecording; a recording already running keeps the object it was
    // made with.
    MovieFactory() = std::move(factory);
}

// Tries Capture.mov, then Capture_1.mov, Capture_2.mov and so on, and returns the first name that
// exists denies. With Capture.mov and Capture_1.mov present, the result is Capture_2.mov. The file
// is not created here, so the name is only free at the moment of asking.
std::string ZetMovieFileName(const std::string& folder, const std::function<bool(const std::string&)>& exists)
{
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    base += "Capture";
    std::string name = base + ".mov";
    for (int n = 1; exists(name); n++) {
        // Capture_100000.mov is the last name tried. If that is taken too, the empty result tells
        // the caller that no name is left.
        if (n > 100000) return std::string();
        name = base + "_" + std::to_string(n) + ".mov";
    }
    return name;
}

// The error text continues the sentence "the movie folder ... " in startRecording, so it starts
// with a verb or reads as a clause. The pointer may be null when only the answer matters.
bool ZetMakeMovieFolder(const std::string& folder, std::string* error)
{
    if (folder.empty()) {
        if (error) *error = "no folder is set";
        return false;
    }
    // With an error code the call reports failure instead of throwing, and a folder that already
    // exists is not an error.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        if (error) *error = "cannot be created (" + ec.message() + ")";
        return false;
    }
    // An existing folder passes the step above whatever its permissions. Making a file in a
    // directory takes both write and search permission, so both are tested.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        if (error) *error = std::string("cannot be written to (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

QString ZetRecIndicatorTimeText(int64_t start, int64_t now)
{
    // A start of 0 or one not yet in the past reads as zero, which keeps negative numbers out of
    // the arithmetic below.
    if (start == 0 || start >= now) return QStringLiteral("00:00:00");
    // Times are in milliseconds, and adding 500 rounds to the nearest second. A start of 1000 and
    // a now of 62600 give 62100, shown as 00:01:02.
    const int64_t elapsed = now - start + 500;
    char text[32];
    // Minutes and seconds wrap at 60, but hours do not wrap at 24, so a long recording simply
    // counts on.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(elapsed / 3600000),
                  static_cast<int>((elapsed / 60000) % 60), static_cast<int>((elapsed / 1000) % 60));
    return QString::fromLatin1(text);
}

// ---- The sub-controller ------------------------------------------------------------------------

ZetWindowRecorderController::ZetWindowRecorderController(ZetWindowState& owner, ZetWindowMessages& messages,
                                                         ZetWindowPicture& picture,
                                                         const ZetWindowSnapshotPanel& snapshots,
                                                         const ZetWindowSound& sound, std::shared_ptr<ZetPrefs> prefs,
                                                         QLabel* const (&recIndicators)[ZetRecIndicatorCount],
                                                         const UiBundle* bundle)
    : iOwner(owner), iMessages(messages), iPicture(picture), iSnapshots(snapshots), iSound(sound),
      iPrefs(std::move(prefs))
{
    // The labels belong to the caller; only the pointers are copied. A preference of 0 means that
    // place has no indicator.
    for (int i = 0; i < ZetRecIndicatorCount; i++) {
        iRecIndicators[i] = recIndicators[i];
        iRecIndicators[i]->setVisible(iPrefs->recIndicatorAt(i) != 0);
    }
    iToolbarStopImage[0] = bundle->imageNamed(QStringLiteral("ToolbarStop"));
    iToolbarStopImage[1] = bundle->imageNamed(QStringLiteral("ToolbarStop1"));
    iToolbarRecordImage = bundle->imageNamed(QStringLiteral("ToolbarRecord"));
}

ZetWindowRecorderController::~ZetWindowRecorderController()
{
    // The timer's callback holds a bare pointer to this controller, so it must be cancelled before
    // the object goes.
    stopRecordingAnimationTimer();
    stopObserving();
}

void ZetWindowRecorderController::startObserving(const std::shared_ptr<void>& life)
{
    // Registering twice would leave one registration behind, since stopObserving removes just one.
    if (iObserving || !life) return;
    iPrefs->addObserver(std::shared_ptr<ZetPrefsObserver>(life, this), ZetPrefsItem_RecIndicators);
    iObserving = true;
}

void ZetWindowRecorderController::stopObserving()
{
    if (!iObserving) return;
    iPrefs->removeObserver(this, ZetPrefsItem_RecIndicators);
    iObserving = false;
}

void ZetWindowRecorderController::prefsItemChanged(int item, ZetSettings*)
{
    if (item != ZetPrefsItem_RecIndicators) return;
    // Only visibility follows the preference at once. During a recording, the text of a newly
    // shown or changed indicator comes with the next recordingAnimation tick.
    for (int i = 0; i < ZetRecIndicatorCount; i++) iRecIndicators[i]->setVisible(iPrefs->recIndicatorAt(i) != 0);
}

bool ZetWindowRecorderController::validateAction(const QString& a) const
{
    if (a != QLatin1String("toggleRecording:")) return true;
    auto dev = iOwner.device();
    // The command needs a current frame and a device that is not a KVM one, and is unavailable
    // during printing or while the save panel is open.
    return !iOwner.printing() && !iSnapshots.saveImagePanelOpen() && iPicture.currentFrame() && dev && !dev->isTelkar();
}

void ZetWindowRecorderController::retitleMenuItem(QAction* item, const QString& a) const
{
    if (a == QLatin1String("toggleRecording:"))
        item->setText(isRecording() ? QStringLiteral("Stop Recording") : QStringLiteral("Record Movie"));
}

void ZetWindowRecorderController::updateToolbarItem(UiToolbarItem* item)
{
    if (item->itemIdentifier() != QLatin1String("ToolbarRecordIdentifier")) return;
    if (isRecording()) {
        item->setToolTip(QStringLiteral("Stop recording"));
        item->setLabel(QStringLiteral("Recording..."));
        // The low bit of the counter alternates between the two stop images, in step with the
        // blinking indicators.
        item->setImage(iToolbarStopImage[iRecordingAnimationState & 1]);
    } else {
        item->setToolTip(QStringLiteral("Record movie"));
        item->setLabel(QStringLiteral("Record"));
        item->setImage(iToolbarRecordImage);
    }
}

// ---- Recording ------------------------------------------------------------------------------------

bool ZetWindowRecorderController::fileExists(const std::string& path)
{
    return !path.empty() && FILE_Exist(path.c_str());
}

// Puts a recording in place without the timer, indicators or sound connection that startRecording
// sets up. Clearing the size lets the first frame of the new recording set it.
void ZetWindowRecorderController::setRecording(std::shared_ptr<ZetWindowRecording> recording)
{
    iMovie = std::move(recording);
    iRecordedSize = QSize();
    iPicture.updateTitle();
    iOwner.revalidateToolbar();
}

void ZetWindowRecorderController::toggleRecording(QObject*)
{
    if (isRecording())
        stopRecording();
    else
        startRecording();
}

bool ZetWindowRecorderController::startRecording()
{
    auto dev = iOwner.device();
    // These cases return false without a message, unlike the failures below. A missing device
    // alone does not prevent the start.
    if (isRecording() || iOwner.lastKnownState() == ZetCaptureState_Stopped || (dev && dev->isTelkar())) return false;
    ZetPrefs* prefs = iPrefs.get();
    // The user learns why a recording does not start.
    const std::string folder = prefs->movieFolderPath();
    std::string why;
    if (!ZetMakeMovieFolder(folder, &why)) {
        iMessages.errorMessage(QStringLiteral("The recording cannot start: the movie folder \u201C%1\u201D %2.")
                                .arg(QString::fromStdString(folder), QString::fromStdString(why)));
        return false;
    }
    // The folder exists and is writable by now, so an empty path can only mean that the names ran
    // out.
    const std::string path = ZetMovieFileName(folder, &ZetWindowRecorderController::fileExists);
    if (path.empty()) {
        iMessages.errorMessage(QStringLiteral("The recording cannot start: the movie folder \u201C%1\u201D has no free "
                                           "movie name left.")
                                .arg(QString::fromStdString(folder)));
        return false;
    }
    // Without a producer the format stays null, and the movie is made without sound.
    const std::shared_ptr<ZetAudioProducer>& producer = iSound.producer();
    std::shared_ptr<ZetAudioFormatDescription> audio = producer ? producer->currentAudioFormat() : nullptr;
    const ZetWindowMovieFactory& factory = MovieFactory();
    std::shared_ptr<ZetWindowRecording> movie =
        factory ? factory(path, iPrefs, audio) : DefaultMovie(path, iPrefs, audio);
    if (!movie) {
        iMessages.errorMessage(QStringLiteral("The recording cannot start: the movie \u201C%1\u201D cannot be written.")
                                .arg(QString::fromStdString(path)));
        return false;
    }
    iMovie = std::move(movie);
    // The consumer is connected only when the movie was made with a sound format. A recording may
    // also offer no consumer, and then gets frames alone.
    if (audio && producer)
        if (auto consumer = iMovie->audioConsumer()) producer->addAudioConsumer(consumer);

    // Must come before the texts are set below: an even count is the lit phase, so a new recording
    // starts with its indicators showing.
    iRecordingAnimationState = 0;
    for (int place = 0; place < ZetRecIndicatorCount; place++) {
        if (prefs->recIndicatorAt(place) == 0) continue;
        // stopRecording hides the labels, so a second recording has to show them again. The time
        // text reads iMovie, which is why that was assigned earlier.
        iRecIndicators[place]->show();
        RecIndicatorText(place);
    }
    // The timer holds the window's life weakly, so it does not keep a closed window alive, and a
    // late tick does nothing. The lock keeps the window in existence until the tick is done.
    std::weak_ptr<void> life = iOwner.life();
    // Ticks every half second, so a blinking indicator is lit for one half second and dark for the
    // next.
    iRecordingAnimationTimer = UI_ScheduleTimer(0.5, true, [this, life](const UiTimerRef&) {
        if (auto keep = life.lock()) recordingAnimation();
    });
    iOwner.revalidateToolbar();
    iPicture.updateTitle();
    return true;
}

void ZetWindowRecorderController::stopRecording()
{
    if (!iMovie) return;
    iRecordedSize = QSize();
    // Taking the movie out of the member first means a nested call to stopRecording finds nothing
    // and returns. The local pointer keeps the movie alive until its sound consumer is
    // disconnected.
    auto movie = std::move(iMovie);
    movie->stop();
    if (const std::shared_ptr<ZetAudioProducer>& producer = iSound.producer())
        if (auto consumer = movie->audioConsumer()) producer->removeAudioConsumer(consumer);
    // Releases this reference before the toolbar and title are brought up to date.
    movie.reset();
    for (QLabel* field : iRecIndicators) field->hide();
    stopRecordingAnimationTimer();
    iOwner.revalidateToolbar();
    iPicture.updateTitle();
}

void ZetWindowRecorderController::recordingFailed()
{
    if (!iMovie) return;
    // Name and reason have to be copied here, because stopRecording gives up the movie they come
    // from. The message comes last, when the recording is already closed.
    const std::string path = iMovie->fileName();
    std::string reason = iMovie->failureReason();
    if (reason.empty()) reason = "the movie could not be written";
    stopRecording();
    iMessages.errorMessage(QStringLiteral("Recording stopped: the movie \u201C%1\u201D could not be completed because %2.")
                               .arg(QString::fromStdString(path), QString::fromStdString(reason)));
}

void ZetWindowRecorderController::recordFrame(const std::shared_ptr<ZetFrame>& frame, const QImage& image)
{
    if (!isRecording()) return;
    // A movie holds pictures of one size: a frame of another, after a mode
    // change or from another grabber the window shows since, ends it.
    if (iRecordedSize.isValid() && image.size() != iRecordedSize) {
        // If the first frame was 1920 by 1080 and this one is 1280 by 720, the movie is closed
        // without this frame. That is a normal end, so no error message appears.
        stopRecording();
        return;
    }
    // The first frame finds an invalid size, passes the test above and sets the size for the rest.
    iRecordedSize = image.size();
    if (!iMovie->addFrame(frame)) recordingFailed();
}

void ZetWindowRecorderController::stopRecordingAnimationTimer()
{
    // Invalidating stops further ticks; dropping the reference also makes repeated calls harmless.
    if (iRecordingAnimationTimer) iRecordingAnimationTimer->invalidate();
    iRecordingAnimationTimer.reset();
}

void ZetWindowRecorderController::recordingAnimation()
{
    // A movie that failed between frames stops here at the latest.
    if (iMovie && iMovie->failed()) {
        recordingFailed();
        return;
    }
    // Advanced before anything is redrawn, so the toolbar image and the indicators use the same
    // phase.
    iRecordingAnimationState++;
    iOwner.revalidateToolbar();
    // isHidden tells whether the label itself was hidden, not whether it can be seen, so labels
    // are kept current even while their window is off the screen.
    for (int place = 0; place < ZetRecIndicatorCount; place++)
        if (!iRecIndicators[place]->isHidden()) RecIndicatorText(place);
}

void ZetWindowRecorderController::RecIndicatorText(int place)
{
    QLabel* field = iRecIndicators[place];
    // Places set to 0 or an unknown value keep the text they have.
    switch (iPrefs->recIndicatorAt(place)) {
    case 1: recIndicatorDot(field); break;
    case 2: recIndicatorREC(field); break;
    case 3: recIndicatorTime(field); break;
    default: break;
    }
    // A shaded box behind a text keeps it readable on any picture.
    const bool showing = !field->text().isEmpty();
    // Restyling is done only when the text changes between empty and not empty. The time indicator
    // is never empty, so it is restyled once, not at every tick. An unset property reads as false.
    if (field->property("zetShowing").toBool() != showing) {
        field->setProperty("zetShowing", showing);
        // Qt does not reapply style sheet rules when a dynamic property changes; taking the style
        // off and putting it on again makes it do so.
        field->style()->unpolish(field);
        field->style()->polish(field);
    }
}

void ZetWindowRecorderController::recIndicatorDot(QLabel* field)
{
    // The dark phase empties the text instead of hiding the label. A hidden label would be skipped
    // by recordingAnimation and never light up again.
    field->setText((iRecordingAnimationState & 1) == 0 ? iDotChar : QString());
}

void ZetWindowRecorderController::recIndicatorREC(QLabel* field)
{
    // Uses the same bit as the dot, so both kinds blink together.
    field->setText((iRecordingAnimationState & 1) == 0 ? QStringLiteral("REC") : QString());
}

void ZetWindowRecorderController::recIndicatorTime(QLabel* field)
{
    // Without a movie the start counts as 0, which reads 00:00:00.
    field->setText(ZetRecIndicatorTimeText(iMovie ? iMovie->startTime() : 0, TIME_Now()));
}
