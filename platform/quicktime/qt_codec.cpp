// Codec information and image description properties of the QuickTime
// layer: the codecs a host announced, looked up by type, and the
// (class, id) properties kept beside an image description handle.
#include "platform/quicktime/qt_internal.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace {
// Guards the codec table; the property functions below do not take it.
std::mutex gCodecLock;
std::map<CodecType, CodecInfo>& Codecs()
{
    static std::map<CodecType, CodecInfo> codecs;
    return codecs;
}
// Largest property value in bytes: 256 is accepted, 257 is refused.
constexpr uint32_t kMaxPropertySize = 256;
}  // namespace

OSErr QTCodec_Register(CodecType type, const CodecInfo* info)
{
    if (!info || type == 0) return paramErr;
    std::lock_guard<std::mutex> l(gCodecLock);
    try {
        // Stores a copy of the structure and replaces an earlier entry of the same type. Adding a
        // new entry allocates, and that failure becomes an error code instead of an exception.
        Codecs()[type] = *info;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

void QTCodec_Unregister(CodecType type)
{
    std::lock_guard<std::mutex> l(gCodecLock);
    // Erasing a type that was never registered does nothing.
    Codecs().erase(type);
}

OSErr GetCodecInfo(CodecInfo* info, CodecType type, CodecComponent codec)
{
    if (!info) return paramErr;
    std::lock_guard<std::mutex> l(gCodecLock);
    auto it = Codecs().find(type);
    // The component argument selects nothing further: it has to be anyCodec or the type's own
    // code.
    if (it == Codecs().end() || (codec != anyCodec && codec != type)) return noCodecErr;
    *info = it->second;
    return noErr;
}

OSStatus ICMImageDescriptionSetProperty(ImageDescriptionHandle desc, OSType propClass, OSType propID,
                                        uint32_t size, const void* value)
{
    // A null value is accepted only with size 0, which stores an empty property.
    if (!desc || (!value && size) || size > kMaxPropertySize) return paramErr;
    QTHandleRecord* record = QTHandle_Record(reinterpret_cast<Handle>(desc));
    // The map is made at the first set, so a null map means that no property was ever stored.
    if (!record->properties) {
        record->properties = new (std::nothrow) std::map<std::pair<OSType, OSType>, std::vector<uint8_t>>;
        if (!record->properties) return memFullErr;
    }
    const auto* bytes = static_cast<const uint8_t*>(value);
    try {
        (*record->properties)[{propClass, propID}].assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

OSStatus ICMImageDescriptionGetProperty(ImageDescriptionHandle desc, OSType propClass, OSType propID,
                                        uint32_t size, void* value, uint32_t* sizeUsed)
{
    if (!desc) return paramErr;
    QTHandleRecord* record = QTHandle_Record(reinterpret_cast<Handle>(desc));
    if (!record->properties) return paramErr;
    auto it = record->properties->find({propClass, propID});
    // A value is returned whole or not at all: a 16-byte property read with size 8 gives paramErr
    // and leaves *sizeUsed untouched. An empty property may be read with a null value.
    if (it == record->properties->end() || it->second.size() > size || (!value && !it->second.empty()))
        return paramErr;
    // Skipped for an empty vector, whose data() may be null, as may value.
    if (!it->second.empty()) std::memcpy(value, it->second.data(), it->second.size());
    if (sizeUsed) *sizeUsed = uint32_t(it->second.size());
    return noErr;
}
