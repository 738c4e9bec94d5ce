// The network connector: loading its sheets, the three connect methods with
// the running attempt, and the progress and credential sheets with their
// completion.
#include "mac/common/ConnectUI/QonConnector.h"

#include "grabber/imbrex_net.h"
#include "mac/common/ConnectUI/QonCancelFilter.h"

#include <new>
#include <utility>

std::shared_ptr<QonConnector> QonConnector::connector()
{
    return connectorWithBundle(nullptr);
}

std::shared_ptr<QonConnector> QonConnector::connectorWithBundle(const UiBundle* bundle)
{
    // The constructor is private, so std::make_shared cannot reach it. A failed allocation gives
    // an empty pointer, which the next line catches.
    std::shared_ptr<QonConnector> c(new (std::nothrow) QonConnector());
    if (!c || !c->initWithBundle(bundle)) return nullptr;
    return c;
}

bool QonConnector::initWithBundle(const UiBundle* bundle)
{
    iTopLevelNibObjects = UI_LoadInterface(
        bundle, QStringLiteral("Connector"), this,
        {UI_OUTLET(iProgressSheet), UI_OUTLET(iProgressLabel), UI_OUTLET(iProgressIndicator),
         UI_OUTLET(iAuthPasswordSheet), UI_OUTLET(iAuthPasswordPrompt), UI_OUTLET(iAuthPasswordField),
         UI_OUTLET(iAuthPasswordKeychainButton), UI_OUTLET(iAuthUsernamePasswordSheet),
         UI_OUTLET(iAuthUsernamePasswordPrompt), UI_OUTLET(iAuthUsernamePasswordField), UI_OUTLET(iAuthUsernameField),
         UI_OUTLET(iAuthUsernamePasswordKeychainButton)});
    // The outlet pointers start as null and awakeFromNib dereferences them, so it may run only
    // after a successful load.
    if (!iTopLevelNibObjects) return false;
    awakeFromNib();
    return true;
}

void QonConnector::awakeFromNib()
{
    for (QDialog* sheet : {iProgressSheet, iAuthPasswordSheet, iAuthUsernamePasswordSheet})
        new QonCancelFilter(sheet, [this] { cancel(nullptr); });
    // Range 0 to 1 with value 0 is a bar at rest; beginProgressSheetForWindow switches to 0 to 0,
    // and progressSheetDone comes back to this state.
    iProgressIndicator->setRange(0, 1);
    iProgressIndicator->setValue(0);
}

QonConnector::~QonConnector() = default;

// ---- Attempts ----------------------------------------------------------------------------

std::shared_ptr<QonConnection> QonConnector::keep(std::shared_ptr<QonGrabberConnection> connection)
{
    // A null connection is accepted too: iConnection then stays empty and the caller gets null.
    // Until this line runs, the new attempt is not the running one, so a credential sheet
    // requested during its creation would not open.
    iConnection = std::move(connection);
    return iConnection;
}

std::shared_ptr<QonConnection> QonConnector::connectToLocation(const QString& location, QWidget* window,
                                                               std::shared_ptr<QonConnectionObserver> observer)
{
    cancel(nullptr);
    return keep(QonGrabberConnection::initWithConnector(shared_from_this(), location, window, std::move(observer)));
}

std::shared_ptr<QonConnection> QonConnector::connectToAddress(uint32_t address, uint16_t port, QWidget* window,
                                                              std::shared_ptr<QonConnectionObserver> observer)
{
    cancel(nullptr);
    return keep(
        QonGrabberConnection::initWithConnector(shared_from_this(), address, port, window, std::move(observer)));
}

std::shared_ptr<QonConnection> QonConnector::connectToGrabber(Imbrexor* grabber, QWidget* window,
                                                              std::shared_ptr<QonConnectionObserver> observer)
{
    cancel(nullptr);
    // Checked after the cancel, so a null handle still ends the attempt that was running.
    if (!grabber) return nullptr;
    if (ImbrexNet_IsProtected(grabber))
        return keep(
            QonGrabberConnection::initWithConnector(shared_from_this(), grabber, window, std::move(observer)));
    // Nothing to do: success at once, on the caller's thread.
    std::shared_ptr<QonConnection> dummy = QonDummyConnection::connectorWithAddress(Imbrex_GetLocation(grabber));
    // The observer is told only together with a connection object, so a second one is tried when
    // the first cannot be made.
    if (!dummy) dummy = QonDummyConnection::connectorWithAddress("");
    // The open handle goes to the observer or is closed here; otherwise it would have no owner.
    if (observer && dummy)
        observer->connectionSuccessful(dummy, grabber);
    else
        Imbrex_Close(grabber);
    return nullptr;
}

void QonConnector::connectorDone(QonGrabberConnection* connection)
{
    // The pointer is only compared, not dereferenced. If attempt A was replaced by B, a late
    // report from A does not match and B stays. Clearing the member also breaks the ownership
    // cycle between the connector and its attempt.
    if (iConnection.get() == connection) iConnection.reset();
}

void QonConnector::cancel(QObject*)
{
    if (!iConnection) return;
    // Moving empties iConnection before the attempt is told, so a nested cancel or a credential
    // sheet ending with 0 finds nothing to cancel again. The local reference keeps the attempt
    // alive through the call.
    std::shared_ptr<QonGrabberConnection> connection = std::move(iConnection);
    connection->cancelConnection();
}

// ---- Sheets ------------------------------------------------------------------------------------

void QonConnector::setProgressText(const QString& text)
{
    iProgressLabel->setText(text);
}

void QonConnector::endSheets()
{
    // The credential handlers read code 0 as a cancel, so ending a credential sheet that is still
    // up cancels an attempt still held in iConnection.
    UI_EndSheet(iProgressSheet, 0);
    UI_EndSheet(iAuthPasswordSheet, 0);
    UI_EndSheet(iAuthUsernamePasswordSheet, 0);
}

void QonConnector::beginProgressSheetForWindow(QWidget* window)
{
    endSheets();
    iProgressIndicator->setRange(0, 0);  // busy: animates
    // A sheet goes with the connector's interface and then ends without its
    // handler, so the handler may use this object.
    UI_BeginSheet(iProgressSheet, window, [this](QWidget* sheet, int code) { progressSheetDone(sheet, code); });
}

void QonConnector::progressSheetDone(QWidget*, int)
{
    iProgressIndicator->setRange(0, 1);
    iProgressIndicator->setValue(0);
}

void QonConnector::prepareKeychainButton(QCheckBox* button)
{
    // Set afresh for each sheet: without the must-store flag the box is unticked and enabled, so
    // an earlier tick does not carry over.
    button->setChecked(iMustStorePassword);
    button->setEnabled(!iMustStorePassword);
}

void QonConnector::beginPasswordSheetForWindow(QWidget* window)
{
    endSheets();
    // Tested after endSheets, since ending a credential sheet can drop the attempt whose grabberId
    // is needed below.
    if (!iConnection) return;
    iAuthPasswordPrompt->setText(QStringLiteral("Please enter password for %1:").arg(iConnection->grabberId()));
    iAuthPasswordField->clear();
    prepareKeychainButton(iAuthPasswordKeychainButton);
    if (UI_BeginSheet(iAuthPasswordSheet, window,
                      [this](QWidget* sheet, int code) { passwordSheetDone(sheet, code); }))
        iAuthPasswordField->setFocus();
}

void QonConnector::beginUsernamePasswordSheetForWindow(QWidget* window)
{
    endSheets();
    if (!iConnection) return;
    iAuthUsernamePasswordPrompt->setText(
        QStringLiteral("Please enter username and password for %1:").arg(iConnection->grabberId()));
    // Only the password is cleared. A user name typed before stays for another try, and the focus
    // below then goes to the password field.
    iAuthUsernamePasswordField->clear();
    prepareKeychainButton(iAuthUsernamePasswordKeychainButton);
    if (UI_BeginSheet(iAuthUsernamePasswordSheet, window,
                      [this](QWidget* sheet, int code) { usernamePasswordSheetDone(sheet, code); })) {
        if (iAuthUsernameField->text().isEmpty())
            iAuthUsernameField->setFocus();
        else
            iAuthUsernamePasswordField->setFocus();
    }
}

void QonConnector::passwordSheetDone(QWidget*, int returnCode)
{
    // Empty when cancel() already took the attempt; the sheet's result then has no receiver.
    if (!iConnection) return;
    // The copy keeps the attempt alive if connectorDone clears the member during cancelConnection.
    std::shared_ptr<QonGrabberConnection> connection = iConnection;
    if (returnCode == 0) {
        connection->cancelConnection();
        // Cleared only if still the same attempt, as a new one may have been started during the
        // cancel.
        if (iConnection == connection) iConnection.reset();
        return;
    }
    // No user name at all (nullopt) differs from an empty one typed in the other sheet. The flag
    // is read again because setMustStorePassword does not update an open sheet's box: flag true
    // with box unticked still gives true.
    connection->setUsername(std::nullopt, iAuthPasswordField->text(),
                            iMustStorePassword || iAuthPasswordKeychainButton->isChecked());
}

void QonConnector::usernamePasswordSheetDone(QWidget*, int returnCode)
{
    if (!iConnection) return;
    std::shared_ptr<QonGrabberConnection> connection = iConnection;
    if (returnCode == 0) {
        connection->cancelConnection();
        if (iConnection == connection) iConnection.reset();
        return;
    }
    connection->setUsername(iAuthUsernameField->text(), iAuthUsernamePasswordField->text(),
                            iMustStorePassword || iAuthUsernamePasswordKeychainButton->isChecked());
}

void QonConnector::authenticateWithPassword(QObject*)
{
    // Code 1 makes passwordSheetDone read the field and pass the password on; this slot does not
    // touch the attempt itself.
    UI_EndSheet(iAuthPasswordSheet, 1);
}

void QonConnector::authenticateWithUsernamePassword(QObject*)
{
    UI_EndSheet(iAuthUsernamePasswordSheet, 1);
}

void QonConnector::rememberInKeychain(QObject*)
{
    // The box's state is read when the sheet ends.
}
