// The capture window's KVM commands: the prompt, entering KVM mode, reset
// and Ctrl-Alt-Del through the capture's channel.
#include "mac/gui/ZetWindowKVM.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetKVM.h"
#include "mac/gui/ZetWindowController.h"

#include <QDialog>

#include <iterator>

namespace {

// Ctrl-Alt-Del on the captured computer.
constexpr _PS2KeyPress kCtrlAltDel[] = {
    {59, true}, {58, true}, {117, true}, {117, false}, {58, false}, {59, false},
};

}  // namespace

ZetWindowKVMController::ZetWindowKVMController(ZetWindowController& owner, ZetImageView* imageView, QDialog* prompt)
    : iOwner(owner), iImageView(imageView), iPrompt(prompt)
{
}

ZetWindowKVMController::~ZetWindowKVMController()
{
    stopObserving();
}

void ZetWindowKVMController::startObserving(const std::shared_ptr<ZetWindowController>& owner)
{
    if (iObserving || !owner) return;
    iOwner.prefs()->addObserver(std::shared_ptr<ZetPrefsObserver>(owner, this), ZetPrefsItem_KVMSupportEnabled);
    iObserving = true;
}

void ZetWindowKVMController::stopObserving()
{
    if (!iObserving) return;
    iOwner.prefs()->removeObserver(this, ZetPrefsItem_KVMSupportEnabled);
    iObserving = false;
}

void ZetWindowKVMController::showChannelOf(const std::shared_ptr<ZetCapture>& capture)
{
    std::shared_ptr<ZetKVM> channel = capture ? capture->kvmInterface() : nullptr;
    if (channel) {
        const bool had = iImageView->isTelkar();
        iImageView->setTelkar(channel);
        if (!had) performTelkarAction();
    } else {
        iImageView->setTelkar(nullptr);
    }
}

void ZetWindowKVMController::performTelkarAction()
{
    switch (iOwner.prefs()->kvmAutoAction()) {
    case 0: promptToEnterKVMMode(); break;
    case 1: iImageView->enterKVMMode(); break;
    default: break;
    }
}

void ZetWindowKVMController::promptToEnterKVMMode()
{
    iOwner.hideOpenSheets();
    iOwner.beginSheet(iPrompt);
}

void ZetWindowKVMController::hideKVMPrompt()
{
    UI_EndSheet(iPrompt, 0);
}

void ZetWindowKVMController::enterKVMMode()
{
    iOwner.hideDrawer();
    iOwner.hideOpenSheets();
    iImageView->enterKVMMode();
}

void ZetWindowKVMController::kvmReset()
{
    if (auto c = iOwner.capture())
        if (auto kvm = c->kvmInterface()) kvm->kvmReset();
}

void ZetWindowKVMController::kvmCtrlAltDel()
{
    if (auto c = iOwner.capture())
        if (auto kvm = c->kvmInterface())
            kvm->kvmKeyPresses(kCtrlAltDel, static_cast<int>(std::size(kCtrlAltDel)));
}

std::optional<bool> ZetWindowKVMController::validateAction(const QString& a) const
{
    if (a == QLatin1String("kvmReset:") || a == QLatin1String("kvmCtrlAltDel:")) {
        auto dev = iOwner.device();
        return iOwner.prefs()->kvmSupportEnabled() && dev && dev->isTelkar();
    }
    if (a == QLatin1String("enterKVMMode:"))
        return iOwner.prefs()->kvmSupportEnabled() && iImageView->isTelkar() && !iImageView->kvmMode();
    return std::nullopt;
}

void ZetWindowKVMController::prefsItemChanged(int item, ZetSettings*)
{
    if (item == ZetPrefsItem_KVMSupportEnabled && !iOwner.prefs()->kvmSupportEnabled()) iImageView->leaveKVMMode();
}
