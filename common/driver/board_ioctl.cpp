// Board control commands and board properties: status, serial, the grabber
// lists of the board node, EEPROM access through the user window and raw
// (read, write, insert, delete within the EEPROM), the firmware upgrade
// commands, and the board's property table with the product type numbers.
#include <cstring>

#include "common/driver/board_ioctl.h"
#include "common/driver/grab_io.h"
#include "common/driver/ioctl_table.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "common/shared/zetcom_dbgprint.h"

namespace {

// The grabbers a board has: its arrays are filled from the front, and an
// entry whose parts could not be made (an input the board lacks, audio of a
// board that needs a firmware upgrade) leaves its slot empty at the end.
int32_t PresentGrabbers(grabber* const* array, int32_t capacity)
{
    // Counting stops at the first empty slot, so {g0, g1, null, null} gives 2 and a grabber behind
    // a gap would not be counted. GrabberName uses the same count as its limit, which keeps the
    // count and name commands in step.
    int32_t n = 0;
    while (array && n < capacity && array[n]) n++;
    return n;
}

constexpr uint32_t kUserDataOffset = 36;  // user-window bytes 36 to 43
constexpr uint32_t kUserDataLength = 8;
constexpr int kUserWindow = 0;
constexpr int kRaw = 1;

// Board properties without a name of their own.
constexpr int32_t kAnswersThreeKey = 36;         // value word 0 is always 3
constexpr int32_t kEepromSizeKey = 10010;        // value word 0: the EEPROM's size
constexpr int32_t kSetValueKey = 10000;          // the grab I/O's value setter, index -1
constexpr int32_t kSetIndexedValueKey = 10005;   // the same with the index in the value

// The operations of the raw EEPROM access command.
enum EepromOperation : uint32_t { kEepromRead, kEepromWrite, kEepromInsert, kEepromDelete };

struct ProductType {
    uint32_t product_id;
    int32_t type;
};

// Maps product ids to the type numbers clients see. Some ids share a type, such as 0x3500 and
// 0x3501 with 25, so a type cannot be turned back into one id. An id not listed here makes the
// product type property fail with -ZET_EFAULT.
constexpr ProductType kProductTypes[] = {
    {0x1110, 1},  {0x1120, 2},  {0x2222, 3},  {0x3333, 4},  {0x3340, 5},  {0x3411, 6},  {0x3422, 7},
    {0x3337, 8},  {0x3344, 9},  {0x3380, 10}, {0x3332, 11}, {0x3382, 12}, {0x3392, 13}, {0x33A2, 14},
    {0x4000, 15}, {0x4004, 16}, {0x4080, 17}, {0x5000, 18}, {0x3A00, 19}, {0x5100, 20}, {0x3B00, 21},
    {0x3383, 22}, {0x3C00, 23}, {0x3B10, 24}, {0x3500, 25}, {0x3501, 25}, {0x3D00, 26}, {0x3510, 27},
    {0x3511, 27}, {0x3520, 28}, {0x3521, 28}, {0x3E00, 29}, {0x3530, 30}, {0x3531, 30}, {0x3541, 31},
};

// The index counts 4-byte words, so index 2 writes bytes 8 to 11 and leaves the rest of the value
// alone. memcpy keeps this independent of the field's alignment.
void PutWord(zet_ioctl_property* record, int index, uint32_t value)
{
    memcpy(record->value + 4 * index, &value, 4);
}

uint32_t GetWord(const zet_ioctl_property* record, int index)
{
    uint32_t value;
    memcpy(&value, record->value + 4 * index, 4);
    return value;
}

// Clears the whole value and copies at most one byte less than its size, so the text always ends
// in a zero byte. max also bounds how far the source is read, for fields that may be filled to
// their last byte.
void PutText(zet_ioctl_property* record, const char* text, size_t max)
{
    memset(record->value, 0, sizeof record->value);
    if (max > sizeof record->value - 1) max = sizeof record->value - 1;
    strncpy(reinterpret_cast<char*>(record->value), text, max);
}

// ---------------------------------------------------------------------------
// Gate actions

struct EepromCall {
    int16_t offset;
    int mode;
    void* buffer;
    uint32_t length;
    int read;
};

int EepromIo(zet_board* board, void* call)
{
    auto* c = static_cast<EepromCall*>(call);
    return grab_io_eeprom_access(board->io, c->offset, c->mode, c->buffer, c->length, c->read);
}

// Runs one transfer on the gate. The property handlers call it while already on the gate, so the
// gate has to allow a nested entry.
int EepromGated(zet_board* board, int16_t offset, int mode, void* buffer, uint32_t length, int read)
{
    EepromCall call{offset, mode, buffer, length, read};
    return board_perform_io(EepromIo, board, &call);
}

int UniqueIdIo(zet_board* board, void* out) { return board_read_unique_id(board, static_cast<uint8_t*>(out), 0); }

// The user pointer of a command 12/13 record in either layout.
uint64_t EepromPointer(const void* record, uint32_t size)
{
    // The record's size tells the layouts apart: one at least as large as the 64-bit structure
    // holds a 64-bit pointer, a smaller one a 32-bit pointer.
    if (size >= sizeof(ioctl_eeprom_64)) return static_cast<const ioctl_eeprom_64*>(record)->buffer;
    return static_cast<const ioctl_eeprom_32*>(record)->buffer;
}

// Moves data between the client's buffer and the EEPROM through a kernel buffer. Only the EEPROM
// transfer is on the gate; the copies to and from user memory, which can fault and wait, stay
// outside it.
int UserWindowTransfer(zet_board* board, void* record, uint32_t size, int read)
{
    // Offset and length are read through the 32-bit layout for both record sizes, so these fields
    // have to stay at the same place in the two structures.
    const auto* head = static_cast<const ioctl_eeprom_32*>(record);
    const uint64_t user = EepromPointer(record, size);
    const uint32_t length = head->length;
    // The client's buffer is checked before anything is allocated for it.
    int r = os_check_user_buffer(user, length);
    if (r < 0) return r;
    auto* buffer = static_cast<uint8_t*>(zetcom_malloc(length));
    if (!buffer) return -ZET_ENOMEM;
    if (read) {
        // Bytes that the transfer does not fill reach the client as 0xFF instead of old heap
        // contents.
        memset(buffer, 0xFF, length);
        r = EepromGated(board, int16_t(head->offset), kUserWindow, buffer, length, 1);
        if (r >= 0) r = os_copyout(buffer, user, length);
    } else {
        r = os_copyin(user, buffer, length);
        // The EEPROM is written only once the whole client buffer has been copied in, so a bad
        // pointer changes nothing.
        if (r >= 0) r = EepromGated(board, int16_t(head->offset), kUserWindow, buffer, length, 0);
    }
    zetcom_free(buffer);
    // A positive transfer result is flattened to 0, so callers see only 0 or an error.
    return r < 0 ? r : 0;
}

} // namespace

int board_product_type(uint32_t product_id)
{
    for (const ProductType& p : kProductTypes)
        if (p.product_id == product_id) return p.type;
    return -1;
}

int board_ioctl_eepromread_io(zet_board* board, void* record, uint32_t size)
{
    return UserWindowTransfer(board, record, size, 1);
}

int board_ioctl_eepromwrite_io(zet_board* board, void* record, uint32_t size)
{
    return UserWindowTransfer(board, record, size, 0);
}

int board_ioctl_get_property_io(zet_board* board, void* record)
{
    return board->get_property(board, static_cast<zet_ioctl_property*>(record));
}

int board_ioctl_set_property_io(zet_board* board, void* record)
{
    return board->set_property(board, static_cast<zet_ioctl_property*>(record));
}

// Reads, writes, inserts or deletes raw bytes. The accesses go straight to the grab I/O, without
// EepromGated, because the command's table row asks for the gate: the several transfers of an
// insert or delete then run within one gate call. The record gets the offset and length really
// used, on success only.
int board_ioctl_eeprom_access_io(zet_board* board, ioctl_eeprom_access* record)
{
    const uint32_t S = board->eeprom_size;
    const uint32_t op = record->operation;
    if (op > kEepromDelete) {
        zetcom_log(3, "Invalid EEPROM op %d\n", int(op));
        return -ZET_EINVAL;
    }
    // Only root changes the EEPROM's raw bytes.
    if (op != kEepromRead && !os_caller_privileged()) return -ZET_EPERM;
    if (!board->io || !board->io->type || !board->io->type->eeprom_access) return -ZET_EINVAL;
    // Clamped in the EEPROM: the offset to its size, the length to what is
    // left after the offset and to the data field.
    const uint32_t offset = record->offset < S ? record->offset : S;
    uint32_t length = record->length;
    if (length > S - offset) length = S - offset;
    if (length > sizeof record->data) length = sizeof record->data;
    int r = 0;
    if (length > 0) {
        grab_io* io = board->io;
        // For S = 256, offset 10 and length 4 this is 242. It is 0 when the range reaches the end,
        // and then nothing has to move and no scratch buffer is needed.
        const uint32_t rest = S - offset - length;  // the bytes behind the range
        uint8_t* scratch = nullptr;
        if ((op == kEepromInsert || op == kEepromDelete) && rest > 0) {
            scratch = static_cast<uint8_t*>(zetcom_malloc(rest));
            if (!scratch) return -ZET_ENOMEM;
        }
        switch (op) {
        case kEepromRead:
            r = grab_io_eeprom_access(io, int16_t(offset), kRaw, record->data, length, 1);
            break;
        case kEepromWrite:
            r = grab_io_eeprom_access(io, int16_t(offset), kRaw, record->data, length, 0);
            break;
        case kEepromInsert:  // the bytes from the offset move up, the last ones fall off
            // The bytes to be moved are saved before the new data overwrites their start. With S =
            // 256, offset 10 and length 4, bytes 10 to 251 are saved, the data goes to 10 to 13,
            // and the saved bytes return at 14 to 255; the old 252 to 255 are lost. A failure
            // between the writes leaves the EEPROM partly changed.
            if (rest) r = grab_io_eeprom_access(io, int16_t(offset), kRaw, scratch, rest, 1);
            if (r >= 0) r = grab_io_eeprom_access(io, int16_t(offset), kRaw, record->data, length, 0);
            if (r >= 0 && rest) r = grab_io_eeprom_access(io, int16_t(offset + length), kRaw, scratch, rest, 0);
            break;
        case kEepromDelete: {  // the bytes after the range move down, 0xFF fills the end
            // With S = 256, offset 10 and length 4, bytes 14 to 255 are saved and written back at
            // 10 to 251, then 252 to 255 become 0xFF. The record's data field plays no part in a
            // delete.
            if (rest) r = grab_io_eeprom_access(io, int16_t(offset + length), kRaw, scratch, rest, 1);
            if (r >= 0 && rest) r = grab_io_eeprom_access(io, int16_t(offset), kRaw, scratch, rest, 0);
            // Sized like the data field, which is enough because length was limited to that size
            // above.
            uint8_t fill[sizeof record->data];
            memset(fill, 0xFF, length);
            if (r >= 0) r = grab_io_eeprom_access(io, int16_t(S - length), kRaw, fill, length, 0);
            break;
        }
        }
        zetcom_free(scratch);
    }
    if (r < 0) return r;
    record->offset = offset;
    record->length = length;
    return 0;
}

// ---------------------------------------------------------------------------
// Board commands

namespace {

int BoardStatusCommand(zet_board* board, void* record, uint32_t)
{
    *static_cast<uint32_t*>(record) = board_status(board);
    return 0;
}

int SerialCommand(zet_board* board, void* record, uint32_t)
{
    memcpy(record, board->serial, 32);
    return 0;
}

int EepromAccessCommand(zet_board* board, void* record, uint32_t)
{
    return board_ioctl_eeprom_access_io(board, static_cast<ioctl_eeprom_access*>(record));
}

int GetPropertyCommand(zet_board* board, void* record, uint32_t)
{
    // The handler is a pointer in the board that board_init sets to the common one, so a board
    // type can put its own in place; null means the board has no properties to read.
    if (!board->get_property) return -ZET_EINVAL;
    return board_perform_io(board_ioctl_get_property_io, board, record);
}

int SetPropertyCommand(zet_board* board, void* record, uint32_t)
{
    if (!board->set_property) return -ZET_EINVAL;
    return board_perform_io(board_ioctl_set_property_io, board, record);
}

int AudioCountCommand(zet_board* board, void* record, uint32_t)
{
    *static_cast<int32_t*>(record) = PresentGrabbers(board->audio, board->audio_count);
    return 0;
}

int VideoCountCommand(zet_board* board, void* record, uint32_t)
{
    *static_cast<int32_t*>(record) = PresentGrabbers(board->video, board->video_count);
    return 0;
}

// Turns an index into a node name. Valid indexes run from 0 up to one below the number the
// matching count command reports; the others get -ZET_EINVAL.
int GrabberName(grabber** array, int32_t capacity, void* record)
{
    auto* name = static_cast<ioctl_devname*>(record);
    // The index has to be read before the copy at the end, since the name is written over the
    // whole record, index included.
    const int32_t index = name->index;
    const int32_t count = PresentGrabbers(array, capacity);
    if (index < 0 || index >= count || !array || !array[index]) return -ZET_EINVAL;
    // Built in a zeroed local buffer, so the name always ends in a zero byte, is cut if too long,
    // and leaves no stale bytes behind it in the record.
    char out[sizeof(ioctl_devname)] = {};
    memcpy(out, array[index]->node_name, strnlen(array[index]->node_name, sizeof out - 1));
    memcpy(record, out, sizeof out);
    return 0;
}

int AudioNameCommand(zet_board* board, void* record, uint32_t)
{
    return GrabberName(board->audio, board->audio_count, record);
}

int VideoNameCommand(zet_board* board, void* record, uint32_t)
{
    return GrabberName(board->video, board->video_count, record);
}

// A result of 0 or more from the board's upgrade_start is handed to the client as the record's
// word, while the command itself answers 0. On an error the record stays untouched.
int UpgradeStartCommand(zet_board* board, void* record, uint32_t)
{
    if (!board->upgrade_start) return -ZET_EINVAL;
    const int r = board->upgrade_start(board);
    if (r < 0) {
        zetcom_log(3, "%s [%s] error %d\n", "HALCYX_IOC_UPGRADE_START", board->serial, r);
        return r;
    }
    *static_cast<uint32_t*>(record) = uint32_t(r);
    return 0;
}

int UpgradeProgressCommand(zet_board* board, void* record, uint32_t)
{
    if (!board->upgrade_progress) return -ZET_EINVAL;
    const int r = board->upgrade_progress(board, static_cast<ioctl_upgrade_progress*>(record));
    if (r < 0) {
        zetcom_log(3, "%s [%s] error %d\n", "HALCYX_IOC_UPGRADE_PROGRESS", board->serial, r);
        return r;
    }
    return 0;
}

// The board status, serial and EEPROM commands on every node of the board;
// the property, grabber list and upgrade commands on its own node only.
// clang-format off
constexpr zet_ioctl_row<zet_board> kBoardCommands[] = {
    {HALCYX_IOC_BOARD_STATUS,         4,                            BoardStatusCommand,         0},
    {HALCYX_IOC_GETSN,                32,                           SerialCommand,              0},
    {HALCYX_IOC_EEPROMREAD,           sizeof(ioctl_eeprom_32),      board_ioctl_eepromread_io,  0},
    {HALCYX_IOC_EEPROMWRITE,          sizeof(ioctl_eeprom_32),      board_ioctl_eepromwrite_io, 0},
    {HALCYX_IOC_EEPROM_ACCESS,        sizeof(ioctl_eeprom_access),  EepromAccessCommand,        ZET_IOCTL_GATE},
    {HALCYX_IOC_GET_PROPERTY,         sizeof(zet_ioctl_property),   GetPropertyCommand,         ZET_IOCTL_BOARD_NODE},
    {HALCYX_IOC_SET_PROPERTY,         sizeof(zet_ioctl_property),   SetPropertyCommand,         ZET_IOCTL_BOARD_NODE},
    {HALCYX_IOC_AUDIO_GRABBER_COUNT,  4,                            AudioCountCommand,          ZET_IOCTL_BOARD_NODE},
    {HALCYX_IOC_VIDEO_GRABBER_COUNT,  4,                            VideoCountCommand,          ZET_IOCTL_BOARD_NODE},
    {HALCYX_IOC_AUDIO_GRABBER_NAME,   sizeof(ioctl_devname),        AudioNameCommand,           ZET_IOCTL_BOARD_NODE},
    {HALCYX_IOC_VIDEO_GRABBER_NAME,   sizeof(ioctl_devname),        VideoNameCommand,           ZET_IOCTL_BOARD_NODE},
    {HALCYX_IOC_UPGRADE_START,        4,                            UpgradeStartCommand,        ZET_IOCTL_BOARD_NODE},
    {HALCYX_IOC_UPGRADE_PROGRESS,     sizeof(ioctl_upgrade_progress), UpgradeProgressCommand,   ZET_IOCTL_BOARD_NODE},
};
// clang-format on
static_assert(zet_ioctl_numbers_unique(kBoardCommands));

} // namespace

// Finds the command's row and lets zet_ioctl_call run it. from_board_node is passed on for the
// rows marked ZET_IOCTL_BOARD_NODE. The null stands where the audio node passes its lock: no row
// in this table is marked ZET_IOCTL_LOCKED, and one added with that mark would need a lock here.
int board_common_ioctl(zet_board* board, int from_board_node, uint32_t command, void* record, uint32_t size)
{
    if (!board) return -ZET_EFAULT;
    const zet_ioctl_row<zet_board>* row = zet_ioctl_find(kBoardCommands, command);
    if (!row) return -ZET_ENOCMD;
    return zet_ioctl_call(*row, {board, from_board_node != 0, nullptr, board_perform_io}, record, size);
}

// ---------------------------------------------------------------------------
// Board properties (run on the gate)

int board_common_get_property(zet_board* board, zet_ioctl_property* record)
{
    switch (record->id) {
    case ZetKey_ProductId: {
        // The id is stored as 16 bits, so only the first two bytes of the value are written; the
        // others stay as the client sent them.
        const uint16_t id = uint16_t(board->product_id);
        memcpy(record->value, &id, 2);
        return 0;
    }
    case ZetKey_ProductType: {
        const int type = board_product_type(board->product_id);
        if (type < 0) return -ZET_EFAULT;
        PutWord(record, 0, uint32_t(type));
        return 0;
    }
    case ZetKey_Version:
        // The version is four separate words, 3, 30, 3 and 8, not one packed number or a text.
        PutWord(record, 0, 3);
        PutWord(record, 1, 30);
        PutWord(record, 2, 3);
        PutWord(record, 3, 8);
        return 0;
    case ZetKey_ProductName:
        PutText(record, board_get_product_name(board->product_id), 255);
        return 0;
    case ZetKey_UserData: {
        const int r = EepromGated(board, int16_t(kUserDataOffset), kUserWindow, record->value, kUserDataLength, 1);
        return r < 0 ? r : 0;
    }
    case ZetKey_BoardSerial:
        PutText(record, board->serial, sizeof board->serial);
        return 0;
    case ZetKey_BusType:
        // A board without a grab I/O, or whose I/O has no type, answers 0 and not an error.
        PutWord(record, 0, board->io && board->io->type ? board->io->type->version : 0);
        return 0;
    case ZetKey_LogLevel:
        PutWord(record, 0, uint32_t(zetcom_log_level.load()));
        return 0;
    case kAnswersThreeKey:
        PutWord(record, 0, 3);
        return 0;
    case ZetKey_BuildDate:
        PutText(record, "Nov 16 2015", 255);
        return 0;
    case ZetKey_BuildTime:
        PutText(record, "00:19:29", 255);
        return 0;
    case ZetKey_BoardName:
        PutText(record, board->node_name, sizeof board->node_name);
        return 0;
    case ZetKey_UniqueId: {
        // The capability bit is set in board_init from its list of product ids; boards outside the
        // list are refused before the FPGA is touched.
        if (!(board->capabilities & ZET_BOARD_CAP_0100)) return -ZET_EINVAL;
        // Read into a local array first, so a read that fails halfway leaves no partial id in the
        // record.
        uint8_t id[8];
        const int r = board_perform_io(UniqueIdIo, board, id);
        if (r < 0) {
            zetcom_log(3, "  ZetKey_UniqueId ERROR %d\n", r);
            return r;
        }
        memcpy(record->value, id, 8);
        return 0;
    }
    case kEepromSizeKey:
        PutWord(record, 0, board->eeprom_size);
        return 0;
    default:
        return -ZET_EINVAL;
    }
}

int board_common_set_property(zet_board* board, zet_ioctl_property* record)
{
    // The user data (a lasting EEPROM write, as the raw ones) and the
    // driver's one log level, shared by every client: root only.
    if (zet_property_set_needs_root(record->id) && !os_caller_privileged()) return -ZET_EPERM;
    switch (record->id) {
    case ZetKey_UserData:
        // Always writes the full 8 bytes taken from the value, so a client that wants to change
        // one byte has to read the user data first and send all of it back.
        return EepromGated(board, int16_t(kUserDataOffset), kUserWindow, record->value, kUserDataLength, 0);
    case ZetKey_LogLevel:
        zetcom_log_level.store(int32_t(GetWord(record, 0)));
        return 0;
    case kSetValueKey:
        return grab_io_set_value(board->io, -1, GetWord(record, 0), record->value);
    case kSetIndexedValueKey: {
        // The value comes first and the index second, 16 bits each: the pair 5, 2 sets value 5 at
        // index 2. The plain key above takes a whole 32-bit value instead and passes index -1.
        uint16_t first, second;
        memcpy(&first, record->value, 2);
        memcpy(&second, record->value + 2, 2);
        return grab_io_set_value(board->io, int32_t(second), first, record->value);
    }
    default:
        return -ZET_EINVAL;
    }
}
