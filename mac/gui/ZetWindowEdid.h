// EDID files of the capture window: the two file types (raw bytes, and the
// text layout of an EDID editing tool read and written by the client
// library), loading a file by trying the types in order, the check of an
// EDID block before it goes to a device, the length an EDID is saved with,
// and the window's sub-controller of the EDID commands.
#pragma once

#include "mac/gui/ZetWindowRoles.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

class QComboBox;
class QLabel;
class QWidget;
class ZetPrefs;

// True when the file at path is exactly 128 or 256 bytes long.
bool EDID_ReadBinCheck(const char* path);
// Reads up to 256 bytes into buf; the number read.
int EDID_ReadBin(FILE* file, uint8_t* buf);
// Writes count bytes; true when all were written.
bool EDID_WriteBin(FILE* file, const uint8_t* buf, int count);

struct ZetEdidFormat {
    const char* extension;    // "bin"
    const char* description;  // shown in the save panel
    bool (*check)(const char* path);  // NULL: every file is tried
    int (*read)(FILE* file, uint8_t* buf);
    bool (*write)(FILE* file, const uint8_t* buf, int count);
};
inline constexpr int ZetEdidFormatCount = 2;
extern const ZetEdidFormat zetEdidFormats[ZetEdidFormatCount];

// The EDID of a file: the types in table order, skipping a type whose check
// fails, the first that reads a length other than 0 winning. buf (256
// bytes) is filled with 0xFF first. The length read (0: none).
int ZetEdid_LoadFile(const char* path, uint8_t* buf);

// Whether length bytes (128 or 256) form an EDID a device may take: the
// fixed 8-byte header and a zero checksum of the base block; a second block
// must have a zero checksum too unless it is all 0xFF (no extension).
bool ZetEdid_IsValid(const uint8_t* bytes, int length);

// Whether an EDID read from a device is blank: its base block all 0xFF, as
// a grabber's EDID memory that was never written reads. Such a read holds
// no EDID and is not saved.
bool ZetEdid_IsBlank(const uint8_t* bytes);

// The length to save a 256-byte EDID read from a device with: 256 when any
// of bytes 128 to 255 differs from 0xFF, else 128.
int ZetEdid_SaveLength(const uint8_t* bytes);

// The EDID commands of a capture window: the device's EDID saved to a raw
// or text file through a save panel with a type accessory, and a file of
// either type checked and written to the device, the write running on a
// thread of its own while the wait sheet shows. The commands and the type
// pop-up are actions of this sub-controller. Main thread only.
class ZetWindowEdidController : public ZetWindowCommandTarget {
    Q_OBJECT
public:
    // The save panel's accessory view, its type pop-up and the type's
    // description.
    struct Outlets {
        QWidget* edidFormatView = nullptr;
        QComboBox* edidFormatPopUp = nullptr;
        QLabel* edidFormatComment = nullptr;
    };
    // The panels hang from `imageView`'s window.
    ZetWindowEdidController(ZetWindowState& owner, ZetWindowMessages& messages, ZetWindowScreen& screen,
                            std::shared_ptr<ZetPrefs> prefs, QWidget* imageView, const Outlets& outlets);
    ~ZetWindowEdidController() override;  // waits for a running upload

    // ---- Commands ----
    Q_INVOKABLE void readEDID(QObject* sender = nullptr);
    Q_INVOKABLE void uploadEDID(QObject* sender = nullptr);
    Q_INVOKABLE void edidFormatChanged(QObject* sender = nullptr);
    bool validateAction(const QString& action) const override;

    void saveEdidPanelDone(QWidget* panel, bool didSave, uint8_t* buffer);
    void edidFileSelectionDone(QWidget* panel, int returnCode);
    // Ends the open save or open panel (return code 0).
    void endPanels();

    QWidget* saveEdidPanel() const { return iSaveEdidPanel; }
    QWidget* openEdidPanel() const { return iOpenEdidPanel; }
    QComboBox* edidFormatPopUp() const { return iEdidFormatPopUp; }
    QLabel* edidFormatComment() const { return iEdidFormatComment; }
    bool edidUploadRunning() const { return iEdidUploading; }

private:
    void EdidUploadDone(bool ok);

    ZetWindowState& iOwner;
    ZetWindowMessages& iMessages;
    ZetWindowScreen& iScreen;
    std::shared_ptr<ZetPrefs> iPrefs;
    QWidget* iImageView;
    QWidget* iEdidFormatView;
    QComboBox* iEdidFormatPopUp;
    QLabel* iEdidFormatComment;
    QWidget* iSaveEdidPanel = nullptr;  // the open panels
    QWidget* iOpenEdidPanel = nullptr;
    bool iEdidUploading = false;
    std::jthread iEdidUploadThread;  // the upload's property write
};
