// The capture window's output commands offscreen: snapshot names, the four
// snapshot formats written through the save panel and decoded again by
// ffmpeg (byte for byte for BMP, PNG and TIFF, by PSNR for JPEG), a write
// that fails being told, an overwrite on a full disk keeping the earlier
// file, printing to PDF checked with pdftoppm, and
// recording: movie names, refusals, the nine indicators and the toolbar's
// blinking record item.
#include "platform/ui/tests/ui_test_app.h"
#include "mac/gui/tests/window_snap_util.h"

#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageRep.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindowSnapshot.h"
#include "tobra/s_time.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPrintDialog>
#include <QStyleOptionComboBox>
#include <QStyle>

#include <QDir>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

UI_TEST_APPLICATION("zetgui_window_snap_tests", "org.halcyx.WindowSnapTest");

// ---- Names and texts -------------------------------------------------------------------------

struct NameCase {
    const char* name;
    const char* title;
    const char* want;
};
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}
const NameCase kNames[] = {
    {"TitleKept", "HX-20001 - 1920x1080 @ 60 Hz", "HX-20001 - 1920x1080 @ 60 Hz"},
    {"SeparatorsReplaced", "Grab/ber\\Pro:1", "Grab_ber_Pro_1"},
    {"ControlCharactersReplaced", "HX\x01\n\t\x7f" "20", "HX____20"},
    {"ClimbingOutRefused", "../../etc/passwd", "_.._etc_passwd"},
    {"HiddenFileRefused", ". .profile", "profile"},
    {"NothingLeft", "..", "Snapshot"},
    {"Empty", "", "Snapshot"},
};
class SnapshotName : public testing::TestWithParam<NameCase> {};
TEST_P(SnapshotName, KeepsTheNameInsideTheChosenFolder)
{
    const QString got = ZetSnapshotFileName(QString::fromUtf8(GetParam().title));
    EXPECT_EQ(got.toStdString(), GetParam().want);
    EXPECT_FALSE(got.contains(QLatin1Char('/')));
}
INSTANTIATE_TEST_SUITE_P(Titles, SnapshotName, testing::ValuesIn(kNames),
                         [](const testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

TEST(MovieName, TakesTheFirstFreeCaptureName)
{
    std::set<std::string> taken;
    auto exists = [&](const std::string& p) { return taken.count(p) != 0; };
    EXPECT_EQ(ZetMovieFileName("/m", exists), "/m/Capture.mov");
    taken = {"/m/Capture.mov", "/m/Capture_1.mov"};
    EXPECT_EQ(ZetMovieFileName("/m/", exists), "/m/Capture_2.mov");
    taken = {"/m/Capture.mov", "/m/Capture_2.mov"};  // a gap is filled
    EXPECT_EQ(ZetMovieFileName("/m", exists), "/m/Capture_1.mov");
    EXPECT_EQ(ZetMovieFileName("/m", [](const std::string&) { return true; }), "");
}

struct TimeCase {
    const char* name;
    int64_t start, now;
    const char* want;
};
void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.name;
}
const TimeCase kTimes[] = {
    {"NoFrameYet", 0, 5000, "00:00:00"},
    {"StartNotBeforeNow", 9000, 9000, "00:00:00"},
    {"ClockBehindStart", 9000, 8000, "00:00:00"},
    {"JustUnderHalfASecondRoundsDown", 1000, 1000 + 1499, "00:00:01"},
    {"HalfASecondRoundsUp", 1000, 1000 + 1500, "00:00:02"},
    {"HourFromRounding", 1000, 1000 + 3599500, "01:00:00"},
    {"HoursMinutesSeconds", 1, 1 + 37230000 + 61000, "10:21:31"},
};
class RecTime : public testing::TestWithParam<TimeCase> {};
TEST_P(RecTime, ShowsTheNearestWholeSecond)
{
    EXPECT_EQ(ZetRecIndicatorTimeText(GetParam().start, GetParam().now).toStdString(), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Times, RecTime, testing::ValuesIn(kTimes),
                         [](const testing::TestParamInfo<TimeCase>& i) { return std::string(i.param.name); });

// ---- Snapshots through the save panel ---------------------------------------------------------

std::vector<uint8_t> Rgb24(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    std::vector<uint8_t> out;
    out.reserve(size_t(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); y++) {
        const uchar* line = rgb.constScanLine(y);
        out.insert(out.end(), line, line + rgb.width() * 3);
    }
    return out;
}

std::string Quote(const std::string& s)
{
    return "'" + s + "'";
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++) sum += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct FormatCase {
    int index;
    const char* extension;
    const char* codec;  // ffprobe's name of the file's format
    bool exact;
};
const FormatCase kFormats[] = {
    {0, "bmp", "bmp", true},
    {1, "jpg", "mjpeg", false},
    {2, "png", "png", true},
    {3, "tiff", "tiff", true},
};

// The panel's file name field, as the user types into it.
QLineEdit* FileNameField(QFileDialog* panel)
{
    auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    EXPECT_TRUE(field);
    return field;
}

void PrintTo(const FormatCase& f, std::ostream* os)
{
    *os << f.extension;
}

class Snapshot : public SnapWindowTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(Snapshot, WritesTheShownPictureInTheChosenFormat)
{
    const FormatCase& f = GetParam();
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    const std::string folder = root_ + "/shots";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    prefs_->setString("SaveDir", folder);

    w->snapshots().saveImage();
    auto* panel = qobject_cast<QFileDialog*>(w->snapshots().saveImagePanel());
    ASSERT_TRUE(panel);
    EXPECT_TRUE(UI_IsSheetShown(panel));
    EXPECT_EQ(panel->directory().absolutePath().toStdString(), folder);
    // Offered under the window's title, with the format's extension once chosen.
    EXPECT_EQ(QFileInfo(panel->selectedFiles().value(0)).fileName(),
              ZetSnapshotFileName(w->status().formatTitleForMovie(nullptr)) + QStringLiteral(".bmp"));
    auto* popUp = panel->findChild<QComboBox*>(QStringLiteral("iImageFormatPopUp"));
    ASSERT_TRUE(popUp);
    popUp->setCurrentIndex(f.index);
    w->snapshots().imageFormatChanged(popUp);
    EXPECT_EQ(panel->defaultSuffix().toStdString(), f.extension);
    int64_t saved = -1;
    EXPECT_TRUE(defaults_->getInteger("SaveFileType", &saved));
    EXPECT_EQ(saved, f.index);
    EXPECT_FALSE(w->validateAction(QStringLiteral("saveImage:")));  // one panel at a time

    // The picture stays the one the user chose the command for.
    const std::shared_ptr<ZetFrame> shown = w->status().currentFrame();
    ASSERT_TRUE(Pump([&] { return w->hasPendingFrame() || UI_MainRunLoop()->pendingCount() > 0; }));
    QCoreApplication::processEvents();
    UI_MainRunLoop()->runPending();
    EXPECT_EQ(w->status().currentFrame(), shown);

    FileNameField(panel)->setText(QStringLiteral("shot"));
    UI_EndSheet(panel, 1);
    EXPECT_EQ(w->snapshots().saveImagePanel(), nullptr);
    const std::string path = folder + "/shot." + f.extension;
    const std::string probe = Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                  Quote(path));
    EXPECT_EQ(probe, std::string(f.codec) + ",1920,1080\n");
    const std::string decoded = Shell("ffmpeg -v error -i " + Quote(path) + " -f rawvideo -pix_fmt rgb24 -");
    const std::vector<uint8_t> want = Rgb24(ZetFrame_Image(*shown));
    ASSERT_EQ(decoded.size(), want.size());
    const std::vector<uint8_t> got(decoded.begin(), decoded.end());
    if (f.exact) {
        EXPECT_TRUE(got == want);
    } else {
        // JPEG at the writer's default quality: the stand-in's finest
        // patterns come back at about 22 dB as ffmpeg decodes them.
        EXPECT_GT(Psnr(got, want), 20.0);
    }
    EXPECT_FALSE(UI_IsSheetShown(w->sheets().errorSheet()));
}
INSTANTIATE_TEST_SUITE_P(Formats, Snapshot, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.extension); });

TEST_F(Snapshot, PanelKeepsTheFolderNamesByTitleAndTellsAFailedWrite)
{
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    prefs_->setString("SaveDir", root_);

    w->snapshots().saveImage();
    auto* panel = qobject_cast<QFileDialog*>(w->snapshots().saveImagePanel());
    ASSERT_TRUE(panel);
    const std::string other = root_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    panel->setDirectory(QString::fromStdString(other));
    UI_EndSheet(panel, 0);
    std::string dir;
    EXPECT_TRUE(defaults_->getString("SaveDir", &dir));
    EXPECT_EQ(dir, other);
    EXPECT_FALSE(UI_IsSheetShown(w->sheets().errorSheet()));

    // The offered name: the title, whose mode holds a dot and whose product
    // name holds a slash, made safe; switching the format switches the
    // extension, and the file gets it.
    const QString title = w->status().formatTitleForMovie(nullptr);
    ASSERT_TRUE(title.contains(QLatin1Char('/')) && title.contains(QLatin1Char('.'))) << title.toStdString();
    w->snapshots().saveImage();
    panel = qobject_cast<QFileDialog*>(w->snapshots().saveImagePanel());
    ASSERT_TRUE(panel);
    auto* popUp = panel->findChild<QComboBox*>(QStringLiteral("iImageFormatPopUp"));
    popUp->setCurrentIndex(2);
    w->snapshots().imageFormatChanged(popUp);
    EXPECT_EQ(FileNameField(panel)->text(), ZetSnapshotFileName(title) + QStringLiteral(".png"));
    UI_EndSheet(panel, 1);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(other + "/") + ZetSnapshotFileName(title) + ".png"));

    // A write that fails (a folder stands where the file would go): the
    // user hears of it.
    w->snapshots().saveImage();
    panel = qobject_cast<QFileDialog*>(w->snapshots().saveImagePanel());
    ASSERT_TRUE(panel);
    const std::string blocked = root_ + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    const QString path = QString::fromStdString(blocked + "/shot.png");
    ASSERT_EQ(mkdir(path.toUtf8().constData(), 0700), 0);
    panel->setDirectory(QString::fromStdString(blocked));
    FileNameField(panel)->setText(QStringLiteral("shot.png"));
    panel->findChild<QComboBox*>(QStringLiteral("iImageFormatPopUp"))->setCurrentIndex(2);
    w->snapshots().imageFormatChanged();
    UI_EndSheet(panel, 1);
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w->sheets().errorSheet()); }));
    const QString text = w->sheets().errorSheet()->findChild<QLabel*>(QStringLiteral("iErrorText"))->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("The snapshot could not be saved to \u201C%1\u201D: ").arg(path)))
        << text.toStdString();
}

// ---- Snapshots onto a full disk ----------------------------------------------------------------

// A picture of noise that no format makes small.
QImage NoiseImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    uint32_t seed = 12345;
    for (int y = 0; y < height; y++) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width * 3; x++) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = uchar(seed >> 24);
        }
    }
    return image;
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class SnapshotOnAFullDisk : public testing::TestWithParam<FormatCase> {};

// A complete earlier snapshot, then a much larger one over it on a disk
// that cannot take it (a small tmpfs, or a file-size limit where no tmpfs
// can be made): the write fails with the system's reason, the earlier file
// is left whole and nothing else stays in the folder.
TEST_P(SnapshotOnAFullDisk, KeepsTheEarlierFileAndTellsTheSystemsReason)
{
    const FormatCase& f = GetParam();
    char tmpl[] = "/tmp/snapdisk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr int kDiskBytes = 1 << 20;
        const bool tmpfs = unshare(CLONE_NEWNS) == 0 &&
                           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!tmpfs) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{kDiskBytes, kDiskBytes};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        }
        const QString path = QString::fromStdString(folder + "/shot." + f.extension);
        QString error;
        std::string out;
        if (!ZetWriteSnapshot(NoiseImage(64, 48), path, f.index, &error)) {
            out = "earlier snapshot not written: " + error.toStdString();
        } else {
            const std::string earlier = FileBytes(path.toStdString());
            const bool ok = ZetWriteSnapshot(NoiseImage(1600, 1200), path, f.index, &error);
            const QStringList names = QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden);
            out = std::string(ok ? "written" : "refused") + "|" + error.toStdString() + "|" +
                  strerror(tmpfs ? ENOSPC : EFBIG) + "|" +
                  (FileBytes(path.toStdString()) == earlier ? "kept" : "lost") + "|" +
                  names.join(QLatin1Char(',')).toStdString();
        }
        (void)!write(report[1], out.data(), out.size());
        _exit(0);
    }
    close(report[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Shell("rm -rf " + Quote(folder));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t bar = out.find('|', start);
        fields.push_back(out.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    ASSERT_EQ(fields.size(), 5u) << out;
    EXPECT_EQ(fields[0], "refused");
    EXPECT_EQ(fields[1], fields[2]) << "the system's reason";
    EXPECT_EQ(fields[3], "kept");
    EXPECT_EQ(fields[4], std::string("shot.") + f.extension) << "no partial file left";
}
INSTANTIATE_TEST_SUITE_P(Formats, SnapshotOnAFullDisk, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.extension); });

TEST_F(SnapWindowTest, CopyPutsTheShownPictureOnTheClipboard)
{
    AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    QGuiApplication::clipboard()->clear();
    w->snapshots().copyImage();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data && data->hasImage());
    const QImage copied = qvariant_cast<QImage>(data->imageData());
    EXPECT_EQ(copied.size(), QSize(1920, 1080));
    EXPECT_TRUE(Rgb24(copied) == Rgb24(w->imageView()->image()));
    // "copy:" goes to the view when it has the focus.
    QGuiApplication::clipboard()->clear();
    w->snapshots().copy();
    ASSERT_TRUE(QGuiApplication::clipboard()->mimeData()->hasImage());
}

// ---- Printing --------------------------------------------------------------------------------------

TEST_F(SnapWindowTest, PrintFitsThePictureToOnePdfPage)
{
    auto w = Window();
    ASSERT_TRUE(w);
    // Left half red, right half blue, 4:3.
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (int y = 0; y < 300; y++)
        for (int x = 200; x < 400; x++) picture.setPixel(x, y, qRgb(0, 0, 255));
    w->imageView()->setImage(picture);

    w->snapshots().print();
    ZetPrintOperation* op = w->snapshots().printOperation();
    ASSERT_TRUE(op);
    EXPECT_TRUE(UI_IsSheetShown(op->dialog()));
    // Each pop-up of the dialog shows its whole choice ("Print to File").
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QComboBox* combo : op->dialog()->findChildren<QComboBox*>()) {
        if (!combo->isVisible() || combo->currentText().isEmpty()) continue;
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.currentText = combo->currentText();
        const QRect field =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        EXPECT_LE(combo->fontMetrics().horizontalAdvance(combo->currentText()), field.width())
            << combo->currentText().toStdString();
    }
    EXPECT_FALSE(w->validateAction(QStringLiteral("toggleFullScreen:")));
    w->snapshots().saveImage();  // does nothing while printing
    EXPECT_EQ(w->snapshots().saveImagePanel(), nullptr);
    const std::string pdf = root_ + "/print.pdf";
    op->printer()->setOutputFormat(QPrinter::PdfFormat);
    op->printer()->setOutputFileName(QString::fromStdString(pdf));
    op->printer()->setPageMargins(QMarginsF(10, 10, 10, 10), QPageLayout::Millimeter);
    UI_EndSheet(op->dialog(), 1);
    EXPECT_EQ(w->snapshots().printOperation(), nullptr);

    const std::string info = Shell("pdfinfo " + Quote(pdf) + " 2>&1");
    const size_t pages = info.find("\nPages:");
    ASSERT_NE(pages, std::string::npos) << info;
    EXPECT_EQ(std::atoi(info.c_str() + pages + 7), 1) << info;
    int status = -1;
    Shell("pdftoppm -r 40 -singlefile " + Quote(pdf) + " " + Quote(root_ + "/page"), &status);
    ASSERT_EQ(status, 0);
    QImage page(QString::fromStdString(root_ + "/page.ppm"));
    ASSERT_FALSE(page.isNull());
    const int W = page.width(), H = page.height();
    auto near = [](QRgb c, int r, int g, int b) {
        return std::abs(qRed(c) - r) < 40 && std::abs(qGreen(c) - g) < 40 && std::abs(qBlue(c) - b) < 40;
    };
    // The picture spans the printable width (10 mm margins) and keeps 4:3,
    // centred vertically; white above and below it.
    const double margin = 10 / 25.4 * 40;
    const double width = W - 2 * margin, height = width * 3 / 4;
    const int top = int((H - height) / 2), bottom = int((H + height) / 2);
    EXPECT_TRUE(near(page.pixel(int(margin + width / 4), H / 2), 255, 0, 0));
    EXPECT_TRUE(near(page.pixel(int(margin + width * 3 / 4), H / 2), 0, 0, 255));
    EXPECT_TRUE(near(page.pixel(int(margin + 3), top + 3), 255, 0, 0));
    EXPECT_TRUE(near(page.pixel(int(W - margin - 3), bottom - 3), 0, 0, 255));
    EXPECT_TRUE(near(page.pixel(W / 2, top - 4), 255, 255, 255));
    EXPECT_TRUE(near(page.pixel(W / 2, bottom + 4), 255, 255, 255));
}

// Shows a small red picture in the window and chooses Print: the print
// operation that asks with its dialog.
ZetPrintOperation* PrintARedPicture(ZetWindowController& w)
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::red);
    w.imageView()->setImage(picture);
    w.snapshots().print();
    return w.snapshots().printOperation();
}

// A print that cannot be made (its file's folder does not exist) ends
// with an error sheet naming the file.
TEST_F(SnapWindowTest, PrintThatCannotBeMadeSaysWhereItWasToGo)
{
    auto w = Window();
    ASSERT_TRUE(w);
    ZetPrintOperation* op = PrintARedPicture(*w);
    ASSERT_TRUE(op);
    const QString pdf = QString::fromStdString(root_ + "/no such folder/print.pdf");
    op->printer()->setOutputFormat(QPrinter::PdfFormat);
    op->printer()->setOutputFileName(pdf);
    UI_EndSheet(op->dialog(), 1);
    EXPECT_EQ(w->snapshots().printOperation(), nullptr);
    ASSERT_TRUE(UI_IsSheetShown(w->sheets().errorSheet()));
    EXPECT_EQ(w->sheets().errorSheet()->findChild<QLabel*>("iErrorText")->text(),
              QStringLiteral("The picture could not be printed: the file \u201C%1\u201D could not be written.").arg(pdf));
}

// Print to File as the user does it: the file named in the dialog, the
// dialog's Print button; the print operation and its dialog then go as the
// event loop runs on, and the PDF is there.
TEST_F(SnapWindowTest, PrintToFileFromTheDialogEndsWithTheDialogGone)
{
    auto w = Window();
    ASSERT_TRUE(w);
    QPointer<ZetPrintOperation> op = PrintARedPicture(*w);
    ASSERT_TRUE(op);
    QPointer<QPrintDialog> dialog = op->dialog();
    ASSERT_TRUE(dialog && dialog->isVisible());
    const QString pdf = QString::fromStdString(root_ + "/from the dialog.pdf");
    auto* file = dialog->findChild<QLineEdit*>(QStringLiteral("filename"));
    ASSERT_TRUE(file);
    if (!file->isEnabled()) {
        // The printer pop-up's "Print to File" entry enables the file's field.
        auto* printers = dialog->findChild<QComboBox*>(QStringLiteral("printers"));
        ASSERT_TRUE(printers);
        printers->setCurrentIndex(printers->count() - 1);
    }
    ASSERT_TRUE(file->isEnabled());
    file->setText(pdf);
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(buttons && buttons->button(QDialogButtonBox::Ok));
    buttons->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(w->snapshots().printOperation(), nullptr);
    EXPECT_TRUE(Pump([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return op.isNull() && dialog.isNull();
    }));
    EXPECT_TRUE(QFileInfo(pdf).size() > 0) << pdf.toStdString();
    EXPECT_FALSE(UI_IsSheetShown(w->sheets().errorSheet()));
}

// A window closed while its print dialog is open takes the dialog with it.
TEST_F(SnapWindowTest, WindowClosedDuringPrintingTakesTheDialogAlong)
{
    auto w = Window();
    ASSERT_TRUE(w);
    QPointer<ZetPrintOperation> op = PrintARedPicture(*w);
    ASSERT_TRUE(op);
    QPointer<QPrintDialog> dialog = op->dialog();
    QPointer<QWidget> window = w->captureWindow();
    window->close();
    windows_.clear();
    w.reset();
    EXPECT_TRUE(Pump([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return op.isNull() && dialog.isNull() && window.isNull();
    }));
}

TEST(PrintRect, KeepsTheAspectAndCentres)
{
    EXPECT_EQ(ZetPrintPictureRect(QSizeF(400, 300), QSizeF(800, 1000)), QRectF(0, 200, 800, 600));
    EXPECT_EQ(ZetPrintPictureRect(QSizeF(100, 400), QSizeF(800, 1000)), QRectF(275, 0, 250, 1000));
    EXPECT_EQ(ZetPrintPictureRect(QSizeF(0, 400), QSizeF(800, 1000)), QRectF());
}

// ---- Recording ---------------------------------------------------------------------------------------

class FakeMovie : public ZetWindowRecording {
public:
    explicit FakeMovie(std::string path) : path_(std::move(path)) { std::ofstream(path_) << "movie"; }
    std::string fileName() const override { return path_; }
    bool addFrame(const std::shared_ptr<ZetFrame>&) override
    {
        frames++;
        if (refuse) refused++;
        return !refuse;
    }
    void stop() override { stopped = true; }
    int64_t startTime() const override { return start; }
    // A refusing movie says so only through addFrame, so that the window
    // meets the refusal there whenever its animation ticks.
    bool failed() const override { return failedNow; }
    std::string failureReason() const override { return "the disk said no"; }
    std::string path_;
    int frames = 0;
    int refused = 0;
    bool refuse = false;     // addFrame answers NO
    bool failedNow = false;  // failed, frames still taken
    bool stopped = false;
    int64_t start = 0;
};

class Recording : public SnapWindowTest {
protected:
    void SetUp() override
    {
        SnapWindowTest::SetUp();
        folder_ = root_ + "/movies";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        prefs_->setMovieFolderPath(&folder_);
        ZetWindowController_SetMovieFactory([this](const std::string& path, std::shared_ptr<ZetSettings> settings,
                                                   std::shared_ptr<ZetAudioFormatDescription> audio) {
            EXPECT_TRUE(settings);
            EXPECT_FALSE(audio);  // sound is off in this application
            if (refuse_) return std::shared_ptr<ZetWindowRecording>();
            movie_ = std::make_shared<FakeMovie>(path);
            return std::static_pointer_cast<ZetWindowRecording>(movie_);
        });
    }
    void TearDown() override
    {
        ZetWindowController_SetMovieFactory(nullptr);
        SnapWindowTest::TearDown();
    }
    std::string folder_;
    bool refuse_ = false;
    std::shared_ptr<FakeMovie> movie_;
};

TEST_F(Recording, NamesTheMovieAfterTheTakenOnesAndDrivesTheIndicators)
{
    AddGrabber(0, "HX20001");
    // Dot top-left, REC centre, time bottom-right, the rest off.
    const int32_t types[ZetRecIndicatorCount] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    prefs_->setRecIndicators(types);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    std::ofstream(folder_ + "/Capture.mov") << "x";
    std::ofstream(folder_ + "/Capture_1.mov") << "x";

    w->recorder().toggleRecording();
    ASSERT_TRUE(w->recorder().isRecording());
    ASSERT_TRUE(movie_);
    EXPECT_EQ(movie_->path_, folder_ + "/Capture_2.mov");
    EXPECT_TRUE(w->recorder().recordingAnimationRunning());
    EXPECT_TRUE(w->captureWindow()->windowTitle().endsWith(QStringLiteral(" - Capture_2.mov")));
    UiToolbarItem* record = w->toolbarController().toolbar()->itemWithIdentifier(QStringLiteral("ToolbarRecordIdentifier"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->label(), QStringLiteral("Recording..."));
    EXPECT_EQ(record->toolTip(), QStringLiteral("Stop recording"));

    struct Tick {
        const char* dot;
        const char* rec;
    } ticks[] = {{"\u25CF", "REC"}, {"", ""}, {"\u25CF", "REC"}};
    const QPixmap stop[2] = {UI_ImageNamed(QStringLiteral("ToolbarStop")), UI_ImageNamed(QStringLiteral("ToolbarStop1"))};
    for (uint32_t state = 0; state < 3; state++) {
        if (state > 0) w->recorder().recordingAnimation();
        EXPECT_EQ(w->recorder().recordingAnimationState(), state);
        EXPECT_EQ(w->recorder().recIndicator(0)->text().toStdString(), ticks[state].dot) << state;
        EXPECT_EQ(w->recorder().recIndicator(4)->text().toStdString(), ticks[state].rec) << state;
        EXPECT_EQ(w->recorder().recIndicator(8)->text().toStdString(), "00:00:00") << state;  // no frame written yet
        EXPECT_EQ(record->image().cacheKey(), stop[state & 1].cacheKey()) << state;
        for (int place : {1, 2, 3, 5, 6, 7}) EXPECT_TRUE(w->recorder().recIndicator(place)->isHidden()) << place;
        for (int place : {0, 4, 8}) EXPECT_FALSE(w->recorder().recIndicator(place)->isHidden()) << place;
    }
    // The time counts from the first written frame.
    movie_->start = TIME_Now() - 61400;
    w->recorder().recordingAnimation();
    EXPECT_EQ(w->recorder().recIndicator(8)->text(), QStringLiteral("00:01:01"));
    // A place switched off while recording hides at once; one switched on
    // gets its text at the next tick.
    prefs_->setRecIndicatorAt(0, 0);
    prefs_->setRecIndicatorAt(1, 2);
    EXPECT_TRUE(w->recorder().recIndicator(0)->isHidden());
    EXPECT_FALSE(w->recorder().recIndicator(1)->isHidden());
    w->recorder().recordingAnimation();
    EXPECT_EQ(w->recorder().recIndicator(1)->text().toStdString(), (w->recorder().recordingAnimationState() & 1) ? "" : "REC");
    // Frames go to the movie.
    ASSERT_TRUE(Pump([&] { return movie_->frames >= 2; }));

    w->recorder().toggleRecording();
    EXPECT_FALSE(w->recorder().isRecording());
    EXPECT_TRUE(movie_->stopped);
    EXPECT_FALSE(w->recorder().recordingAnimationRunning());
    for (int place = 0; place < ZetRecIndicatorCount; place++) EXPECT_TRUE(w->recorder().recIndicator(place)->isHidden());
    EXPECT_EQ(record->label(), QStringLiteral("Record"));
    EXPECT_FALSE(w->captureWindow()->windowTitle().contains(QStringLiteral(".mov")));

    // The next recording takes the next name.
    ASSERT_TRUE(w->recorder().startRecording());
    EXPECT_EQ(movie_->path_, folder_ + "/Capture_3.mov");
    w->recorder().stopRecording();
}

// A recording stopped by the user, a new video mode, and a second
// recording: the second takes the new mode's frames (the first one's
// picture size goes with it).
TEST_F(Recording, SecondRecordingAfterAModeChangeTakesTheNewFrames)
{
    UsbStandinGrabber* grabber = AddGrabber(0, "HX20001");
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    w->recorder().toggleRecording();
    ASSERT_TRUE(w->recorder().isRecording());
    std::shared_ptr<FakeMovie> first = movie_;
    ASSERT_TRUE(Pump([&] { return first->frames >= 2; }));
    w->recorder().toggleRecording();
    ASSERT_TRUE(first->stopped);

    UsbStandin_SetMode(grabber, 1280, 1024, 60000);
    ASSERT_TRUE(Pump([&] {
        auto frame = w->status().currentFrame();
        return frame && frame->hasWidth(1280, 1024);
    }));
    w->recorder().toggleRecording();
    ASSERT_TRUE(w->recorder().isRecording());
    ASSERT_NE(movie_, first);
    std::shared_ptr<FakeMovie> second = movie_;
    EXPECT_TRUE(Pump([&] { return second->frames >= 2 || !w->recorder().isRecording(); }));
    EXPECT_TRUE(w->recorder().isRecording());
    EXPECT_GE(second->frames, 2);
    EXPECT_FALSE(second->stopped);
    w->recorder().stopRecording();
}

// A real QuickTime movie that ffprobe reads as the grabber's picture.
TEST_F(SnapWindowTest, RecordsAMovieThatFfprobeReads)
{
    AddGrabber(0, "HX20001");
    const std::string folder = root_ + "/movies";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    prefs_->setMovieFolderPath(&folder);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    ASSERT_TRUE(w->recorder().startRecording());
    ASSERT_TRUE(Pump([&] { return w->recorder().movie()->startTime() != 0 && TIME_Now() - w->recorder().movie()->startTime() > 300; }));
    w->recorder().stopRecording();
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type,width,height -of csv=p=0 " +
                    Quote(folder + "/Capture.mov")),
              "video,1920,1080\n");
}

TEST_F(Recording, IsRefusedWithoutEffect)
{
    struct Row {
        const char* name;
        uint32_t type;
        bool refuse;
    } rows[] = {{"KeyboardMouseGrabber", USBSTANDIN_TYPE_KVM, false}, {"WriterFails", USBSTANDIN_TYPE_DVI, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto* g = AddGrabber(0, "HX20001", r.type);
        ASSERT_TRUE(g);
        List()->updateDeviceList();
        auto w = Window();
        ASSERT_TRUE(w);
        ASSERT_TRUE(WaitForFrame(w));
        refuse_ = r.refuse;
        movie_.reset();
        EXPECT_FALSE(w->recorder().startRecording());
        EXPECT_FALSE(w->recorder().isRecording());
        EXPECT_FALSE(w->recorder().recordingAnimationRunning());
        if (r.type == USBSTANDIN_TYPE_KVM) {
            EXPECT_FALSE(w->validateAction(QStringLiteral("toggleRecording:")));
        }
        w->captureWindow()->close();
        list_->stopAll();
        for (const auto& c : list_->devices()) c->waitUntilEnded(std::chrono::seconds(5));
        list_.reset();
        UsbStandin_Delete(sim_);
        sim_ = UsbStandin_Create(nullptr);
        ASSERT_TRUE(sim_);
    }
    // No device: the capture's state is 5.
    auto w = Window();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->recorder().startRecording());
}

TEST_F(Recording, ThatFailsStopsAtOnceAndNamesTheFileAndTheReason)
{
    struct Row {
        const char* name;
        bool refuse;  // the next frame is refused; else the movie fails between frames
    } rows[] = {{"FrameRefused", true}, {"FailedBetweenFrames", false}};
    AddGrabber(0, "HX20001");
    const int32_t types[ZetRecIndicatorCount] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    prefs_->setRecIndicators(types);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(WaitForFrame(w));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(w->recorder().startRecording());
        auto movie = movie_;
        ASSERT_TRUE(movie);
        ASSERT_TRUE(Pump([&] { return movie->frames > 0; }));
        (r.refuse ? movie->refuse : movie->failedNow) = true;
        // An animation tick before the next frame: a movie that refuses
        // frames has not failed yet, so only the next frame stops it.
        w->recorder().recordingAnimation();
        EXPECT_EQ(w->recorder().isRecording(), r.refuse);
        ASSERT_TRUE(Pump([&] { return !w->recorder().isRecording(); }));
        EXPECT_TRUE(movie->stopped);
        if (r.refuse) {
            EXPECT_EQ(movie->refused, 1);  // the first NO stops it
        }
        EXPECT_FALSE(w->recorder().recordingAnimationRunning());
        for (int place = 0; place < ZetRecIndicatorCount; place++) EXPECT_TRUE(w->recorder().recIndicator(place)->isHidden());
        EXPECT_FALSE(w->captureWindow()->windowTitle().contains(QStringLiteral(".mov")));
        ASSERT_TRUE(UI_IsSheetShown(w->sheets().errorSheet()));
        const QString text = w->sheets().errorText()->text();
        EXPECT_TRUE(text.contains(QString::fromStdString(movie->path_))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("the disk said no"))) << text.toStdString();
        w->sheets().hideErrorMessage();
    }
}

// The real movie writer under a file-size limit, in a process of its own
// that starts from the default action of SIGXFSZ (which ends a process) and
// goes through the programs' shared start-up: the write fails as on a full
// disk, the window stops the recording and says why, the movie plays up to
// the limit, and the process lives on to say so.
class RecordingUnderALimit : public Recording {
protected:
    static constexpr rlim_t kLimit = 1 << 20;

    // The child's whole run; its exit status and last line tell the test.
    [[noreturn]] void RecordPastTheLimit()
    {
        std::string fault;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok && fault.empty()) fault = what;
        };
        std::signal(SIGXFSZ, SIG_DFL);
        const bool started = ZetStartLibraries(ZetLibraries::Network);
        ZetWindowController_SetMovieFactory(nullptr);
        AddGrabber(0, "HX20001");
        auto w = Window();
        check(started && w && WaitForFrame(w), "no window with a picture");
        check(fault.empty() && w->recorder().startRecording(), "the recording did not start");
        if (fault.empty()) {
            const std::string path = w->recorder().movie()->fileName();
            rlimit old{};
            getrlimit(RLIMIT_FSIZE, &old);
            rlimit small = old;
            small.rlim_cur = kLimit;
            check(setrlimit(RLIMIT_FSIZE, &small) == 0, "no file-size limit");
            check(Pump([&] { return !w->recorder().isRecording(); }), "the recording went on");
            setrlimit(RLIMIT_FSIZE, &old);
            check(UI_IsSheetShown(w->sheets().errorSheet()), "no error sheet");
            const std::string text = w->sheets().errorText()->text().toStdString();
            check(text.find(path) != std::string::npos && text.find("could not be written") != std::string::npos,
                  "the sheet says: " + text);
            struct stat st{};
            check(stat(path.c_str(), &st) == 0 && st.st_size > 0 && rlim_t(st.st_size) <= kLimit,
                  "the file is not there or is past the limit");
            const std::string frames = Shell("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                             "stream=nb_read_frames -of csv=p=0 " + Quote(path));
            check(std::atoi(frames.c_str()) > 0, "the movie does not play: " + frames);
        }
        ZetStopLibraries(ZetLibraries::Network);
        std::fprintf(stderr, "%s\n", fault.empty() ? "stopped with its sheet, the movie plays" : fault.c_str());
        std::fflush(stderr);
        _exit(fault.empty() ? 0 : 1);
    }
};

TEST_F(RecordingUnderALimit, StopsWithAnErrorSheetAndTheProgramLives)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RecordPastTheLimit(), testing::ExitedWithCode(0), "stopped with its sheet, the movie plays");
}

}  // namespace
