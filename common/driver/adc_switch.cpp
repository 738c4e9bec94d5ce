// The input switch: one adc over several front-ends of a video grabber. Its
// head, type and register layer are copies of the selected input's, rebuilt
// on every selection with the switch's operations in them; the operations
// forward to the selected input, with the grabber's front-end pointing at
// that input while it works, and search the other inputs for a signal.
#include "common/driver/adc_switch.h"

#include <cstdarg>
#include <cstring>

#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"

namespace {

// Bytes of the parameter block kept for inputs selected later: everything up
// to and including the capture window.
constexpr size_t kSavedBytes = offsetof(ioctl_vgaparams, crop) + sizeof(ioctl_vgaparams::crop);
// Stops the build when a field before or in the capture window changes size, since saved blocks
// are copied as raw bytes.
static_assert(kSavedBytes == 47, "the saved part of the block");

// A null select means the input needs no routing of the board.
struct SwitchInput {
    adc* input;
    adc_switch_select_fn select;
    uint32_t pending;  // parameters were set while it was not current
};

// One allocation holds the switch and all its entries, so inputs must stay the last member. The
// embedded head and io are what callers hold; As and FromIo lead back from them to the whole
// object.
struct AdcSwitch {
    adc head;             // first: the switch is an adc
    adc_io io;            // the selected input's register layer, with the switch's type
    adc_type type;        // the selected input's type, with the switch's operations
    adc_io_type io_type;  // the selected input's register-layer type, likewise
    vgrabber* owner;
    int (*preinit)(adc_io* io);  // present when an input's register layer has one
    uint32_t flags;              // OR of the inputs' type flags
    char* name;                  // the input names joined by "/"
    int count;
    int current;  // -1 before the first selection
    int initialised;
    uint8_t saved[kSavedBytes];
    SwitchInput inputs[1];  // count entries
};

// A switch is recognised by two of its own functions in the type tables, not by a tag. Rebuild
// must therefore always put both back after copying an input's tables, or every operation would
// reject the switch.
AdcSwitch* As(adc* a)
{
    if (!a || !a->type || a->type->measure_mode != adc_switch_measure_mode) return nullptr;
    if (!a->io || !a->io->type || a->io->type->init != adc_switch_init) return nullptr;
    return reinterpret_cast<AdcSwitch*>(a);
}

AdcSwitch* FromIo(adc_io* io)
{
    if (!io || !io->type || io->type->init != adc_switch_init) return nullptr;
    // Steps back from the embedded register layer to the object around it. This is valid only for
    // that member, so the init function is checked before the subtraction.
    auto* sw = reinterpret_cast<AdcSwitch*>(reinterpret_cast<char*>(io) - offsetof(AdcSwitch, io));
    return As(&sw->head);
}

// The grabber's front-end is `input` while it lives (the input's code reads
// its ranges and flags through the grabber).
class FrontendScope {
public:
    // Remembers the previous front-end and puts it back at the end of the scope, on early returns
    // too, so scopes can nest. A null grabber makes it a no-op.
    FrontendScope(vgrabber* g, adc* input) : g_(g), saved_(g ? g->frontend : nullptr)
    {
        if (g_) g_->frontend = input;
    }
    ~FrontendScope()
    {
        if (g_) g_->frontend = saved_;
    }
    FrontendScope(const FrontendScope&) = delete;
    FrontendScope& operator=(const FrontendScope&) = delete;

private:
    vgrabber* g_;
    adc* saved_;
};

// A block describes a usable mode only when hsplit and fields are both non-zero. It works on raw
// bytes because the saved part is no full ioctl_vgaparams, and memcpy avoids an unaligned read.
bool Complete(const uint8_t* block)
{
    uint16_t fields;
    memcpy(&fields, block + offsetof(ioctl_vgaparams, fields), sizeof fields);
    return block[offsetof(ioctl_vgaparams, hsplit)] != 0 && fields != 0;
}

bool TakesParamsWithoutMode(const adc* input)
{
    return input->type && (input->type->flags & ADC_PARAMS_WITHOUT_MODE);
}

bool Route(SwitchInput& in) { return !in.select || in.select(in.input) != 0; }

// Copies the current input's tables and head, then overwrites the entries that must lead back to
// the switch. The copies are snapshots: a later change in the input shows here only after another
// rebuild, except sync_included, which MeasureInput carries over. current must be a valid index.
void Rebuild(AdcSwitch* sw)
{
    const adc* in = sw->inputs[sw->current].input;
    sw->type = in->type ? *in->type : adc_type{};
    sw->type.name = sw->name;
    sw->type.flags = sw->flags;
    sw->type.measure_mode = adc_switch_measure_mode;
    sw->type.reset = adc_switch_reset;
    sw->type.reselect = adc_switch_reselect;
    sw->type.getparams = adc_switch_getparams;
    sw->type.property_support = adc_switch_property_support;
    sw->type.property_get = adc_switch_property_get;
    sw->type.property_set = adc_switch_property_set;

    sw->io_type = in->io && in->io->type ? *in->io->type : adc_io_type{};
    sw->io_type.name = sw->name;
    sw->io_type.preinit = sw->preinit;
    sw->io_type.init = adc_switch_init;
    sw->io_type.setparameters = adc_switch_setparameters;

    sw->io = in->io ? *in->io : adc_io{};
    sw->io.type = &sw->io_type;
    sw->io.free = nullptr;  // embedded: freed with the switch

    // The whole head is overwritten, including the pointers to the switch's own type and io, so
    // these are set again right after the copy.
    sw->head = *in;
    sw->head.type = &sw->type;
    sw->head.io = &sw->io;
    sw->head.grabber = sw->owner;
    sw->head.free = adc_switch_free;
}

// Sends the saved block to the current input when it missed it.
void SendPending(AdcSwitch* sw)
{
    SwitchInput& in = sw->inputs[sw->current];
    vgrabber* g = sw->owner;
    // Nothing is sent while the grabber is marked as having changed parameters; the entry stays
    // pending for a later selection.
    if (!in.pending || !g || g->params_changed) return;
    if (!Complete(sw->saved) && !TakesParamsWithoutMode(in.input)) return;
    ioctl_vgaparams block = g->params;
    // The start of the block comes from the saved bytes and the rest, past the capture window,
    // from the grabber's present parameters.
    memcpy(&block, sw->saved, kSavedBytes);
    FrontendScope scope(g, in.input);
    adc_set_ioparams(in.input, &block);
    in.pending = 0;
}

int InitInput(AdcSwitch* sw, int index, ioctl_vgaparams* params)
{
    SwitchInput& in = sw->inputs[index];
    // The routing answer is ignored here: start-up goes on with the input either way.
    if (in.select) in.select(in.input);
    FrontendScope scope(sw->owner, in.input);
    return adc_init(in.input, params);
}

int MeasureInput(AdcSwitch* sw, int index, ioctl_vgaparams* params)
{
    adc* input = sw->inputs[index].input;
    if (!input->type || !input->type->measure_mode) return -ZET_EFAULT;
    int r;
    {
        // The inner block ends the scope right after the call, so the grabber has its old
        // front-end back before the result is handled.
        FrontendScope scope(sw->owner, input);
        r = input->type->measure_mode(input, params);
    }
    // The measurement decides where the picture starts; the head reports it.
    if (index == sw->current) sw->head.sync_included = input->sync_included;
    return r;
}

char* JoinNames(const SwitchInput* inputs, int count)
{
    // Every name counts one extra byte for the separator. "ISL9800x" and "SiI7181" reserve 1 + 9 +
    // 8 = 18 bytes, while the joined name needs 17 with its terminator.
    size_t bytes = 1;
    for (int i = 0; i < count; i++) {
        const char* n = inputs[i].input->type && inputs[i].input->type->name ? inputs[i].input->type->name : "";
        bytes += strlen(n) + 1;
    }
    auto* name = static_cast<char*>(zetcom_malloc(bytes));
    if (!name) return nullptr;
    name[0] = '\0';
    for (int i = 0; i < count; i++) {
        const char* n = inputs[i].input->type && inputs[i].input->type->name ? inputs[i].input->type->name : "";
        if (i) strcat(name, "/");
        strcat(name, n);
    }
    return name;
}

// Offers the property to the other inputs first and to the current one last. A get thus ends with
// the current input's value if it has one, and a set reaches every input that supports the
// property. One success is enough for the result 0.
int PropertyAccess(adc* a, uint32_t property, uint32_t* value, bool set)
{
    AdcSwitch* sw = As(a);
    if (!sw || !sw->initialised || sw->current < 0) return -ZET_EINVAL;
    auto call = [&](adc* input) -> int {
        if (!input->type) return -ZET_EINVAL;
        if (set) return input->type->property_set ? input->type->property_set(input, property, *value) : -ZET_EINVAL;
        return input->type->property_get ? input->type->property_get(input, property, value) : -ZET_EINVAL;
    };
    bool ok = false;
    bool rerouted = false;
    for (int i = 0; i < sw->count; i++) {
        if (i == sw->current) continue;
        SwitchInput& in = sw->inputs[i];
        if (!in.input->type || !in.input->type->property_support) continue;
        const int support = in.input->type->property_support(in.input, property);
        if (support <= 0) continue;
        if (support & 0x04) {
            // The property lives behind the routing: route there first.
            if (in.select) {
                // An input whose routing is refused is passed over, as its property cannot be
                // reached.
                if (!in.select(in.input)) continue;
                rerouted = true;
            }
        }
        if (call(in.input) >= 0) ok = true;
    }
    SwitchInput& cur = sw->inputs[sw->current];
    // The board must be routed back before the current input is asked, both for its own access and
    // because it stays selected afterwards.
    if (rerouted && cur.select) cur.select(cur.input);
    if (call(cur.input) >= 0) ok = true;
    return ok ? 0 : -ZET_EINVAL;
}

}  // namespace

bool adc_switch_is(const adc* a) { return As(const_cast<adc*>(a)) != nullptr; }

// Takes input and select pairs after the first one, ended by a null adc pointer. On success the
// switch owns all inputs; when an allocation fails, the additional inputs are freed here but
// input0 is left alone.
adc* adc_switch_create(vgrabber* g, adc* input0, adc_switch_select_fn select0, ...)
{
    if (!g || !input0) return nullptr;
    int count = 1;
    va_list args;
    va_start(args, select0);
    // First pass over the arguments, only to count them. The list is started again below because a
    // walked list cannot be rewound.
    while (va_arg(args, adc*)) {
        va_arg(args, adc_switch_select_fn);
        count++;
    }
    va_end(args);

    const size_t bytes = sizeof(AdcSwitch) + size_t(count - 1) * sizeof(SwitchInput);
    auto* sw = static_cast<AdcSwitch*>(zetcom_malloc(bytes));
    SwitchInput* inputs = sw ? sw->inputs : nullptr;
    // Collect the inputs; without a switch they are only counted for freeing.
    va_start(args, select0);
    for (int i = 1; i < count; i++) {
        adc* input = va_arg(args, adc*);
        auto select = va_arg(args, adc_switch_select_fn);
        if (inputs)
            inputs[i] = {input, select, 0};
        else if (input->free)
            input->free(input);
    }
    va_end(args);
    if (!sw) return nullptr;

    // The clearing stops before inputs, whose entries from 1 up were already filled in above.
    memset(sw, 0, offsetof(AdcSwitch, inputs));
    sw->inputs[0] = {input0, select0, 0};
    sw->owner = g;
    sw->count = count;
    sw->current = -1;
    sw->name = JoinNames(sw->inputs, count);
    if (!sw->name) {
        for (int i = 1; i < count; i++)
            if (sw->inputs[i].input->free) sw->inputs[i].input->free(sw->inputs[i].input);
        zetcom_free(sw);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        const adc* in = sw->inputs[i].input;
        if (in->type) sw->flags |= in->type->flags;
        // The preinit hook is offered only if at least one input has one, so callers testing for
        // null see the truth about the inputs.
        if (in->io && in->io->type && in->io->type->preinit) sw->preinit = adc_switch_preinit;
    }
    // Just enough of the tables for As to recognise the object; without it the selection below
    // would be refused. That selection then fills in the rest through Rebuild.
    sw->type.name = sw->name;
    sw->type.flags = sw->flags;
    sw->type.measure_mode = adc_switch_measure_mode;
    sw->io_type.init = adc_switch_init;
    sw->io.type = &sw->io_type;
    sw->head.type = &sw->type;
    sw->head.io = &sw->io;
    adc_switch_select(&sw->head, 0);
    return &sw->head;
}

void adc_switch_free(adc* a)
{
    AdcSwitch* sw = As(a);
    if (!sw) return;
    for (int i = 0; i < sw->count; i++)
        if (sw->inputs[i].input && sw->inputs[i].input->free) sw->inputs[i].input->free(sw->inputs[i].input);
    // Cleared after the inputs are gone, so the tables no longer identify the object as a switch.
    sw->type.measure_mode = nullptr;
    sw->io_type.init = nullptr;
    zetcom_free(sw->name);
    zetcom_free(sw);
}

// Returns 0 only for a wrong object or index. A result of 1 does not prove that the switch moved,
// since a refused routing also gives 1; callers that need to know must read the current index.
int adc_switch_select(adc* a, int index)
{
    AdcSwitch* sw = As(a);
    if (!sw || index < 0 || index >= sw->count) return 0;
    if (index == sw->current) return 1;
    SwitchInput& in = sw->inputs[index];
    // Before start-up the routing is not touched at all, so the first selection in the constructor
    // only sets up the tables.
    if (sw->initialised && in.select && !in.select(in.input)) return 1;  // the routing stays
    // Set before the input is initialised and the tables rebuilt, because Rebuild and SendPending
    // both work on the current entry.
    sw->current = index;
    vgrabber* g = sw->owner;
    if (sw->initialised && g && in.input->io && in.input->io->type && in.input->io->type->init) {
        FrontendScope scope(g, in.input);
        // A newly selected input is started again with the grabber's parameters, and only
        // afterwards gets the block it missed.
        adc_init(in.input, &g->params);
    }
    Rebuild(sw);
    if (sw->initialised) SendPending(sw);
    return 1;
}

adc* adc_switch_get_at(adc* a, int index)
{
    AdcSwitch* sw = As(a);
    return sw && index >= 0 && index < sw->count ? sw->inputs[index].input : nullptr;
}

int adc_switch_get_count(adc* a)
{
    AdcSwitch* sw = As(a);
    return sw ? sw->count : 0;
}

int adc_switch_get_current_index(adc* a)
{
    AdcSwitch* sw = As(a);
    return sw ? sw->current : -1;
}

int adc_switch_measure_mode(adc* a, ioctl_vgaparams* params)
{
    AdcSwitch* sw = As(a);
    if (!sw || !sw->initialised || sw->current < 0) return -ZET_EFAULT;
    const int first = sw->current;
    // The current input is tried first, then the others by index until one returns no error. With
    // three inputs and input 1 current the order is 1, 0, 2. When none succeeds the last error is
    // returned and the switch stays where the search left it.
    int r = MeasureInput(sw, first, params);
    for (int i = 0; r < 0 && i < sw->count; i++) {
        if (i == first) continue;
        adc_switch_select(a, i);
        r = MeasureInput(sw, i, params);
    }
    return r;
}

int adc_switch_reset(adc* a, int32_t mode)
{
    AdcSwitch* sw = As(a);
    if (!sw) return -ZET_EINVAL;
    // Mode 0 is handled by the switch itself and means back to the first input; the other modes go
    // to each input that can be routed, and their results are dropped.
    if (mode == 0) {
        adc_switch_select(a, 0);
        return 0;
    }
    bool rerouted = false;
    for (int i = 0; i < sw->count; i++) {
        SwitchInput& in = sw->inputs[i];
        if (!Route(in)) continue;
        // Only routing to another input moves the board away, so only then is a return needed at
        // the end.
        if (in.select && i != sw->current) rerouted = true;
        if (in.input->type && in.input->type->reset) in.input->type->reset(in.input, mode);
    }
    // The board ends routed to the input the switch reports as current.
    if (rerouted && sw->current >= 0 && sw->inputs[sw->current].select)
        sw->inputs[sw->current].select(sw->inputs[sw->current].input);
    return 0;
}

// Repeats the routing of the current input without starting it again or sending parameters.
int adc_switch_reselect(adc* a)
{
    AdcSwitch* sw = As(a);
    if (!sw || sw->current < 0) return -ZET_EINVAL;
    SwitchInput& in = sw->inputs[sw->current];
    return in.select ? in.select(in.input) : 0;
}

int adc_switch_getparams(adc* a, void* buffer, uint32_t size)
{
    AdcSwitch* sw = As(a);
    if (!sw || sw->current < 0) return -ZET_EINVAL;
    adc* input = sw->inputs[sw->current].input;
    // An input without parameter bytes is no error; 0 bytes are reported.
    if (!input->type || !input->type->getparams) return 0;
    FrontendScope scope(sw->owner, input);
    return input->type->getparams(input, buffer, size);
}

int adc_switch_property_support(adc* a, uint32_t property)
{
    AdcSwitch* sw = As(a);
    if (!sw) return 0;
    int support = 0;
    for (int i = 0; i < sw->count; i++) {
        adc* input = sw->inputs[i].input;
        if (input->type && input->type->property_support) {
            const int s = input->type->property_support(input, property);
            // The bits are combined over all inputs, and errors are left out because a negative
            // number would set nearly all bits.
            if (s > 0) support |= s;
        }
    }
    return support;
}

int adc_switch_property_get(adc* a, uint32_t property, uint32_t* value)
{
    return PropertyAccess(a, property, value, false);
}

int adc_switch_property_set(adc* a, uint32_t property, uint32_t value)
{
    // The value is a local copy, so nothing an input does with the pointer comes back to the
    // caller.
    return PropertyAccess(a, property, &value, true);
}

int adc_switch_preinit(adc_io* io)
{
    AdcSwitch* sw = FromIo(io);
    if (!sw) return -ZET_EINVAL;
    int first = 0;
    // Runs through all inputs even after a failure, current or not, and reports the first error.
    for (int i = 0; i < sw->count; i++) {
        adc_io* in = sw->inputs[i].input->io;
        if (!in || !in->type || !in->type->preinit) continue;
        const int r = in->type->preinit(in);
        if (r < 0 && first == 0) first = r;
    }
    return first;
}

int adc_switch_init(adc_io* io, ioctl_vgaparams* params)
{
    AdcSwitch* sw = FromIo(io);
    if (!sw || sw->current < 0) return -ZET_EINVAL;
    for (int i = 0; i < sw->count; i++)
        if (i != sw->current) InitInput(sw, i, params);
    const int r = InitInput(sw, sw->current, params);
    // Set even when the current input failed to start, so a later measurement can still search the
    // other inputs.
    sw->initialised = 1;
    return r;
}

int adc_switch_setparameters(adc_io* io, const ioctl_vgaparams* params, const void* chip, uint32_t chipLength)
{
    AdcSwitch* sw = FromIo(io);
    if (!sw || !sw->initialised || sw->current < 0 || !params) return -ZET_EINVAL;
    adc* input = sw->inputs[sw->current].input;
    if (!input->io || !input->io->type || !input->io->type->setparameters) return -ZET_EINVAL;
    // The block is saved and marked pending for every input before anything is forwarded, so an
    // input selected later can still receive it.
    memcpy(sw->saved, params, kSavedBytes);
    for (int i = 0; i < sw->count; i++) sw->inputs[i].pending = 1;
    // An incomplete block is accepted but not forwarded, for example with hsplit 0, unless the
    // input takes parameters without a mode. The current input then stays pending as well.
    if (!Complete(sw->saved) && !TakesParamsWithoutMode(input)) return 0;
    const int r = input->io->type->setparameters(input->io, params, chip, chipLength);
    // Cleared whatever the input returned, so a failed push is not repeated by a later selection.
    sw->inputs[sw->current].pending = 0;
    return r;
}
