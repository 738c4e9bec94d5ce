// The capture window's KVM commands: the prompt, entering KVM mode, reset
// and Ctrl-Alt-Del through the capture's channel.
#include "mac/gui/ZetWindowKVM.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetKVM.h"

#include <QDialog>

#include <iterator>

namespace {

// Ctrl-Alt-Del on the captured computer.
constexpr _PS2KeyPress kCtrlAltDel[] = {
    {59, true}, {58, true}, {117, true}, {117, false}, {58, false}, {59, false},
};

}  // namespace

ZetWindowKVMController::ZetWindowKVMController(ZetWindowState& owner, ZetWindowMessages& messages,
                                               ZetWindowDrawer& drawer, std::shared_ptr<ZetPrefs> prefs,
                                               ZetImageView* imageView, QDialog* prompt)
    : iOwner(owner), iMessages(messages), iDrawer(drawer), iPrefs(std::move(prefs)), iImageView(imageView),
      iPrompt(prompt)
{
}

ZetWindowKVMController::~ZetWindowKVMController()
{
    // Needs no check of its own, because stopObserving returns at once when nothing was
    // registered.
    stopObserving();
}

void ZetWindowKVMController::startObserving(const std::shared_ptr<void>& life)
{
    // A second call is ignored, so one removeObserver in stopObserving always balances the
    // registration. Without a life to share there is nothing to register with.
    if (iObserving || !life) return;
    // This pointer addresses the controller but counts references on life, so dropping it never
    // deletes the controller separately.
    iPrefs->addObserver(std::shared_ptr<ZetPrefsObserver>(life, this), ZetPrefsItem_KVMSupportEnabled);
    iObserving = true;
}

void ZetWindowKVMController::stopObserving()
{
    if (!iObserving) return;
    iPrefs->removeObserver(this, ZetPrefsItem_KVMSupportEnabled);
    iObserving = false;
}

void ZetWindowKVMController::showChannelOf(const std::shared_ptr<ZetCapture>& capture)
{
    std::shared_ptr<ZetKVM> channel = capture ? capture->kvmInterface() : nullptr;
    if (channel) {
        // Read before setTelkar, which changes the answer. Going from no channel to a channel runs
        // the automatic action; swapping one channel for another, or showing the same one again,
        // does not prompt a second time.
        const bool had = iImageView->isTelkar();
        iImageView->setTelkar(channel);
        if (!had) performTelkarAction();
    } else {
        iImageView->setTelkar(nullptr);
    }
}

void ZetWindowKVMController::performTelkarAction()
{
    // 0 asks with the sheet, 1 enters KVM mode directly, and other values leave the user to choose
    // the command.
    switch (iPrefs->kvmAutoAction()) {
    case 0: promptToEnterKVMMode(); break;
    case 1: iImageView->enterKVMMode(); break;
    default: break;
    }
}

void ZetWindowKVMController::promptToEnterKVMMode()
{
    iOwner.hideOpenSheets();
    iMessages.beginSheet(iPrompt);
}

void ZetWindowKVMController::hideKVMPrompt(QObject*)
{
    UI_EndSheet(iPrompt, 0);
}

void ZetWindowKVMController::enterKVMMode(QObject*)
{
    iDrawer.hideDrawer();
    iOwner.hideOpenSheets();
    iImageView->enterKVMMode();
}

void ZetWindowKVMController::kvmReset(QObject*)
{
    if (auto c = iOwner.capture())
        if (auto kvm = c->kvmInterface()) kvm->kvmReset();
}

void ZetWindowKVMController::kvmCtrlAltDel(QObject*)
{
    // Without a capture or a channel the command does nothing. The table holds six events: three
    // keys go down, then come up in reverse order, so all three are held together in between.
    if (auto c = iOwner.capture())
        if (auto kvm = c->kvmInterface())
            kvm->kvmKeyPresses(kCtrlAltDel, static_cast<int>(std::size(kCtrlAltDel)));
}

bool ZetWindowKVMController::validateAction(const QString& a) const
{
    // Reset and Ctrl-Alt-Del depend on the device, while entering KVM mode depends on the channel
    // the image view holds, and is refused when the mode is already on.
    if (a == QLatin1String("kvmReset:") || a == QLatin1String("kvmCtrlAltDel:")) {
        auto dev = iOwner.device();
        return iPrefs->kvmSupportEnabled() && dev && dev->isTelkar();
    }
    if (a == QLatin1String("enterKVMMode:"))
        return iPrefs->kvmSupportEnabled() && iImageView->isTelkar() && !iImageView->kvmMode();
    return true;
}

void ZetWindowKVMController::prefsItemChanged(int item, ZetSettings*)
{
    // Only switching support off matters here; switching it on does not enter KVM mode.
    if (item == ZetPrefsItem_KVMSupportEnabled && !iPrefs->kvmSupportEnabled()) iImageView->leaveKVMMode();
}
