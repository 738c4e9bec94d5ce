// The audio grabber: creation from its codec's formats, start and stop for
// the owner thread, format, input, volume and mute with the codec, the
// format check during capture, and the page-wise data path from the
// bridge's audio DMA to read(2) on the node.
#include "common/driver/agrabber.h"

#include <climits>
#include <cstring>

#include "common/driver/dma_memory.h"
#include "common/driver/grab_io.h"
#include "common/driver/mem_ptr.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

namespace {

// Keeps the wanted audio state (format, input, volume and mute per channel) apart from the
// hardware, and sends it to the codec when capture becomes active. A start makes one thread the
// owner and only that thread may read or stop. Reads are served from a DMA buffer that is refilled
// when used up, so pages and read_offset together describe what is still unread. Start, stop and
// cleanup go through agrabber_set_active, which brings codec and audio DMA up or down together.
constexpr int64_t kNever = INT64_MIN;
constexpr uint32_t kPage = 4096;

acodec_io* Io(const agrabber* a) { return a->codec ? a->codec->io : nullptr; }

// The codec's format slot; NULL means idle. -ZET_EFAULT without the slot.
int IoSetFormat(agrabber* a, const aformat* format)
{
    acodec_io* io = Io(a);
    if (!io || !io->type || !io->type->set_format) return -ZET_EFAULT;
    return io->type->set_format(io, format);
}

int IoSetVolume(agrabber* a, int32_t channel, int32_t volume)
{
    acodec_io* io = Io(a);
    // A codec without volume control accepts 0 as already in effect and refuses other values.
    // IoSetMute follows the same rule for unmuted.
    if (!io || !io->type || !io->type->set_volume) return volume == 0 ? 0 : -ZET_EINVAL;
    return io->type->set_volume(io, channel, volume);
}

int IoSetMute(agrabber* a, int32_t channel, uint32_t mute)
{
    acodec_io* io = Io(a);
    if (!io || !io->type || !io->type->set_mute) return mute == 0 ? 0 : -ZET_EINVAL;
    return io->type->set_mute(io, channel, mute);
}

int AudioReset(agrabber* a, int on) { return grab_io_audio_reset(&a->head, on); }

// The value -1, meaning all channels, is handled by the setters before they call this; the getters
// reject it.
bool ValidChannel(const agrabber* a, int32_t channel, const char* who)
{
    if (channel >= 0 && channel < a->channel_count) return true;
    zetcom_log(3, "%s: invalid channel %d\n", who, int(channel));
    return false;
}

// ---------------------------------------------------------------------------
// Operation slots

int agrabber_read_fn(grabber* g, mem_ptr* destination, uint32_t length)
{
    // The calling thread is the identity checked against the owner, so a read from another thread
    // of the same process is judged as that thread.
    return agrabber_read(agrabber_of(g), destination, length, os_current_thread());
}

int IoctlFn(grabber* g, uint32_t command, void* record, uint32_t size)
{
    return agrabber_ioctl(g, command, record, size);
}

int GetPropertyFn(grabber* g, zet_ioctl_property* record) { return agrabber_get_property(g, record); }
int SetPropertyFn(grabber* g, zet_ioctl_property* record) { return agrabber_set_property(g, record); }

void CleanupFn(grabber* g)
{
    agrabber* a = agrabber_of(g);
    // Nothing is torn down while the node is still open elsewhere. On the last close, capture is
    // stopped before the DMA buffer it fills is freed.
    if (g->open_count != 0) return;
    if (a->has_owner) {
        a->has_owner = 0;
        agrabber_set_active(a, 0);
    }
    dma_memory_free(a->memory);
    a->memory = nullptr;
    a->pages = 0;
    a->read_offset = 0;
}

int InitHwFn(grabber* g)
{
    agrabber* a = agrabber_of(g);
    acodec_io* io = Io(a);
    if (io && io->type && io->type->init) io->type->init(io);
    // Switching off first is needed because agrabber_set_active returns at once when the state
    // already matches; a lone call with 1 would leave a reinitialised codec without format and
    // levels.
    if (a->active) {
        agrabber_set_active(a, 0);
        return agrabber_set_active(a, 1);
    }
    IoSetFormat(a, nullptr);
    if (a->codec && a->codec->input_count > 0) acodec_io_set_input(io, int32_t(a->input));
    return 0;
}

void DeinitFn(grabber* g) { agrabber_deinit(agrabber_of(g)); }

struct AgrabberIoCall {
    agrabber_io_proc procedure;
    void* argument;
};

int Trampoline(grabber* g, void* call)
{
    auto* c = static_cast<AgrabberIoCall*>(call);
    return c->procedure(agrabber_of(g), c->argument);
}

int DetectIo(agrabber* a, void* out)
{
    acodec_io* io = Io(a);
    if (!io || !io->type) return -ZET_EFAULT;
    auto* d = static_cast<aformat_detect*>(out);
    if (io->type->detect_mode) return io->type->detect_mode(io, int32_t(a->input), d);
    *d = aformat_detect{};
    // Fallback for codecs that cannot measure a format: the jack state stands in for detection. A
    // state of 0 or an error is returned with the record cleared; otherwise bit 0 is set, but the
    // rate stays 0. A codec with neither slot is reported as present.
    if (io->type->get_jack_state) {
        const int r = io->type->get_jack_state(io, int32_t(a->input));
        if (r < 1) return r;
    }
    d->flags |= 1;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Life cycle

int agrabber_init(agrabber* a, zet_board* board, const char* name, acodec* codec)
{
    if (!a) return -ZET_EFAULT;
    a->last_format_check = kNever;
    acodec_io* io = codec ? codec->io : nullptr;
    // The setting is scaled by 1000 to the unit of os_get_time, so 500 becomes 500000. An interval
    // of 0 switches off the check during capture, which is the case for a codec without
    // detect_mode.
    a->format_check_interval =
        io && io->type && io->type->detect_mode ? uint32_t(zetcom_audio_format_check_interval) * 1000 : 0;
    const int r = grabber_init(&a->head, board, name);
    if (r < 0) return r;
    aformat* list = nullptr;
    const int count = codec && codec->desc && codec->desc->get_formats ? codec->desc->get_formats(codec, &list) : 0;
    if (count > 0 && list) {
        const int index = aformat_pick_default(list, count);
        if (index >= 0) a->format = list[index];
        for (int i = 0; i < count; i++)
            if (int32_t(list[i].channels) > a->channel_count) a->channel_count = int32_t(list[i].channels);
    }
    zetcom_free(list);
    if (a->channel_count > 0) {
        a->channels = static_cast<agrabber_channel*>(zetcom_malloc(sizeof(agrabber_channel) * a->channel_count));
        if (!a->channels) {
            a->channel_count = 0;
            grabber_common_deinit(&a->head);
            return -ZET_ENOMEM;
        }
        // The default level lies 6000 below the maximum, limited to the codec's range: with a
        // maximum of 0 and a minimum of -3000 it becomes -3000. The descriptor is present here,
        // because channels are only found through it.
        const int32_t volume = agrabber_constrain_volume(codec->desc, codec->desc->volume_max - 6000);
        for (int32_t i = 0; i < a->channel_count; i++) a->channels[i] = {volume, 0};
    }
    a->input = 0;
    a->head.grab_timeout = 500;
    a->head.capabilities |= 0x800;
    a->head.read = agrabber_read_fn;
    a->head.ioctl = IoctlFn;
    a->head.get_property = GetPropertyFn;
    a->head.set_property = SetPropertyFn;
    a->head.cleanup = CleanupFn;
    a->head.init_hw = InitHwFn;
    a->head.deinit = DeinitFn;
    // Stored only on success, so after a failed init the codec still belongs to the caller. From
    // here on agrabber_deinit frees it.
    a->codec = codec;
    return 0;
}

void agrabber_deinit(agrabber* a)
{
    if (!a) return;
    // The codec is set idle before it is freed, and only if the board still passes the I/O status
    // check. The common part goes last because its board pointer is needed here.
    if (a->head.board && board_check_status(a->head.board, ZET_BOARD_IO_MASK)) IoSetFormat(a, nullptr);
    if (a->codec && a->codec->free) a->codec->free(a->codec);
    a->codec = nullptr;
    zetcom_free(a->channels);
    a->channels = nullptr;
    a->channel_count = 0;
    dma_memory_free(a->memory);
    a->memory = nullptr;
    a->last_format_check = kNever;
    grabber_common_deinit(&a->head);
}

int agrabber_perform_io(agrabber_io_proc procedure, agrabber* a, void* argument)
{
    if (!a) return -ZET_EFAULT;
    // The call record lives on this stack frame, and Trampoline unpacks it to restore the agrabber
    // type.
    AgrabberIoCall call{procedure, argument};
    return grabber_perform_io(Trampoline, &a->head, &call);
}

// ---------------------------------------------------------------------------
// Format, activation, start and stop

int agrabber_set_active(agrabber* a, int on)
{
    // Both sides are negated so that different non-zero values count as the same state.
    if (!on == !a->active) return 0;
    if (!on) {
        a->active = 0;
        AudioReset(a, 0);
        return IoSetFormat(a, nullptr);
    }
    int r = IoSetFormat(a, &a->format);
    if (r >= 0) {
        const int input = acodec_io_set_input(Io(a), int32_t(a->input));
        if (input < 0) r = input;
        // Levels changed while inactive were only stored, so they are sent now. This happens only
        // when setting the format and the input both gave 0; a positive result from either skips
        // it.
        if (r >= 0 && input <= 0) {
            for (int32_t i = 0; r == 0 && i < a->channel_count; i++) {
                r = IoSetVolume(a, i, a->channels[i].volume);
                if (r == 0) r = IoSetMute(a, i, a->channels[i].mute);
            }
        }
    }
    if (r >= 0) r = AudioReset(a, 1);
    // On failure the codec goes back to idle and active stays 0, so a later attempt runs the full
    // sequence again.
    if (r < 0) {
        IoSetFormat(a, nullptr);
        return r;
    }
    a->active = 1;
    return 0;
}

int agrabber_set_format(agrabber* a, const aformat* format)
{
    if (!format) return -ZET_EINVAL;
    if (aformat_equal(format, &a->format)) return 0;
    if (!format->channels || !format->rate || !format->format) return -ZET_EINVAL;
    if (!acodec_supports_format(a->codec, format)) return -ZET_EINVAL;
    a->format = *format;
    // Forgetting the last check makes the next capture compare the new rate with the source at
    // once, without waiting out the interval.
    a->last_format_check = kNever;
    if (!a->active) return 0;
    const int r = IoSetFormat(a, &a->format);
    return r < 0 ? r : AudioReset(a, 1);
}

int agrabber_set_input(agrabber* a, uint32_t input)
{
    const int r = acodec_io_set_input(Io(a), int32_t(input));
    // The choice is remembered only if the codec took it, so later activations do not repeat a
    // refused input.
    if (r >= 0) a->input = input;
    return r;
}

int agrabber_start(agrabber* a, const aformat* format, os_thread_id thread, uint32_t flags)
{
    // A second start is refused even for the owner itself; it has to stop first.
    if (a->has_owner) return -ZET_EPERM;
    if (thread.pid == 0) return -ZET_EINVAL;
    int r = agrabber_set_format(a, format);
    // Bit 0 of the flags gives ownership without starting capture. The format is set beforehand so
    // that activation sends the new one.
    if (r >= 0) r = agrabber_set_active(a, (flags & 1) ? 0 : 1);
    if (r < 0) {
        IoSetFormat(a, nullptr);
        return r;
    }
    // With both at zero the first read captures fresh data, not leftovers from an earlier owner.
    a->pages = 0;
    a->read_offset = 0;
    a->owner = thread;
    a->has_owner = 1;
    return 0;
}

int agrabber_stop(agrabber* a, os_thread_id thread)
{
    if (thread.pid == 0) return -ZET_EINVAL;
    // Stopping without an owner succeeds. The DMA buffer is kept for the next start and is
    // released in cleanup or deinit.
    if (!a->has_owner) return 0;
    if (!os_thread_same(a->owner, thread)) return -ZET_EPERM;
    a->has_owner = 0;
    return agrabber_set_active(a, 0);
}

// ---------------------------------------------------------------------------
// Volume and mute

int32_t agrabber_constrain_volume(const acodec_desc* desc, int32_t value)
{
    if (!desc) return value;
    // The sums are done in 64 bits so that extreme limits cannot overflow. Values off the grid
    // move up to the next step counted from the minimum: with minimum -1000, maximum 200 and step
    // 300, -500 lies 500 above the minimum and becomes -400.
    const int64_t lo = desc->volume_min, hi = desc->volume_max, step = desc->volume_step;
    int64_t v = value < lo ? lo : value > hi ? hi : value;
    if (step > 0 && (v - lo) % step != 0) v = lo + step * ((v - lo + step - 1) / step);
    return int32_t(v);
}

namespace {

int SetOneVolume(agrabber* a, int32_t channel, int32_t volume)
{
    const int32_t v = agrabber_constrain_volume(a->codec ? a->codec->desc : nullptr, volume);
    // The comparison uses the constrained value, so a request that rounds to the current level
    // returns 0. A real change returns 1, and it is stored only after an active codec has accepted
    // it.
    if (a->channels[channel].volume == v) return 0;
    if (a->active) {
        const int r = IoSetVolume(a, channel, v);
        if (r < 0) return r;
    }
    a->channels[channel].volume = v;
    return 1;
}

int SetOneMute(agrabber* a, int32_t channel, uint32_t mute)
{
    if (a->channels[channel].mute == mute) return 0;
    if (a->active) {
        const int r = IoSetMute(a, channel, mute);
        if (r < 0) return r;
    }
    a->channels[channel].mute = mute;
    return 1;
}

} // namespace

int agrabber_set_volume(agrabber* a, int32_t channel, int32_t volume)
{
    if (channel != -1) {
        if (!ValidChannel(a, channel, "agrabber_set_volume")) return -ZET_EINVAL;
        return SetOneVolume(a, channel, volume);
    }
    int changed = 0;
    for (int32_t i = 0; i < a->channel_count; i++) {
        const int r = SetOneVolume(a, i, volume);
        // Stops at the first error, leaving the channels already handled at the new level.
        // Otherwise the result is the number of channels changed.
        if (r < 0) return r;
        changed += r;
    }
    return changed;
}

int agrabber_get_volume(agrabber* a, int32_t channel, int32_t* volume)
{
    if (!ValidChannel(a, channel, "agrabber_get_volume")) return -ZET_EINVAL;
    if (volume) *volume = a->channels[channel].volume;
    return 0;
}

int agrabber_set_mute(agrabber* a, int32_t channel, uint32_t mute)
{
    if (channel != -1) {
        if (!ValidChannel(a, channel, "agrabber_set_mute")) return -ZET_EINVAL;
        return SetOneMute(a, channel, mute);
    }
    int first = 0;
    bool changed = false;
    for (int32_t i = 0; i < a->channel_count; i++) {
        const int r = SetOneMute(a, i, mute);
        // Unlike volume, one failing channel does not stop the others from being muted. The first
        // error is returned at the end, otherwise 1 if anything changed.
        if (r < 0 && first == 0) first = r;
        if (r > 0) changed = true;
    }
    return first < 0 ? first : changed ? 1 : 0;
}

int agrabber_get_mute(agrabber* a, int32_t channel, uint32_t* mute)
{
    if (!ValidChannel(a, channel, "agrabber_get_mute")) return -ZET_EINVAL;
    if (mute) *mute = a->channels[channel].mute;
    return 0;
}

int agrabber_detect_mode(agrabber* a, aformat_detect* out) { return agrabber_perform_io(DetectIo, a, out); }

int agrabber_get_plug_state(agrabber* a)
{
    acodec_io* io = Io(a);
    // The large value marks a state that cannot be determined, distinct from 0 and from negative
    // errors.
    if (!io || !io->type || !io->type->get_jack_state) return 0x7FFFFFFF;
    return io->type->get_jack_state(io, int32_t(a->input));
}

// ---------------------------------------------------------------------------
// Data path

int agrabber_try_capture_pages(agrabber* a, dma_memory* memory)
{
    for (int attempt = 0;; attempt++) {
        memory->buffer->ops->reset(memory->buffer);
        const int r = grab_io_read_audio(&a->head, memory->buffer);
        if (r < 0) return r;
        // At most two attempts are made with one wait between them, so an idle source ends in 0
        // pages. Only whole pages count: 10000 bytes give 2.
        if (r > 0 || attempt == 1) return r / int(kPage);
        const int w = grab_io_audio_wait(&a->head, a->head.grab_timeout);
        if (w < 0) return w;
    }
}

int agrabber_capture_pages(agrabber* a, dma_memory* memory)
{
    if (a->format_check_interval) {
        const int64_t now = int64_t(os_get_time());
        // The explicit test for kNever comes first because subtracting INT64_MIN would overflow.
        if (a->last_format_check == kNever || now - a->last_format_check > int64_t(a->format_check_interval)) {
            aformat_detect d{};
            const int r = agrabber_detect_mode(a, &d);
            // The time is noted even if detection failed, so a failing codec is asked once per
            // interval and not on each capture.
            a->last_format_check = now;
            // Only the rate is compared, and an unknown rate of 0 passes. A source at 44100 while
            // 48000 is set ends the read with -ZET_EMODE.
            if (r >= 0 && (d.flags & 1) && d.rate != 0 && d.rate != a->format.rate) return -ZET_EMODE;
        }
    }
    return agrabber_try_capture_pages(a, memory);
}

int agrabber_read(agrabber* a, mem_ptr* destination, uint32_t length, os_thread_id thread)
{
    if (!a->has_owner || !os_thread_same(a->owner, thread)) return -ZET_EPERM;
    // The buffer is resized only at offset 0, so partly read data is not thrown away.
    if (a->read_offset == 0) {
        const uint64_t bytes = uint64_t(a->format.channels) * a->format.rate *
                               ((aformat_bits_per_sample(a->format.format) + 7) / 8);
        // Dividing by two pages makes the buffer hold about half a second: 2 channels at 48000
        // with 16 bits are 192000 bytes per second, which gives 23 pages or 94208 bytes. The upper
        // limit is 4096 pages.
        const uint32_t pages = bytes < 8192 ? 8 : uint32_t(bytes / 8192 > 4096 ? 4096 : bytes / 8192);
        if (!a->memory || a->memory->pages != pages) {
            dma_memory_free(a->memory);
            a->memory = dma_memory_alloc(a->head.board, pages, OS_DMA_FROM_DEVICE);
            if (!a->memory) return -ZET_ENOMEM;
        }
    }
    // True when the buffer is used up and also right after a start, when both sides are 0.
    if (uint64_t(a->read_offset) >= uint64_t(a->pages) * kPage) {
        a->read_offset = 0;
        a->memory->buffer->ops->reset(a->memory->buffer);
        const int r = agrabber_capture_pages(a, a->memory);
        if (r < 0) {
            // With no pages left, the next read tries a new capture and does not return old data.
            a->pages = 0;
            a->memory->buffer->ops->reset(a->memory->buffer);
            return r;
        }
        a->pages = uint32_t(r);
    }
    const uint64_t end = uint64_t(a->pages) * kPage;
    // Reached when the capture timed out without a full page; the reader gets 0 bytes, not an
    // error.
    if (a->read_offset >= end) return 0;
    uint64_t n = end - a->read_offset;
    // A read does not cross into the next capture: at offset 90000 of 94208, a request for 10000
    // returns 4208.
    if (n > length) n = length;
    const int r = mem_copyout(a->memory->kaddr + a->read_offset, *destination, uint32_t(n));
    if (r < 0) return r;
    // Advanced only after the copy succeeded, so a failed copy can be repeated without losing
    // data.
    a->read_offset += uint32_t(n);
    return int(n);
}
