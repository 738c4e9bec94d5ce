// Network connection attempts: the attempt's start, its worker (open, the
// minimum progress time, login), the credentials procedure with the
// keychain and the prompt that waits in the condition lock, the answer and
// cancellation on the main thread, the reports; the dummy connection and the
// UTF-8 helpers.
#include "mac/common/ConnectUI/QonConnection.h"

#include "grabber/imbrex_net.h"
#include "grabber/qon_proto.h"
#include "mac/common/ConnectUI/QonConnector.h"
#include "mac/common/Config/src/ZetAuthStore.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include <strings.h>

namespace {

std::atomic<int32_t> g_minimumProgress{QON_CONNECT_MINIMUM_PROGRESS};
std::atomic<int32_t> g_promptPause{QON_CONNECT_PROMPT_PAUSE};

void Wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty()) explicit_bzero(bytes.data(), size_t(bytes.size()));
}

} // namespace

void QonConnection_SetMinimumProgress(int32_t milliseconds)
{
    g_minimumProgress.store(milliseconds < 0 ? QON_CONNECT_MINIMUM_PROGRESS : milliseconds);
}

void QonConnection_SetPromptPause(int32_t milliseconds)
{
    g_promptPause.store(milliseconds < 0 ? QON_CONNECT_PROMPT_PAUSE : milliseconds);
}

// ---- UTF-8 ---------------------------------------------------------------------------

size_t QonConnection_CopyText(char* to, size_t size, const QString& text)
{
    if (!to || size == 0) return 0;
    QByteArray bytes = text.toUtf8();
    size_t n = std::min(size_t(bytes.size()), size - 1);
    // Back up to the first byte of the character that would be split: a
    // continuation byte (10xxxxxx) never starts one.
    while (n > 0 && n < size_t(bytes.size()) && (uint8_t(bytes[qsizetype(n)]) & 0xC0) == 0x80) --n;
    std::memcpy(to, bytes.constData(), n);
    to[n] = '\0';
    Wipe(bytes);  // it may hold a password
    return n;
}

bool QonConnection_IsUtf8(const char* text, size_t length)
{
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        const uint8_t c = s[i];
        size_t more;
        uint32_t value;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        if (length - i <= more) return false;
        for (size_t k = 1; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            value = value << 6 | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// ---- Creation ------------------------------------------------------------------------

std::shared_ptr<QonGrabberConnection> QonGrabberConnection::initWithConnector(
    std::shared_ptr<QonConnector> connector, const QString& location, QWidget* window,
    std::shared_ptr<QonConnectionObserver> observer)
{
    std::shared_ptr<QonGrabberConnection> c(new (std::nothrow) QonGrabberConnection());
    if (!c) return nullptr;
    c->iLocation = location;
    c->iLocationUtf8 = location.toStdString();
    if (location.isEmpty() || !Qon_ParseAddress(c->iLocationUtf8.c_str(), &c->iIPaddr, &c->iPort)) return nullptr;
    if (!c->init(std::move(connector), window, std::move(observer))) return nullptr;
    return c;
}

std::shared_ptr<QonGrabberConnection> QonGrabberConnection::initWithConnector(
    std::shared_ptr<QonConnector> connector, uint32_t address, uint16_t port, QWidget* window,
    std::shared_ptr<QonConnectionObserver> observer)
{
    if (address == 0) return nullptr;
    std::shared_ptr<QonGrabberConnection> c(new (std::nothrow) QonGrabberConnection());
    if (!c) return nullptr;
    c->iIPaddr = address;
    c->iPort = port;
    QString location = QStringLiteral("%1.%2.%3.%4")
                           .arg(address >> 24)
                           .arg(address >> 16 & 0xFF)
                           .arg(address >> 8 & 0xFF)
                           .arg(address & 0xFF);
    if (port != 0 && port != QON_PORT) location += QStringLiteral(":%1").arg(port);
    c->iLocation = location;
    c->iLocationUtf8 = location.toStdString();
    if (!c->init(std::move(connector), window, std::move(observer))) return nullptr;
    return c;
}

std::shared_ptr<QonGrabberConnection> QonGrabberConnection::initWithConnector(
    std::shared_ptr<QonConnector> connector, Imbrexor* grabber, QWidget* window,
    std::shared_ptr<QonConnectionObserver> observer)
{
    if (!grabber) return nullptr;
    std::shared_ptr<QonGrabberConnection> c(new (std::nothrow) QonGrabberConnection());
    if (!c) {
        Imbrex_Close(grabber);
        return nullptr;
    }
    c->iGrabber = grabber;  // ours from here on
    const char* location = Imbrex_GetLocation(grabber);
    c->iLocation = QString::fromUtf8(location ? location : "");
    c->iLocationUtf8 = c->iLocation.toStdString();
    c->setGrabberId(Imbrex_GetId(grabber));
    if (!c->init(std::move(connector), window, std::move(observer))) return nullptr;
    return c;
}

bool QonGrabberConnection::init(std::shared_ptr<QonConnector> connector, QWidget* window,
                                std::shared_ptr<QonConnectionObserver> observer)
{
    if (!connector) return false;
    iConnector = std::move(connector);
    iWindow = window;
    iObserver = std::move(observer);
    start();
    return true;
}

QonGrabberConnection::~QonGrabberConnection()
{
    if (iGrabber) Imbrex_Close(iGrabber);  // opened, never handed over
    explicit_bzero(iAnsweredPassword, sizeof iAnsweredPassword);
}

QString QonGrabberConnection::grabberId() const
{
    std::lock_guard<std::mutex> l(iGrabberIdLock);
    return iGrabberId;
}

void QonGrabberConnection::setGrabberId(const char* id)
{
    QString text = QString::fromUtf8(id ? id : "");
    std::lock_guard<std::mutex> l(iGrabberIdLock);
    iGrabberId = std::move(text);
}

// ---- The attempt -------------------------------------------------------------------------

void QonGrabberConnection::start()
{
    iConnector->setProgressText(QStringLiteral("Connecting to %1").arg(iLocation));
    iConnector->beginProgressSheetForWindow(iWindow);
    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    try {
        std::thread([self]() mutable { connectThread(std::move(self)); }).detach();
    } catch (...) {
        // No worker: the attempt fails as an open that failed would, after
        // the caller has its object.
        iError = 1;
        UI_PerformOnMainThread([self] {
            self->notifyObserverOnFailure();
            self->done();
        },
                               false);
    }
}

void QonGrabberConnection::connectThread(std::shared_ptr<QonGrabberConnection> self)
{
    try {
        self->connectThread();
    } catch (...) {
        // Ends the attempt quietly; the connector still learns it is over.
    }
    // The last step takes the worker's reference along, so the connection
    // goes on the main thread.
    UI_PerformOnMainThread([self = std::move(self)] { self->done(); }, false);
}

void QonGrabberConnection::connectThread()
{
    const auto showUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_minimumProgress.load());
    if (!iGrabber) {
        Imbrexor* grabber = ImbrexNet_OpenLocation(iLocationUtf8.c_str());
        if (grabber) {
            setGrabberId(Imbrex_GetId(grabber));
            iGrabber = grabber;
        }
    }
    std::this_thread::sleep_until(showUntil);

    if (!iGrabber) {
        iError = 1;
        notifyObserver(Report::Failure);
        return;
    }
    if (!ImbrexNet_IsProtected(iGrabber)) {
        notifyObserver(Report::Success);
        return;
    }
    const int result = ImbrexNet_Auth(iGrabber, QonConnectAuthProc, this);
    if (result == IMBREX_AUTH_GIVEN_UP) {
        notifyObserver(Report::Cancel);
    } else if (result == IMBREX_AUTH_NOT_NEEDED || result == IMBREX_AUTH_OK) {
        if (result == IMBREX_AUTH_OK) commitCredentials();
        notifyObserver(Report::Success);
    } else {
        iError = 1;
        notifyObserver(Report::Failure);
    }
}

void QonGrabberConnection::notifyObserver(Report report)
{
    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    UI_PerformOnMainThread([self, report] {
        switch (report) {
        case Report::Success: self->notifyObserverOnSuccess(); break;
        case Report::Failure: self->notifyObserverOnFailure(); break;
        case Report::Cancel: self->notifyObserverOnCancel(); break;
        }
    },
                           false);
}

// ---- Credentials (worker thread) ------------------------------------------------------------

int QonConnectAuthProc(char* username, char* password, void* context)
{
    return static_cast<QonGrabberConnection*>(context)->authCallback(username, password);
}

int QonGrabberConnection::authCallback(char* username, char* password)
{
    const int32_t n = iAttempts++;
    if (n == 0) {
        // The stored entry is tried first, and only once.
        const std::string id = grabberId().toStdString();
        if (ZetAuthStore_Get(id.c_str(), username, username ? int32_t(QON_CONNECT_USER_SIZE) : 0, password,
                             password ? int32_t(QON_CONNECT_PASSWORD_SIZE) : 0))
            return 1;
    }
    // A login with what the user typed last time was refused (or none was
    // made yet): nothing of it may be kept.
    iAnswered = false;
    explicit_bzero(iAnsweredPassword, sizeof iAnsweredPassword);
    if (!authPrompt(username, password)) return 0;
    return 1;
}

bool QonGrabberConnection::authPrompt(char* username, char* password)
{
    iLock.lock();
    if (iCancelled.load()) {
        // Cancelled before the prompt: condition 0 would wait for an answer
        // that nobody can give any more.
        iLock.unlock();
        return false;
    }
    iUsername = username;
    iPassword = password;
    iRememberInKeychain = false;
    iLock.unlockWithCondition(0);

    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    UI_PerformOnMainThread([self] { self->authDialog(); }, false);

    iLock.lockWhenCondition(1);
    const bool answered = !iCancelled.load();
    if (answered) {
        // Kept for the keychain until the login's result is known.
        iAnswered = true;
        iHasUser = username != nullptr;
        std::memcpy(iAnsweredUser, username ? username : "", username ? QON_CONNECT_USER_SIZE : 1);
        std::memcpy(iAnsweredPassword, password, QON_CONNECT_PASSWORD_SIZE);
        iAnsweredRemember = iRememberInKeychain;
    }
    // The buffers belong to the login again: a late answer writes nothing.
    iUsername = nullptr;
    iPassword = nullptr;
    iLock.unlock();

    std::this_thread::sleep_for(std::chrono::milliseconds(g_promptPause.load()));
    return answered;
}

void QonGrabberConnection::commitCredentials()
{
    // Called once a login succeeded: with the user's last answer when the
    // user was asked, not at all when the stored entry worked.
    if (!iAnswered) return;
    iAnswered = false;
    iLock.lock();
    const bool cancelled = iCancelled.load();
    iLock.unlock();
    if (!cancelled) {
        const std::string id = grabberId().toStdString();
        if (iAnsweredRemember)
            ZetAuthStore_Put(id.c_str(), iHasUser ? iAnsweredUser : nullptr, iAnsweredPassword);
        else
            ZetAuthStore_Delete(id.c_str());
    }
    explicit_bzero(iAnsweredPassword, sizeof iAnsweredPassword);
}

// ---- Prompt and answer (main thread) --------------------------------------------------------------

void QonGrabberConnection::authDialog()
{
    // Only while nobody answered or cancelled meanwhile. Only the main thread
    // moves the condition from 0 to 1, so the sheet may begin after the lock
    // is released (a sheet that ends another never runs under it).
    iLock.lock();
    const bool waiting = iLock.condition() == 0;
    const bool withUser = iUsername != nullptr;
    iLock.unlock();
    if (!waiting) return;
    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    std::shared_ptr<QonConnector> connector = iConnector;
    if (withUser)
        connector->beginUsernamePasswordSheetForWindow(iWindow);
    else
        connector->beginPasswordSheetForWindow(iWindow);
}

void QonGrabberConnection::setUsername(const std::optional<QString>& username, const QString& password,
                                       bool keychain)
{
    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    iLock.lock();
    if (iUsername) QonConnection_CopyText(iUsername, QON_CONNECT_USER_SIZE, username.value_or(QString()));
    if (iPassword) QonConnection_CopyText(iPassword, QON_CONNECT_PASSWORD_SIZE, password);
    iRememberInKeychain = keychain;
    iLock.unlockWithCondition(1);
    std::shared_ptr<QonConnector> connector = iConnector;
    connector->setProgressText(QStringLiteral("Authenticating..."));
    connector->beginProgressSheetForWindow(iWindow);
}

void QonGrabberConnection::cancelConnection()
{
    // The flag is tested before the lock: ending the sheets below calls back
    // into this method, which must return at once.
    if (iCancelled.load()) return;
    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    iLock.lock();
    iCancelled.store(true);
    iLock.unlockWithCondition(1);  // a worker waiting for credentials wakes and gives up
    std::shared_ptr<QonConnector> connector = iConnector;
    connector->endSheets();
    if (iReported) return;
    iReported = true;
    if (iObserver) iObserver->connectionCancelled(self);
}

// ---- Reports (main thread) --------------------------------------------------------------------------

void QonGrabberConnection::notifyObserverOnSuccess()
{
    if (iCancelled.load() || iReported) return;
    iReported = true;
    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    std::shared_ptr<QonConnector> connector = iConnector;
    connector->endSheets();
    Imbrexor* grabber = iGrabber;
    iGrabber = nullptr;  // the observer's now
    if (iObserver)
        iObserver->connectionSuccessful(self, grabber);
    else
        Imbrex_Close(grabber);
}

void QonGrabberConnection::notifyObserverOnFailure()
{
    if (iCancelled.load() || iReported) return;
    iReported = true;
    auto self = std::static_pointer_cast<QonGrabberConnection>(shared_from_this());
    std::shared_ptr<QonConnector> connector = iConnector;
    connector->endSheets();
    if (iObserver) iObserver->connectionFailed(self, iError);
}

void QonGrabberConnection::notifyObserverOnCancel()
{
    cancelConnection();
}

void QonGrabberConnection::done()
{
    std::shared_ptr<QonConnector> connector = iConnector;
    connector->connectorDone(this);
}

// ---- Dummy connection ---------------------------------------------------------------------------------

std::shared_ptr<QonDummyConnection> QonDummyConnection::initWithAddress(const char* address)
{
    if (!address || !QonConnection_IsUtf8(address, std::strlen(address))) return nullptr;
    std::shared_ptr<QonDummyConnection> c(new (std::nothrow) QonDummyConnection());
    if (!c) return nullptr;
    c->iAddress = QString::fromUtf8(address);
    return c;
}
