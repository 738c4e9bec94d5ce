// Control commands and properties of an audio grabber node: start, stop and
// reset of the capture for the calling thread, the codec's formats, and the
// volume range, volume, mute and input detection properties.
#include <cstring>

#include "common/driver/agrabber.h"
#include "common/driver/grab_io.h"
#include "common/driver/ioctl_table.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

namespace {

// Serves the control commands and the properties of one audio node. A command number is looked up
// in kAudioCommands first, and one the table lacks goes on to the common grabber handler; property
// ids are split the same way by a switch. Start, stop and reset act for the calling thread, so the
// thread that issues the command matters as much as the record. Volume and mute records carry the
// channel in value word 0 and the setting in word 1, for reading and for writing.
constexpr int32_t kVolumeRangeKey = 10006;  // the codec's volume minimum, maximum and step

int32_t Word(const zet_ioctl_property* record, int index)
{
    int32_t v;
    memcpy(&v, record->value + 4 * index, 4);
    return v;
}

void PutWord(zet_ioctl_property* record, int index, int32_t v) { memcpy(record->value + 4 * index, &v, 4); }

int ResetIo(agrabber* a, void*) { return grab_io_audio_reset(&a->head, a->active ? 1 : 0); }

// Fills the record with at most 16 formats: a codec that reports 20 gives count 16 and its first
// 16 entries. The record is zeroed first, so unused entries read as 0 and a codec without formats
// gives count 0 and result 0.
int Formats(agrabber* a, ioctl_audio_formats* out)
{
    memset(out, 0, sizeof *out);
    if (!a->codec || !a->codec->desc || !a->codec->desc->get_formats) return -ZET_EFAULT;
    aformat* list = nullptr;
    const int count = a->codec->desc->get_formats(a->codec, &list);
    if (count > 0 && list) {
        const int n = count < 16 ? count : 16;
        out->count = uint32_t(n);
        memcpy(out->formats, list, sizeof(aformat) * size_t(n));
    }
    // The list handed out by get_formats belongs to this function and is freed on each path after
    // the call, also when count is negative or 0.
    zetcom_free(list);
    return count < 0 ? count : 0;
}

int StartCommand(agrabber* a, void* record, uint32_t)
{
    aformat format;
    memcpy(&format, record, sizeof format);
    return agrabber_start(a, &format, os_current_thread(), 0);
}

int StopCommand(agrabber* a, void*, uint32_t) { return agrabber_stop(a, os_current_thread()); }

int ResetCommand(agrabber* a, void*, uint32_t)
{
    // has_owner is tested first because owner means something only while it is set. With no owner
    // a reset is refused, whereas a stop then answers 0.
    if (!a->has_owner || !os_thread_same(a->owner, os_current_thread())) return -ZET_EPERM;
    return agrabber_perform_io(ResetIo, a, nullptr);
}

int FormatsCommand(agrabber* a, void* record, uint32_t)
{
    return Formats(a, static_cast<ioctl_audio_formats*>(record));
}

// The audio node's own commands, each under the grabber's lock; the others
// are the common grabber commands.
// clang-format off
constexpr zet_ioctl_row<agrabber> kAudioCommands[] = {
    {HALCYX_IOC_AUDIO_START,        sizeof(ioctl_audio_format),  StartCommand,   ZET_IOCTL_LOCKED},
    {HALCYX_IOC_AUDIO_STOP,         0,                           StopCommand,    ZET_IOCTL_LOCKED},
    {HALCYX_IOC_AUDIO_RESET,        0,                           ResetCommand,   ZET_IOCTL_LOCKED},
    {HALCYX_IOC_GET_AUDIO_FORMATS,  sizeof(ioctl_audio_formats), FormatsCommand, ZET_IOCTL_LOCKED},
};
// clang-format on
static_assert(zet_ioctl_numbers_unique(kAudioCommands));

} // namespace

int agrabber_ioctl(grabber* g, uint32_t command, void* record, uint32_t size)
{
    agrabber* a = agrabber_of(g);
    if (const zet_ioctl_row<agrabber>* row = zet_ioctl_find(kAudioCommands, command))
        return zet_ioctl_call(*row, {a, false, a->head.lock, agrabber_perform_io}, record, size);
    return grabber_common_ioctl(g, command, record, size);
}

int agrabber_get_property(grabber* g, zet_ioctl_property* record)
{
    agrabber* a = agrabber_of(g);
    switch (record->id) {
    case kVolumeRangeKey: {
        if (!a->codec || !a->codec->desc) return -ZET_EFAULT;
        PutWord(record, 0, a->codec->desc->volume_min);
        PutWord(record, 1, a->codec->desc->volume_max);
        PutWord(record, 2, a->codec->desc->volume_step);
        return 0;
    }
    case ZetKey_AudioVolume: {
        int32_t volume = 0;
        const int r = agrabber_get_volume(a, Word(record, 0), &volume);
        // Word 1 is written only on success; after a failure it still holds what the client sent.
        if (r >= 0) PutWord(record, 1, volume);
        return r;
    }
    case ZetKey_AudioMute: {
        uint32_t mute = 0;
        const int r = agrabber_get_mute(a, Word(record, 0), &mute);
        if (r >= 0) PutWord(record, 1, int32_t(mute));
        return r;
    }
    case ZetKey_AudioDetectMode: {
        aformat_detect d{};
        const int r = agrabber_detect_mode(a, &d);
        // The result is copied even when detection fails, which is why d starts zeroed: the client
        // then gets defined bytes next to the error.
        memcpy(record->value, &d, sizeof d);
        return r;
    }
    default:
        return grabber_common_get_property(g, record);
    }
}

int agrabber_set_property(grabber* g, zet_ioctl_property* record)
{
    agrabber* a = agrabber_of(g);
    switch (record->id) {
    case ZetKey_AudioVolume:
        // Channel -1 in word 0 sets every channel. The setter's positive results (something
        // changed) pass through to the caller, so success is any value from 0 up.
        return agrabber_set_volume(a, Word(record, 0), Word(record, 1));
    case ZetKey_AudioMute:
        return agrabber_set_mute(a, Word(record, 0), uint32_t(Word(record, 1)));
    default:
        return grabber_common_set_property(g, record);
    }
}
