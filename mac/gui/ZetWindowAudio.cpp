// The capture window's audio routing (see the header).
#include "mac/gui/ZetWindowAudio.h"

#include "mac/common/Classes/ZetAudio.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetPrefs.h"

// Connects one audio producer to the playback consumer and starts or stops it as the audio
// preferences ask. While the audio-source preference is 0, a change of capture ends in
// setProducer, which stops the old producer before it takes up the new one. Preference changes act
// on whichever producer is current, and destruction goes through setProducer(nullptr), so the same
// path stops the sound.
ZetWindowAudioController::ZetWindowAudioController(std::shared_ptr<ZetPrefs> prefs) : iPrefs(std::move(prefs)) {}

ZetWindowAudioController::~ZetWindowAudioController() { setProducer(nullptr); }

void ZetWindowAudioController::setProducer(std::shared_ptr<ZetAudioProducer> producer)
{
    if (producer == iProducer) return;
    // The old producer loses all its consumers here, including those this class did not add.
    if (iProducer) {
        iProducer->stopAudio();
        iProducer->removeAllAudioConsumers();
    }
    iProducer = std::move(producer);
    if (!iProducer) return;
    if (iPlayback && iPrefs->audioPlaybackEnabled()) iProducer->addAudioConsumer(iPlayback);
    if (iPrefs->audioEnabled()) iProducer->startAudio(iPrefs->audioFormat());
}

void ZetWindowAudioController::setPlayback(std::shared_ptr<ZetAudioConsumer> consumer)
{
    if (consumer == iPlayback) return;
    if (iPlayback && iProducer) iProducer->removeAudioConsumer(iPlayback);
    iPlayback = std::move(consumer);
    if (iPlayback && iProducer && iPrefs->audioPlaybackEnabled()) iProducer->addAudioConsumer(iPlayback);
}

void ZetWindowAudioController::captureChanged(const std::shared_ptr<ZetCapture>& from,
                                              const std::shared_ptr<ZetCapture>& to)
{
    // The producer is cleared only for source 0, so with another source the current producer stays
    // in place across a change of capture.
    if (from) {
        if (iPlayback) from->device()->removeAudioConsumer(iPlayback);
        if (iPrefs->audioSource() == 0) setProducer(nullptr);
    }
    if (to && iPrefs->audioSource() == 0) setProducer(to->device());
}

void ZetWindowAudioController::prefsItemChanged(int item)
{
    switch (item) {
    case ZetPrefsItem_AudioEnabled:
        if (iProducer) {
            if (iPrefs->audioEnabled())
                iProducer->startAudio(iPrefs->audioFormat());
            else
                iProducer->stopAudio();
        }
        break;
    case ZetPrefsItem_AudioPlaybackEnabled:
        if (iProducer && iPlayback) {
            if (iPrefs->audioEnabled() && iPrefs->audioPlaybackEnabled())
                iProducer->addAudioConsumer(iPlayback);
            else
                iProducer->removeAudioConsumer(iPlayback);
        }
        break;
    default: break;
    }
}
