// Qon wire layer: frame headers, the receive loop, the recurring records,
// the property value codecs and their id map, grabber addresses and 16.16
// frame rates. Every integer on the wire is big-endian.
#include "grabber/qon_proto.h"

#include <cmath>
#include <cstring>

#include "tobra/s_buf.h"
#include "tobra/s_file.h"
#include "tobra/s_inet.h"
#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_parse.h"
#include "tobra/s_strbuf.h"

void Qon_Init() { TOBRA_Init(); }
void Qon_Deinit() { TOBRA_Shutdown(); }

// Releases blocks this layer hands out, such as the format from Qon_ReadAudioFormat, which comes
// from MEM_Alloc0 and so has to go back through MEM_Free.
void Qon_Free(void* pointer) { MEM_Free(pointer); }

// ---- Receive loop -----------------------------------------------------------

void Qon_ReceiveLoop(File* stream, const QonReceiveProcs* procs, void* context) {
    if (!stream || !procs) return;
    // One substream serves the whole loop: it starts empty and is reset to the payload length of
    // each frame that has a known kind, so a handler must not keep its payload pointer after
    // returning.
    File* sub = FILE_SubStream(stream, 0);
    if (!sub) return;
    for (;;) {
        uint8_t head[8];
        if (!FILE_ReadAll(stream, head, int32_t(sizeof head))) break;
        // The length word counts what follows the kind word, including the fixed words of that
        // kind. A request with a 12-byte payload therefore carries 20.
        const uint32_t length = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        const uint32_t kind = uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 | head[7];
        int goOn = 0;
        if (kind == QON_KIND_MESSAGE) {
            uint32_t code = 0;
            // The minimum is tested before the subtraction below. A length of 3 would otherwise
            // wrap to a payload of almost 4 GiB.
            if (length < QON_MESSAGE_HEADER || !FILE_ReadU32B(stream, &code)) break;
            FSUB_Reset(sub, length - QON_MESSAGE_HEADER);
            // A missing handler counts as "go on", and the skip at the end of the loop then
            // discards the payload unread.
            goOn = procs->message ? procs->message(code, length - QON_MESSAGE_HEADER, sub, context) : 1;
        } else if (kind == QON_KIND_RESPONSE) {
            uint32_t sequence = 0;
            int status = -1;
            if (length < QON_RESPONSE_HEADER || !FILE_ReadU32B(stream, &sequence)) break;
            // The status is a single byte on the wire. FILE_GetByte gives a negative value when no
            // byte can be read, so the result stays signed until that has been tested.
            if ((status = FILE_GetByte(stream)) < 0) break;
            FSUB_Reset(sub, length - QON_RESPONSE_HEADER);
            goOn = procs->response
                ? procs->response(sequence, static_cast<uint32_t>(status), length - QON_RESPONSE_HEADER, sub, context)
                : 1;
        } else if (kind == QON_KIND_REQUEST) {
            uint32_t sequence = 0, code = 0;
            if (length < QON_REQUEST_HEADER || !FILE_ReadU32B(stream, &sequence) || !FILE_ReadU32B(stream, &code)) break;
            FSUB_Reset(sub, length - QON_REQUEST_HEADER);
            goOn = procs->request ? procs->request(sequence, code, length - QON_REQUEST_HEADER, sub, context) : 1;
        } else {
            // An unknown kind is stepped over by its length instead of ending the loop, so new
            // kinds do not break an existing reader. No minimum applies here, because nothing
            // beyond the two leading words is interpreted.
            if (!FILE_SkipAll(stream, length)) break;
            continue;
        }
        // The unread rest must be consumed, or the next pass would take payload bytes for a length
        // word. When a handler returns 0 the skip does not run, so the stream may be left in the
        // middle of a frame.
        if (!goOn || !FSUB_SkipRest(sub)) break;
    }
    FILE_Close(sub);
}

// ---- Headers ----------------------------------------------------------------

bool Qon_WriteRequestHeader(File* stream, uint32_t payloadLength, uint32_t sequence, uint32_t code) {
    // Keeps the sum below from wrapping: the largest payload accepted is 0xFFFFFFF7, which gives a
    // length word of 0xFFFFFFFF.
    if (payloadLength > 0xFFFFFFFFu - QON_REQUEST_HEADER) return false;
    uint8_t h[16];
    Qon_PutU32B(h, payloadLength + QON_REQUEST_HEADER);
    Qon_PutU32B(h + 4, QON_KIND_REQUEST);
    Qon_PutU32B(h + 8, sequence);
    Qon_PutU32B(h + 12, code);
    return FILE_WriteAll(stream, h, int32_t(sizeof h));
}

bool Qon_WriteResponseHeader(File* stream, uint32_t payloadLength, uint32_t sequence, uint32_t status) {
    if (payloadLength > 0xFFFFFFFFu - QON_RESPONSE_HEADER) return false;
    // Thirteen bytes: the length and kind words, then the 5 counted by QON_RESPONSE_HEADER, a
    // 4-byte sequence and a 1-byte status. An empty response has a length word of 5.
    uint8_t h[13];
    Qon_PutU32B(h, payloadLength + QON_RESPONSE_HEADER);
    Qon_PutU32B(h + 4, QON_KIND_RESPONSE);
    Qon_PutU32B(h + 8, sequence);
    // Just the low 8 bits of the status travel, so codes have to stay within 0 to 255 to arrive
    // unchanged.
    h[12] = uint8_t(status & 0xFF);
    return FILE_WriteAll(stream, h, int32_t(sizeof h));
}

bool Qon_WriteMessageHeader(File* stream, uint32_t payloadLength, uint32_t code) {
    if (payloadLength > 0xFFFFFFFFu - QON_MESSAGE_HEADER) return false;
    uint8_t h[12];
    Qon_PutU32B(h, payloadLength + QON_MESSAGE_HEADER);
    Qon_PutU32B(h + 4, QON_KIND_MESSAGE);
    Qon_PutU32B(h + 8, code);
    return FILE_WriteAll(stream, h, int32_t(sizeof h));
}

// Completes a response that has no payload. The flush is tried only if the header was written, and
// true means both steps succeeded.
bool Qon_SendEmptyResponse(File* stream, uint32_t sequence, uint32_t status) {
    return Qon_WriteResponseHeader(stream, 0, sequence, status) && FILE_Flush(stream);
}

// ---- Records ----------------------------------------------------------------

namespace {

// Reads the unsigned word and reinterprets it as two's complement, so 0xFFFFFFFF becomes -1. The
// output keeps its old value on failure.
bool readI32(File* f, int32_t* out) {
    uint32_t v;
    if (!FILE_ReadU32B(f, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool readI16(File* f, int16_t* out) {
    uint16_t v;
    if (!FILE_ReadU16B(f, &v)) return false;
    *out = static_cast<int16_t>(v);
    return true;
}

// The order of the reads is the wire order: a 4-byte frequency, eight 2-byte timings and a 4-byte
// type, 24 bytes in all (QON_VESA_MODE_SIZE). The record is built in a local, so the caller's copy
// does not change when a read fails halfway.
bool readVesa(File* f, vesa_videomode* m) {
    vesa_videomode v{};
    if (!FILE_ReadU32B(f, &v.VerFrequency) || !FILE_ReadU16B(f, &v.HorAddrTime) ||
        !FILE_ReadU16B(f, &v.HorFrontPorch) || !FILE_ReadU16B(f, &v.HorSyncTime) ||
        !FILE_ReadU16B(f, &v.HorBackPorch) || !FILE_ReadU16B(f, &v.VerAddrTime) ||
        !FILE_ReadU16B(f, &v.VerFrontPorch) || !FILE_ReadU16B(f, &v.VerSyncTime) ||
        !FILE_ReadU16B(f, &v.VerBackPorch) || !FILE_ReadU32B(f, &v.Type))
        return false;
    *m = v;
    return true;
}

// Must keep the same field order as readVesa. The chain stops at the first failed write, which can
// leave part of a record on the stream.
bool writeVesa(File* f, const vesa_videomode* m) {
    return FILE_WriteI32B(f, m->VerFrequency) && FILE_WriteI16B(f, m->HorAddrTime) &&
           FILE_WriteI16B(f, m->HorFrontPorch) && FILE_WriteI16B(f, m->HorSyncTime) &&
           FILE_WriteI16B(f, m->HorBackPorch) && FILE_WriteI16B(f, m->VerAddrTime) &&
           FILE_WriteI16B(f, m->VerFrontPorch) && FILE_WriteI16B(f, m->VerSyncTime) &&
           FILE_WriteI16B(f, m->VerBackPorch) && FILE_WriteI32B(f, m->Type);
}

}  // namespace

// Consumes 12 bytes even when mode is null, so a caller can pass over the record and keep its
// place in the stream. The output is filled only after the three reads succeed.
bool Qon_ReadVideoMode(File* stream, ioctl_videomode* mode) {
    ioctl_videomode m{};
    if (!readI32(stream, &m.width) || !readI32(stream, &m.height) || !readI32(stream, &m.vfreq)) return false;
    if (mode) *mode = m;
    return true;
}

// Takes x, y, width and height, 16 bytes, under the same rules as Qon_ReadVideoMode: a null rect
// still consumes them, and a failed read leaves the output as it was.
bool Qon_ReadRect(File* stream, zet_rect* rect) {
    zet_rect r{};
    if (!readI32(stream, &r.x) || !readI32(stream, &r.y) || !readI32(stream, &r.width) || !readI32(stream, &r.height))
        return false;
    if (rect) *rect = r;
    return true;
}

// A null mode returns false before anything is written, so the stream is still at a record
// boundary in that case.
bool Qon_WriteVideoMode(File* stream, const ioctl_videomode* mode) {
    return mode && FILE_WriteI32B(stream, static_cast<uint32_t>(mode->width)) &&
           FILE_WriteI32B(stream, static_cast<uint32_t>(mode->height)) &&
           FILE_WriteI32B(stream, static_cast<uint32_t>(mode->vfreq));
}

// ---- Audio formats ----------------------------------------------------------

QonAudioFormat* Qon_ReadAudioFormat(File* stream) {
    uint16_t tag = 0, length = 0;
    if (!FILE_ReadU16B(stream, &tag) || !FILE_ReadU16B(stream, &length)) return nullptr;
    if (tag != 0 || length < 8) {
        // Skipping the declared body keeps the stream in step after a format that is not
        // understood. This also consumes the "no format" marker of Qon_WriteAudioFormat, whose
        // length is 0.
        FILE_SkipAll(stream, length);
        return nullptr;
    }
    uint8_t channels = 0, order = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    // The second byte is read only if the first one arrived. Both stay in ints so that a negative
    // result is not mistaken for a data byte.
    int c = FILE_GetByte(stream), o = c < 0 ? -1 : FILE_GetByte(stream);
    if (c < 0 || o < 0 || !FILE_ReadU16B(stream, &bits) || !FILE_ReadU32B(stream, &rate)) return nullptr;
    channels = static_cast<uint8_t>(c);
    order = static_cast<uint8_t>(o);
    // A body longer than the 8 known bytes is accepted and its tail dropped. A length of 10, for
    // example, skips 2 bytes.
    if (length > 8 && !FILE_SkipAll(stream, length - 8)) return nullptr;
    auto* format = static_cast<QonAudioFormat*>(MEM_Alloc0(sizeof(QonAudioFormat)));
    if (!format) return nullptr;
    format->tag = 0;
    // This is the size of the body in memory, 12 bytes, not the 8 it takes on the wire, where
    // channels and byte order shrink to one byte each.
    format->size = sizeof(_ImbrexAudioFormat);
    format->format.channels = channels;
    format->format.bitsPerSample = bits;
    format->format.sampleRate = rate;
    format->format.byteOrder = order;
    return format;
}

bool Qon_WriteAudioFormat(File* stream, const QonAudioFormat* format) {
    // "No format" goes out as tag 0xFFFF, the 16-bit form of -1, with length 0.
    // Qon_ReadAudioFormat turns these 4 bytes back into null.
    if (!format || format->tag != 0)
        return FILE_WriteI16B(stream, 0xFFFF) && FILE_WriteI16B(stream, 0);
    return FILE_WriteI16B(stream, 0) && FILE_WriteI16B(stream, 8) &&
           FILE_PutByte(stream, format->format.channels & 0xFF) && FILE_PutByte(stream, format->format.byteOrder & 0xFF) &&
           FILE_WriteI16B(stream, format->format.bitsPerSample) && FILE_WriteI32B(stream, format->format.sampleRate);
}

// Builds the same 12 bytes that Qon_WriteAudioFormat sends for PCM, but into a buffer. Without a
// PCM format it returns false and puts nothing, not even the marker.
bool Qon_PutAudioFormat(Buffer* buffer, const QonAudioFormat* format) {
    if (!buffer || !format || format->tag != 0) return false;
    uint8_t bytes[12];
    bytes[0] = 0; bytes[1] = 0; bytes[2] = 0; bytes[3] = 8;
    bytes[4] = static_cast<uint8_t>(format->format.channels);
    bytes[5] = static_cast<uint8_t>(format->format.byteOrder);
    bytes[6] = static_cast<uint8_t>(format->format.bitsPerSample >> 8);
    bytes[7] = static_cast<uint8_t>(format->format.bitsPerSample);
    // Most significant byte first: a rate of 48000, 0x0000BB80, becomes 00 00 BB 80.
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(format->format.sampleRate >> (24 - 8 * i));
    return BUFFER_Put(buffer, bytes, sizeof(bytes), true) == sizeof(bytes);
}

uint32_t Qon_AudioFormatSize(const QonAudioFormat* format) {
    if (!format) return 0;
    // 12 is the 4-byte tag and length plus the 8-byte PCM body; 4 is the bare marker with no body.
    return format->tag == 0 ? 12 : 4;
}

// ---- Value codecs -----------------------------------------------------------

namespace {

// Copies raw bytes without swapping, for values that have no byte order of their own. The value
// pointer must have n readable bytes behind it.
uint32_t writeBytes(File* f, const void* data, uint32_t n) {
    return FILE_WriteAll(f, data, static_cast<int32_t>(n)) ? n : QON_ENCODE_ERROR;
}

uint32_t Qon_EncodeInt8(File* f, const void* v) { return writeBytes(f, v, 1); }
bool Qon_DecodeInt8(File* f, void* v, uint32_t available) {
    return available >= 1 && FILE_ReadAll(f, v, 1);
}

// Encoders with multi-byte fields copy the value through memcpy because the value area is untyped
// and may not be aligned for the type.
uint32_t Qon_EncodeInt16(File* f, const void* v) {
    uint16_t x;
    memcpy(&x, v, 2);
    return FILE_WriteI16B(f, x) ? 2 : QON_ENCODE_ERROR;
}
// Decoders of fixed-size values test the available count before reading, so a short payload fails
// without consuming anything. Bytes beyond the fixed size stay on the stream for the caller.
bool Qon_DecodeInt16(File* f, void* v, uint32_t available) {
    uint16_t x;
    if (available < 2 || !FILE_ReadU16B(f, &x)) return false;
    memcpy(v, &x, 2);
    return true;
}

uint32_t Qon_EncodeInt32(File* f, const void* v) {
    uint32_t x;
    memcpy(&x, v, 4);
    return FILE_WriteI32B(f, x) ? 4 : QON_ENCODE_ERROR;
}
bool Qon_DecodeInt32(File* f, void* v, uint32_t available) {
    uint32_t x;
    if (available < 4 || !FILE_ReadU32B(f, &x)) return false;
    memcpy(v, &x, 4);
    return true;
}

// A boolean is 4 bytes in memory but 1 byte on the wire, taken from the low byte. The decoder
// widens it again, so 1 travels as 01 and returns as a 32-bit 1.
uint32_t Qon_EncodeBoolean(File* f, const void* v) {
    uint32_t x;
    memcpy(&x, v, 4);
    return FILE_PutByte(f, static_cast<int>(x & 0xFF)) ? 1 : QON_ENCODE_ERROR;
}
bool Qon_DecodeBoolean(File* f, void* v, uint32_t available) {
    if (available < 1) return false;
    int b = FILE_GetByte(f);
    if (b < 0) return false;
    uint32_t x = static_cast<uint32_t>(b);
    memcpy(v, &x, 4);
    return true;
}

uint32_t Qon_EncodeVersion(File* f, const void* v) {
    zet_version x;
    memcpy(&x, v, sizeof(x));
    return FILE_WriteI32B(f, static_cast<uint32_t>(x.major)) && FILE_WriteI32B(f, static_cast<uint32_t>(x.minor)) &&
                   FILE_WriteI32B(f, static_cast<uint32_t>(x.micro)) && FILE_WriteI32B(f, static_cast<uint32_t>(x.nano))
               ? QON_VERSION_SIZE
               : QON_ENCODE_ERROR;
}
// Four 32-bit parts, 16 bytes. They are collected in a local and copied out at the end, so a
// failed read does not leave a half-updated version.
bool Qon_DecodeVersion(File* f, void* v, uint32_t available) {
    zet_version x;
    if (available < QON_VERSION_SIZE || !readI32(f, &x.major) || !readI32(f, &x.minor) || !readI32(f, &x.micro) ||
        !readI32(f, &x.nano))
        return false;
    memcpy(v, &x, sizeof(x));
    return true;
}

uint32_t Qon_EncodeBinary(File* f, const void* v) { return writeBytes(f, v, 256); }
bool Qon_DecodeBinary(File* f, void* v, uint32_t available) { return available >= 256 && FILE_ReadAll(f, v, 256); }
uint32_t Qon_EncodeEDID(File* f, const void* v) { return writeBytes(f, v, 128); }
bool Qon_DecodeEDID(File* f, void* v, uint32_t available) { return available >= 128 && FILE_ReadAll(f, v, 128); }
uint32_t Qon_EncodeUserData(File* f, const void* v) { return writeBytes(f, v, 8); }
bool Qon_DecodeUserData(File* f, void* v, uint32_t available) { return available >= 8 && FILE_ReadAll(f, v, 8); }

uint32_t Qon_EncodeAdjustRange(File* f, const void* v) {
    zet_adjustment_range r;
    memcpy(&r, v, sizeof(r));
    // The order of this list is the wire order and has to match the list in Qon_DecodeAdjustRange.
    // Two 4-byte flag words and twelve 2-byte limits make 32 bytes.
    const int16_t pairs[12] = {r.hshift_min, r.hshift_max, r.phase_min,  r.phase_max,  r.offset_min, r.offset_max,
                               r.gain_min,   r.gain_max,   r.vshift_min, r.vshift_max, r.pll_min,    r.pll_max};
    if (!FILE_WriteI32B(f, r.flags) || !FILE_WriteI32B(f, r.valid_flags)) return QON_ENCODE_ERROR;
    for (int16_t p : pairs)
        if (!FILE_WriteI16B(f, static_cast<uint16_t>(p))) return QON_ENCODE_ERROR;
    return QON_ADJUST_RANGE_SIZE;
}
bool Qon_DecodeAdjustRange(File* f, void* v, uint32_t available) {
    zet_adjustment_range r{};
    int16_t* pairs[12] = {&r.hshift_min, &r.hshift_max, &r.phase_min,  &r.phase_max,  &r.offset_min, &r.offset_max,
                          &r.gain_min,   &r.gain_max,   &r.vshift_min, &r.vshift_max, &r.pll_min,    &r.pll_max};
    if (available < QON_ADJUST_RANGE_SIZE || !FILE_ReadU32B(f, &r.flags) || !FILE_ReadU32B(f, &r.valid_flags))
        return false;
    // The limits are signed: -5 travels as 0xFFFB, and readI16 restores the sign.
    for (int16_t* p : pairs)
        if (!readI16(f, p)) return false;
    memcpy(v, &r, sizeof(r));
    return true;
}

uint32_t Qon_EncodeVESAMode(File* f, const void* v) {
    vesa_videomode m;
    memcpy(&m, v, sizeof(m));
    return writeVesa(f, &m) ? QON_VESA_MODE_SIZE : QON_ENCODE_ERROR;
}
bool Qon_DecodeVESAMode(File* f, void* v, uint32_t available) {
    vesa_videomode m;
    if (available < QON_VESA_MODE_SIZE || !readVesa(f, &m)) return false;
    memcpy(v, &m, sizeof(m));
    return true;
}

// The 4-byte index comes first, followed by the 24-byte VESA record, which gives the 28 bytes of
// QON_CUSTOM_MODE_SIZE.
uint32_t Qon_EncodeVGAMode(File* f, const void* v) {
    custom_videomode m;
    memcpy(&m, v, sizeof(m));
    return FILE_WriteI32B(f, static_cast<uint32_t>(m.index)) && writeVesa(f, &m.mode) ? QON_CUSTOM_MODE_SIZE
                                                                                       : QON_ENCODE_ERROR;
}
bool Qon_DecodeVGAMode(File* f, void* v, uint32_t available) {
    custom_videomode m;
    if (available < QON_CUSTOM_MODE_SIZE || !readI32(f, &m.index) || !readVesa(f, &m.mode)) return false;
    memcpy(v, &m, sizeof(m));
    return true;
}

// Neither a terminator nor a length is written; the reader needs the byte count from the enclosing
// payload. "abc" writes 3 bytes and returns 3. An empty string returns 0, which is a success and
// distinct from QON_ENCODE_ERROR. Text beyond 255 bytes is cut.
uint32_t Qon_EncodeString(File* f, const void* v) {
    const char* s = static_cast<const char*>(v);
    uint32_t n = static_cast<uint32_t>(strnlen(s, QON_STRING_MAX));
    return n == 0 ? 0 : writeBytes(f, s, n);
}
// Takes everything available up to 255 bytes. With 300 available it reads 255 and leaves 45 on the
// stream; with 0 it reads nothing and stores an empty string.
bool Qon_DecodeString(File* f, void* v, uint32_t available) {
    uint32_t n = available < QON_STRING_MAX ? available : QON_STRING_MAX;
    char text[QON_STRING_MAX + 1];
    if (n && !FILE_ReadAll(f, text, static_cast<int32_t>(n))) return false;
    text[n] = 0;
    // Copies at most 255 bytes plus the terminator, which just fits the 256-byte value area. Going
    // through the local keeps the old value intact if the read fails.
    memcpy(v, text, n + 1);
    return true;
}

uint32_t Qon_EncodeInt64(File* f, const void* v) {
    uint64_t x;
    memcpy(&x, v, 8);
    return FILE_WriteI64B(f, x) ? 8 : QON_ENCODE_ERROR;
}
bool Qon_DecodeInt64(File* f, void* v, uint32_t available) {
    uint64_t x;
    if (available < 8 || !FILE_ReadU64B(f, &x)) return false;
    memcpy(v, &x, 8);
    return true;
}

// The unsigned types travel as their signed siblings.
constexpr auto Qon_EncodeUint8 = Qon_EncodeInt8;
constexpr auto Qon_DecodeUint8 = Qon_DecodeInt8;
constexpr auto Qon_EncodeUint16 = Qon_EncodeInt16;
constexpr auto Qon_DecodeUint16 = Qon_DecodeInt16;
constexpr auto Qon_EncodeUint32 = Qon_EncodeInt32;
constexpr auto Qon_DecodeUint32 = Qon_DecodeInt32;
constexpr auto Qon_EncodeUint64 = Qon_EncodeInt64;
constexpr auto Qon_DecodeUint64 = Qon_DecodeInt64;

}  // namespace

// Each entry ties a type constant to its encoder and decoder. The entries have static storage, so
// pointers from Qon_GetPropertyTypeInfo stay valid and must not be freed. A new type needs an
// entry here, an extern declaration in the header and a case in that lookup.
const QonPropertyTypeInfo QonPropertyTypeInfoInt8 = {ZetPropType_Int8, Qon_EncodeInt8, Qon_DecodeInt8};
const QonPropertyTypeInfo QonPropertyTypeInfoInt16 = {ZetPropType_Int16, Qon_EncodeInt16, Qon_DecodeInt16};
const QonPropertyTypeInfo QonPropertyTypeInfoInt32 = {ZetPropType_Int32, Qon_EncodeInt32, Qon_DecodeInt32};
const QonPropertyTypeInfo QonPropertyTypeInfoBoolean = {ZetPropType_Boolean, Qon_EncodeBoolean, Qon_DecodeBoolean};
const QonPropertyTypeInfo QonPropertyTypeInfoVersion = {ZetPropType_Version, Qon_EncodeVersion, Qon_DecodeVersion};
const QonPropertyTypeInfo QonPropertyTypeInfoBinary = {ZetPropType_Binary, Qon_EncodeBinary, Qon_DecodeBinary};
const QonPropertyTypeInfo QonPropertyTypeInfoEDID = {ZetPropType_EDID, Qon_EncodeEDID, Qon_DecodeEDID};
const QonPropertyTypeInfo QonPropertyTypeInfoAdjustRange = {ZetPropType_AdjustRange, Qon_EncodeAdjustRange,
                                                              Qon_DecodeAdjustRange};
const QonPropertyTypeInfo QonPropertyTypeInfoVGAMode = {ZetPropType_VGAMode, Qon_EncodeVGAMode, Qon_DecodeVGAMode};
const QonPropertyTypeInfo QonPropertyTypeInfoString = {ZetPropType_String, Qon_EncodeString, Qon_DecodeString};
const QonPropertyTypeInfo QonPropertyTypeInfoUint8 = {ZetPropType_Uint8, Qon_EncodeUint8, Qon_DecodeUint8};
const QonPropertyTypeInfo QonPropertyTypeInfoUint16 = {ZetPropType_Uint16, Qon_EncodeUint16, Qon_DecodeUint16};
const QonPropertyTypeInfo QonPropertyTypeInfoUint32 = {ZetPropType_Uint32, Qon_EncodeUint32, Qon_DecodeUint32};
const QonPropertyTypeInfo QonPropertyTypeInfoUserData = {ZetPropType_UserData, Qon_EncodeUserData, Qon_DecodeUserData};
const QonPropertyTypeInfo QonPropertyTypeInfoInt64 = {ZetPropType_Int64, Qon_EncodeInt64, Qon_DecodeInt64};
const QonPropertyTypeInfo QonPropertyTypeInfoUint64 = {ZetPropType_Uint64, Qon_EncodeUint64, Qon_DecodeUint64};
const QonPropertyTypeInfo QonPropertyTypeInfoVESAMode = {ZetPropType_VESAMode, Qon_EncodeVESAMode, Qon_DecodeVESAMode};

// Goes from property id to value type through zetPropertyTypes, then from type to codec. Null
// covers an id out of range as well as a type without a codec, so callers must test the result
// before using it.
const QonPropertyTypeInfo* Qon_GetPropertyTypeInfo(int32_t id) {
    // Id 28 is carried by no grabber over this protocol.
    if (id < 0 || id > 42 || id == 28) return nullptr;
    // The range test above has to come first, since the id is used directly as an index; the table
    // needs entries for 0 to 42.
    switch (zetPropertyTypes[id]) {
    case ZetPropType_Int8: return &QonPropertyTypeInfoInt8;
    case ZetPropType_Int16: return &QonPropertyTypeInfoInt16;
    case ZetPropType_Int32: return &QonPropertyTypeInfoInt32;
    case ZetPropType_Boolean: return &QonPropertyTypeInfoBoolean;
    case ZetPropType_Version: return &QonPropertyTypeInfoVersion;
    case ZetPropType_Binary: return &QonPropertyTypeInfoBinary;
    case ZetPropType_EDID: return &QonPropertyTypeInfoEDID;
    case ZetPropType_AdjustRange: return &QonPropertyTypeInfoAdjustRange;
    case ZetPropType_VGAMode: return &QonPropertyTypeInfoVGAMode;
    case ZetPropType_String: return &QonPropertyTypeInfoString;
    case ZetPropType_Uint8: return &QonPropertyTypeInfoUint8;
    case ZetPropType_Uint16: return &QonPropertyTypeInfoUint16;
    case ZetPropType_Uint32: return &QonPropertyTypeInfoUint32;
    case ZetPropType_UserData: return &QonPropertyTypeInfoUserData;
    case ZetPropType_Int64: return &QonPropertyTypeInfoInt64;
    case ZetPropType_Uint64: return &QonPropertyTypeInfoUint64;
    case ZetPropType_VESAMode: return &QonPropertyTypeInfoVESAMode;
    default: return nullptr;
    }
}

// ---- Addresses, names, frame rates ------------------------------------------

bool Qon_ParseAddress(const char* text, uint32_t* address, uint16_t* port) {
    if (!text) return false;
    char storage[128];
    StrBuf sb;
    STRBUF_InitBuf(&sb, storage, sizeof(storage));
    // Works on a copy because the colon is overwritten with a NUL to split the text, and the
    // caller's string is const.
    bool ok = STRBUF_Copy(&sb, text);
    uint16_t p = 0;
    uint32_t a = 0;
    if (ok) {
        char* host = const_cast<char*>(STRBUF_GetString(&sb));
        // The split is at the first colon, so a numeric IPv6 address cannot be given here.
        char* colon = strchr(host, ':');
        if (colon) {
            *colon = 0;
            ok = PARSE_UShort(colon + 1, &p, 0) && p != 0;
        }
        // A bad port stops the parse before the host is resolved.
        ok = ok && INET_ResolveAddr(host, &a);
    }
    // Runs on success and failure alike, and only after the last use of host, which points into
    // this buffer.
    STRBUF_Destroy(&sb);
    if (!ok) return false;
    if (address) *address = a;
    if (port) *port = p;
    return true;
}

// For a nonzero type the result is the caller's own pointer, so it lives only as long as that
// string and is null if null was passed.
const char* Qon_GetDeviceName(uint32_t deviceType, const char* defaultName) {
    // The model names of types 1 to 33 are the maker's product list; this
    // library reports them under the caller's default name.
    return deviceType == 0 ? "Unspecified" : defaultName;
}

// Puts the whole frames in the upper 16 bits and the fraction, in 65536ths, in the lower 16. For
// 29.97 the whole part is 29 (0x1D) and 0.97 * 65536 = 63569.92 is cut to 63569 (0xF851), giving
// 0x001DF851.
uint32_t Qon_FpsToFixed(double fps) {
    // Written as a negated comparison so that NaN is caught along with zero and negative rates;
    // all of them give 0.
    if (!(fps > 0)) return 0;
    // Saturates rates that do not fit in 16 whole bits, infinity included. Converting such a value
    // to an integer further down would lose bits or be undefined.
    if (fps >= 65536.0) return 0xFFFFFFFFu;
    double whole = std::floor(fps);
    auto frac = static_cast<uint32_t>(std::trunc((fps - whole) * 65536.0)) & 0xFFFFu;
    return (static_cast<uint32_t>(whole) << 16) | frac;
}

// The division is in floating point, so the fraction survives: 0x001DF851 gives about 29.969986,
// slightly below 29.97 because the encoder truncates.
double Qon_FixedToFps(uint32_t value) { return value / 65536.0; }
