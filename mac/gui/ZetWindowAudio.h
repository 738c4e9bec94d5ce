// The capture window's audio routing: the producer whose sound the window
// follows (the shown capture's device when the audio-source preference says
// so), the playback consumer fed from it, and the audio preferences that
// start, stop and connect them. Dormant in this build: no playback consumer
// is ever set. Main thread only.
#pragma once

#include "mac/gui/ZetWindowRoles.h"

#include <cstdint>
#include <memory>

class ZetAudioConsumer;
class ZetAudioProducer;
class ZetCapture;
class ZetPrefs;

class ZetWindowAudioController : public ZetWindowSound {
public:
    explicit ZetWindowAudioController(std::shared_ptr<ZetPrefs> prefs);
    ~ZetWindowAudioController();  // stops the producer and leaves it

    void setProducer(std::shared_ptr<ZetAudioProducer> producer);
    void setPlayback(std::shared_ptr<ZetAudioConsumer> consumer);
    const std::shared_ptr<ZetAudioProducer>& producer() const override { return iProducer; }

    // The window shows another capture (either may be NULL).
    void captureChanged(const std::shared_ptr<ZetCapture>& from, const std::shared_ptr<ZetCapture>& to);
    // An audio preference changed (other items: nothing).
    void prefsItemChanged(int item);

private:
    std::shared_ptr<ZetPrefs> iPrefs;
    std::shared_ptr<ZetAudioProducer> iProducer;
    std::shared_ptr<ZetAudioConsumer> iPlayback;
};
