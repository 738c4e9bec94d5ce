// The audio codec and its register layer: the plain objects, the owning
// board and its FPGA bytes, input names and selection, and the format list
// taken from the register layer.
#include "common/driver/acodec.h"

#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"

namespace {

// Builds codec objects on top of a register layer and answers questions about their inputs and
// formats. A codec owns its register layer, and freeing the codec frees both. Format queries go
// from the codec's descriptor through acodec_get_formats_from_io to the layer's type table, while
// FPGA access goes through the owning grabber's board. The name table is indexed by input id, so
// its order must match the ACODEC_INPUT_ values.
constexpr const char* kInputNames[] = {"Line", "Balanced", "Microphone", "HDMI", "SDI", "Unbalanced"};

}  // namespace

// Takes over `io` at once: even when the allocation fails, the layer is freed here, so callers
// must not free it again.
acodec* acodec_default_create(grabber* g, const acodec_desc* desc, const acodec_inputs* inputs, acodec_io* io)
{
    auto* codec = static_cast<acodec*>(zetcom_malloc(sizeof(acodec)));
    if (!codec) {
        if (io && io->free) io->free(io);
        return nullptr;
    }
    memset(codec, 0, sizeof *codec);
    codec->desc = desc;
    codec->io = io;
    codec->owner = g;
    if (inputs) {
        codec->input_count = inputs->count;
        codec->inputs = inputs->ids;
    }
    codec->free = acodec_default_free;
    return codec;
}

acodec* acodec_default_create2(grabber* g, const acodec_desc* desc, const acodec_inputs* inputs,
                               const acodec_io_type* type, uint32_t address)
{
    if (!g) return nullptr;
    acodec_io* io = acodec_io_default_create(g->board, type, address);
    if (!io) return nullptr;
    return acodec_default_create(g, desc, inputs, io);
}

void acodec_default_free(acodec* codec)
{
    if (!codec) return;
    // The layer goes first, because its pointer is read from the codec.
    if (codec->io && codec->io->free) codec->io->free(codec->io);
    zetcom_free(codec);
}

acodec_io* acodec_io_default_create(zet_board* board, const acodec_io_type* type, uint32_t address)
{
    auto* io = static_cast<acodec_io*>(zetcom_malloc(sizeof(acodec_io)));
    if (!io) return nullptr;
    memset(io, 0, sizeof *io);
    io->type = type;
    io->board = board;
    io->address = address;
    io->free = acodec_io_default_free;
    return io;
}

void acodec_io_default_free(acodec_io* io) { zetcom_free(io); }

zet_board* acodec_board(const acodec* codec) { return codec && codec->owner ? codec->owner->board : nullptr; }

int acodec_fpga_getreg(acodec* codec, uint32_t reg) { return fpga_readb(acodec_board(codec), reg & 0xFF); }

int acodec_fpga_setreg(acodec* codec, uint32_t reg, uint32_t value)
{
    return fpga_writeb(acodec_board(codec), reg & 0xFF, uint8_t(value & 0xFF));
}

const char* acodec_input_name(const acodec* codec, int32_t index)
{
    if (!codec || !codec->inputs || index < 0 || index >= codec->input_count) return "<none>";
    const int32_t id = codec->inputs[index];
    if (id < 0 || id >= int32_t(sizeof kInputNames / sizeof kInputNames[0])) return "<none>";
    return kInputNames[id];
}

int acodec_io_set_input(acodec_io* io, int32_t input)
{
    if (!io || !io->type) return -ZET_EFAULT;
    // A layer without the hook counts as having a single fixed input.
    if (!io->type->set_input) return input == 0 ? 0 : -ZET_EINVAL;
    return io->type->set_input(io, input);
}

int acodec_get_formats_from_io(acodec* codec, aformat** list)
{
    if (!codec || !codec->io || !codec->io->type || !codec->io->type->get_formats) return -ZET_EFAULT;
    return codec->io->type->get_formats(codec->io, list);
}

bool acodec_supports_format(acodec* codec, const aformat* format)
{
    if (!codec || !codec->desc || !codec->desc->get_formats || !format) return false;
    aformat* list = nullptr;
    // The list is allocated for this call, so it is released below whether or not the format was
    // found.
    const int count = codec->desc->get_formats(codec, &list);
    const bool found = count > 0 && list && aformat_find(format, list, count) >= 0;
    zetcom_free(list);
    return found;
}
