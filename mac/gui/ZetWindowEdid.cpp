// EDID upload and download of the capture window: the file types, the
// checks, and the save and upload commands.
#include "mac/gui/ZetWindowEdid.h"

#include "grabber/zet_edid.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindow.h"
#include "tobra/s_file.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

// ---- Files ----------------------------------------------------------------------------------

bool EDID_ReadBinCheck(const char* path)
{
    // A null path counts as size -1 and fails like a file of any other length. The exact size
    // matters because EDID_ReadBin stops after 256 bytes and would not notice a longer file.
    const int64_t size = path ? FILE_Size(path) : -1;
    return size == 128 || size == 256;
}

int EDID_ReadBin(FILE* file, uint8_t* buf)
{
    // With an item size of 1 the result is a byte count, so a 128-byte file gives 128 and leaves
    // the upper half of buf as the caller filled it.
    return static_cast<int>(std::fread(buf, 1, 256, file));
}

bool EDID_WriteBin(FILE* file, const uint8_t* buf, int count)
{
    // A negative count is refused before the cast, which would turn -1 into a huge size_t. A count
    // of 0 succeeds and writes nothing.
    return count >= 0 && std::fwrite(buf, 1, static_cast<size_t>(count), file) == static_cast<size_t>(count);
}

namespace {

int ReadText(FILE* file, uint8_t* buf)
{
    return zet_edid_read_ext(file, buf);
}

bool WriteText(FILE* file, const uint8_t* buf, int count)
{
    return zet_edid_write_ext(file, buf, count) != 0;
}

constexpr uint8_t kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

bool ChecksumZero(const uint8_t* block)
{
    // The largest sum, 128 * 255 = 32640, fits easily, and just its low byte counts. If the first
    // 127 bytes add up to 0x1F3, the last must be 0x0D to reach 0x200.
    unsigned sum = 0;
    for (int i = 0; i < 128; i++) sum += block[i];
    return (sum & 0xFF) == 0;
}

const char* const kUploadWait =
    "Video cable should be unplugged while EDID is being uploaded to the device. This may take a few seconds. "
    "Please wait...";

// Both panels start in the folder that their completions store under "EdidDir". Without defaults,
// or with that entry missing or empty, they start in the home folder.
QString HomeOr(ZetDefaults* defaults)
{
    std::string dir;
    if (defaults && defaults->getString("EdidDir", &dir) && !dir.empty()) return QString::fromStdString(dir);
    return QDir::homePath();
}

}  // namespace

// The order matters twice: ZetEdid_LoadFile tries the rows from the top, and the save code uses
// the pop-up's current index as the row number, so the pop-up's items must follow the same order.
const ZetEdidFormat zetEdidFormats[ZetEdidFormatCount] = {
    {"bin", "Binary file 128 or 256 bytes long", &EDID_ReadBinCheck, &EDID_ReadBin, &EDID_WriteBin},
    {"edid", "Compatible with Phoenix EDID Designer", nullptr, &ReadText, &WriteText},
};

// buf must have room for 256 bytes whatever the file's size. A 128-byte file passes the first
// row's check, reads as 128 and ends the search; a 300-byte file fails that check and goes to the
// text reader.
int ZetEdid_LoadFile(const char* path, uint8_t* buf)
{
    std::memset(buf, 0xFF, 256);
    for (const ZetEdidFormat& f : zetEdidFormats) {
        if (f.check && !f.check(path)) continue;
        // The text reader's own opener refuses FIFOs, devices and huge files
        // without blocking; a raw file has passed its exact-size check.
        FILE* file = f.check ? std::fopen(path, "r") : zet_edid_fopen(path);
        if (!file) continue;
        const int length = f.read(file, buf);
        std::fclose(file);
        // A length of 0 means the file is not of this type, so the next row gets its turn. The
        // file is closed before this test, so neither outcome leaves it open.
        if (length != 0) return length;
    }
    return 0;
}

bool ZetEdid_IsValid(const uint8_t* bytes, int length)
{
    if (!bytes || (length != 128 && length != 256)) return false;
    // The header is compared first, since a checksum alone says little: a block of 128 zero bytes
    // also sums to 0.
    if (std::memcmp(bytes, kEdidHeader, sizeof kEdidHeader) != 0 || !ChecksumZero(bytes)) return false;
    if (length == 128) return true;
    // An all-0xFF second block needs its own test because it fails the checksum: 128 * 255 =
    // 0x7F80, whose low byte is 0x80. The loop stops at the first byte that differs, and then the
    // checksum decides.
    bool blank = true;
    for (int i = 128; i < 256 && blank; i++) blank = bytes[i] == 0xFF;
    return blank || ChecksumZero(bytes + 128);
}

bool ZetEdid_IsBlank(const uint8_t* bytes)
{
    // Looks at the base block alone; what bytes 128 to 255 hold does not matter here.
    for (int i = 0; i < 128; i++)
        if (bytes[i] != 0xFF) return false;
    return true;
}

int ZetEdid_SaveLength(const uint8_t* bytes)
{
    // One byte other than 0xFF in the second block is enough to keep all 256 bytes, even when that
    // block's checksum is wrong.
    for (int i = 128; i < 256; i++)
        if (bytes[i] != 0xFF) return 256;
    return 128;
}

// ---- The sub-controller ----------------------------------------------------------------------

ZetWindowEdidController::ZetWindowEdidController(ZetWindowState& owner, ZetWindowMessages& messages,
                                                 ZetWindowScreen& screen, std::shared_ptr<ZetPrefs> prefs,
                                                 QWidget* imageView, const Outlets& outlets)
    : iOwner(owner), iMessages(messages), iScreen(screen), iPrefs(std::move(prefs)), iImageView(imageView),
      iEdidFormatView(outlets.edidFormatView), iEdidFormatPopUp(outlets.edidFormatPopUp),
      iEdidFormatComment(outlets.edidFormatComment)
{
}

// The upload thread is the last member and so is destroyed first. The std::jthread destructor
// joins it, which is how destruction waits for a property write still under way.
ZetWindowEdidController::~ZetWindowEdidController() = default;

void ZetWindowEdidController::endPanels()
{
    // The braced list copies both pointers before the loop starts, so a completion that clears one
    // of the members does not disturb it. Both completions act on code 1 alone, so 0 counts as a
    // cancel.
    for (QWidget* panel : {iSaveEdidPanel, iOpenEdidPanel})
        if (panel) UI_EndSheet(panel, 0);
}

bool ZetWindowEdidController::validateAction(const QString& a) const
{
    if (a != QLatin1String("uploadEDID:") && a != QLatin1String("readEDID:")) return true;
    auto dev = iOwner.device();
    // One panel or upload at a time: an open panel or a running upload disables both commands, so
    // code that changes one of these states calls revalidateToolbar afterwards.
    return !iOwner.printing() && !iSaveEdidPanel && !iOpenEdidPanel && !iEdidUploading && iOwner.capture() && dev &&
           dev->supportsEDID();
}

// ---- Saving the device's EDID -------------------------------------------------------------------

void ZetWindowEdidController::readEDID(QObject*)
{
    auto dev = iOwner.device();
    if (!dev) {
        iMessages.errorMessage(QStringLiteral("Failed to communicate with the device."));
        return;
    }
    zet_ioctl_property edid{};
    edid.id = ZetKey_EDID256;
    if (!dev->getProperty(&edid)) {
        iMessages.errorMessage(QStringLiteral("Failed to read EDID from the device."));
        return;
    }
    // Checked before any panel opens, so the user is not asked for a file name when there is
    // nothing to save.
    if (ZetEdid_IsBlank(edid.value)) {
        iMessages.errorMessage(QStringLiteral("The grabber holds no EDID: its EDID memory is blank."));
        return;
    }
    // The panel's completion runs after this method has returned, when the local edid is gone, so
    // the bytes move to the heap. The completion owns them from then on.
    auto* buffer = new (std::nothrow) uint8_t[256];
    if (!buffer) return;
    std::memcpy(buffer, edid.value, 256);
    iOwner.hideOpenSheets();

    auto* panel = new QFileDialog(nullptr, QStringLiteral("Save EDID"), HomeOr(iPrefs->userDefaults()));
    // Qt's own dialog is needed here: the format accessory is added to the dialog's grid layout
    // below, which a native panel does not offer.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    // The product's name as the file's: a '/' in it ("VGA/DVI ...") would
    // name a folder instead.
    panel->selectFile(QString::fromStdString(dev->productNameString()).replace(QLatin1Char('/'), QLatin1Char('-')));
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        grid->addWidget(iEdidFormatView, grid->rowCount(), 0, 1, grid->columnCount());
        iEdidFormatView->show();
    }
    // Must be set before edidFormatChanged, which puts the suffix and name filter on the panel
    // this member points to.
    iSaveEdidPanel = panel;
    edidFormatChanged();
    iScreen.windowWillBeginSheet();
    // The weak reference tells the completion whether the controller still exists. If it does not,
    // the lambda frees the buffer itself and touches no member.
    std::weak_ptr<void> life = iOwner.life();
    UI_BeginSheet(panel, iImageView->window(), [this, life, buffer](QWidget* sheet, int code) {
        auto keep = life.lock();
        if (!keep) {
            delete[] buffer;
            return;
        }
        saveEdidPanelDone(sheet, code == 1, buffer);
    });
    iOwner.revalidateToolbar();
}

void ZetWindowEdidController::edidFormatChanged(QObject*)
{
    // The index is -1 while the pop-up has no selection; the comment and the panel then stay as
    // they are.
    const int index = iEdidFormatPopUp->currentIndex();
    if (index < 0 || index >= ZetEdidFormatCount) return;
    const ZetEdidFormat& f = zetEdidFormats[index];
    iEdidFormatComment->setText(QString::fromUtf8(f.description));
    if (auto* panel = qobject_cast<QFileDialog*>(iSaveEdidPanel)) {
        // A name typed without an extension gets this one, so "monitor" becomes "monitor.bin" for
        // the first format.
        panel->setDefaultSuffix(QString::fromUtf8(f.extension));
        panel->setNameFilter(QStringLiteral("%1 (*.%2)").arg(QString::fromUtf8(f.description),
                                                             QString::fromUtf8(f.extension)));
    }
}

void ZetWindowEdidController::saveEdidPanelDone(QWidget* sheet, bool didSave, uint8_t* buffer)
{
    // Takes ownership before anything else, so the buffer is freed on cancel and on each error
    // path too.
    std::unique_ptr<uint8_t[]> owned(buffer);
    auto* panel = qobject_cast<QFileDialog*>(sheet);
    if (panel) {
        // The folder is remembered on a cancel as well.
        iPrefs->setString("EdidDir", panel->directory().absolutePath().toStdString());
        panel->hide();
    }
    if (didSave && buffer && panel) {
        const QStringList files = panel->selectedFiles();
        const QString name = files.isEmpty() ? QString() : files.first();
        const int index = iEdidFormatPopUp->currentIndex();
        if (name.isEmpty() || index < 0 || index >= ZetEdidFormatCount) {
            iMessages.errorMessage(QStringLiteral("Can't open file"));
        } else if (FILE* file = std::fopen(QFile::encodeName(name).constData(), "w"); !file) {
            iMessages.errorMessage(QStringLiteral("Can't open file %1").arg(name));
        } else {
            const int length = ZetEdid_SaveLength(buffer);
            const bool ok = zetEdidFormats[index].write(file, buffer, length);
            // fclose comes first in the condition so that the file is closed even after a failed
            // write. Its own result counts too, since buffered bytes may fail to reach the disk
            // until then.
            if (std::fclose(file) != 0 || !ok) {
                // No partial file is left behind (only a plain file is
                // removed: a device or pipe chosen as the file stays).
                const QByteArray native = QFile::encodeName(name);
                struct stat st {};
                // lstat does not follow a symbolic link, so a link chosen as the file is not
                // removed either.
                if (lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(native.constData());
                iMessages.errorMessage(QStringLiteral("Failed to write file %1").arg(name));
            }
        }
    }
    // The accessory goes back to the interface's objects before the panel goes.
    iEdidFormatView->hide();
    // A child left in the dialog would be destroyed with it, while the next readEDID needs this
    // same view again.
    iEdidFormatView->setParent(nullptr);
    if (iSaveEdidPanel == sheet) iSaveEdidPanel = nullptr;
    if (sheet) sheet->deleteLater();
    iScreen.windowDidEndSheet();
    iOwner.revalidateToolbar();
}

// ---- Uploading a file -----------------------------------------------------------------------------

void ZetWindowEdidController::uploadEDID(QObject*)
{
    iOwner.hideOpenSheets();
    auto* panel = new QFileDialog(nullptr, QStringLiteral("Upload EDID"), HomeOr(iPrefs->userDefaults()));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::ExistingFile);
    iOpenEdidPanel = panel;
    iScreen.windowWillBeginSheet();
    std::weak_ptr<void> life = iOwner.life();
    UI_BeginSheet(panel, iImageView->window(), [this, life](QWidget* sheet, int code) {
        if (auto keep = life.lock()) edidFileSelectionDone(sheet, code);
    });
    iOwner.revalidateToolbar();
}

void ZetWindowEdidController::edidFileSelectionDone(QWidget* sheet, int returnCode)
{
    auto* panel = qobject_cast<QFileDialog*>(sheet);
    QString path;
    if (panel) {
        iPrefs->setString("EdidDir", panel->directory().absolutePath().toStdString());
        panel->hide();
        const QStringList files = panel->selectedFiles();
        if (!files.isEmpty()) path = files.first();
    }
    // The state is reset before the return code is looked at, so a cancelled panel enables the
    // commands again as well.
    if (iOpenEdidPanel == sheet) iOpenEdidPanel = nullptr;
    if (sheet) sheet->deleteLater();
    iScreen.windowDidEndSheet();
    iOwner.revalidateToolbar();
    if (returnCode != 1) return;

    if (path.isEmpty()) {
        iMessages.errorMessage(QStringLiteral("Can't open file"));
        return;
    }
    const QByteArray native = QFile::encodeName(path);
    if (!FILE_Exist(native.constData())) {
        iMessages.errorMessage(QStringLiteral("File not found: %1").arg(path));
        return;
    }
    zet_ioctl_property edid{};
    const int length = ZetEdid_LoadFile(native.constData(), edid.value);
    // Only a sound EDID goes to the device: a file of the right size holding
    // anything else would leave the source without a usable EDID.
    if ((length != 128 && length != 256) || !ZetEdid_IsValid(edid.value, length)) {
        iMessages.errorMessage(QStringLiteral("Not a valid EDID file: %1").arg(path));
        return;
    }
    // The length selects the property, so a 128-byte file is written as a base block alone and the
    // 0xFF filling behind it is not presented as a second block.
    edid.id = length == 256 ? ZetKey_EDID256 : ZetKey_EDID;
    auto dev = iOwner.device();
    if (!dev) {
        iMessages.errorMessage(QStringLiteral("Failed to communicate with the device."));
        return;
    }
    iMessages.waitMessage(QString::fromUtf8(kUploadWait));
    // Set before the thread starts, so that the revalidation below already finds both commands
    // disabled.
    iEdidUploading = true;
    iOwner.revalidateToolbar();
    // The write takes seconds on a real grabber: off the main thread, so the
    // wait sheet paints and the window stays live.
    std::weak_ptr<void> life = iOwner.life();
    // The device and the property are captured by copy, because the locals end with this method
    // while the write goes on. The result is posted back to the main loop, where the window's
    // state is handled.
    iEdidUploadThread = std::jthread([this, life, dev, edid] {
        const bool ok = dev->setProperty(&edid);
        UI_MainRunLoop()->post([this, life, ok] {
            if (auto keep = life.lock()) EdidUploadDone(ok);
        });
    });
}

void ZetWindowEdidController::EdidUploadDone(bool ok)
{
    // Posting the result was the thread's last act, so this join is short. It leaves the member
    // free for the next upload.
    if (iEdidUploadThread.joinable()) iEdidUploadThread.join();
    iEdidUploading = false;
    if (!iOwner.windowClosing())
        iMessages.infoMessage(ok ? QStringLiteral("EDID uploaded successfully.") : QStringLiteral("Failed to upload EDID to the device."));
    iOwner.revalidateToolbar();
}
