#include "app/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include <utility>

namespace velmora {
namespace {

const QString kLockName = QStringLiteral("velmora-launcher.lock");
const QString kSocketName = QStringLiteral("velmora-launcher.socket");

// What a later start sends, and what the running launcher answers.
constexpr char kRaise[] = "raise\n";
constexpr char kRaised[] = "raised\n";

// How long a caller may keep the running launcher's socket open.
constexpr int kCallerTimeoutMs = 5000;

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), lock_(QDir(folder_).filePath(kLockName)) {
    // A launcher may run for days: its lock is stale only once its process is gone.
    lock_.setStaleLockTime(0);
    // Owner-only, so no other user can talk to this launcher.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::answer);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds wait) {
    if (folder_.isEmpty() || !QDir().mkpath(folder_)) {
        error_ = tr("No folder for the launcher's lock: %1").arg(folder_);
        return Claim::Unguarded;
    }
    const QDeadlineTimer deadline(wait);
    while (true) {
        if (lock_.tryLock(0)) {
            // A socket left by a launcher that was killed would refuse the name.
            const QString socketPath = QDir(folder_).filePath(kSocketName);
            QLocalServer::removeServer(socketPath);
            if (!server_.listen(socketPath)) {
                error_ = server_.errorString();
                return Claim::Unguarded;
            }
            return Claim::Primary;
        }
        if (lock_.error() != QLockFile::LockFailedError) {
            error_ = tr("The lock file %1 cannot be made").arg(lock_.fileName());
            return Claim::Unguarded;
        }
        // The launcher that holds the lock may not be listening yet, or may
        // just have ended; ask until one of the two settles it.
        if (askRunningLauncher(std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)))) {
            return Claim::HandedOver;
        }
        if (deadline.hasExpired()) {
            error_ = tr("Another launcher is running but does not answer");
            return Claim::NoAnswer;
        }
        QThread::msleep(50);
    }
}

void SingleInstance::release() {
    server_.close();
    lock_.unlock();
}

bool SingleInstance::askRunningLauncher(std::chrono::milliseconds wait) {
    const QDeadlineTimer deadline(wait);
    QLocalSocket socket;
    socket.connectToServer(QDir(folder_).filePath(kSocketName));
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
        return false;
    }
    socket.write(kRaise);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
        return false;
    }
    while (socket.bytesAvailable() < qint64(sizeof(kRaised) - 1)) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    return socket.read(sizeof(kRaised) - 1) == kRaised;
}

void SingleInstance::answer() {
    while (QLocalSocket* caller = server_.nextPendingConnection()) {
        connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
        // A caller that says nothing sensible in time is dropped.
        QTimer::singleShot(kCallerTimeoutMs, caller, [caller] { caller->abort(); });
        connect(caller, &QLocalSocket::readyRead, this, [this, caller] {
            if (caller->bytesAvailable() < qint64(sizeof(kRaise) - 1)) {
                return;
            }
            if (caller->read(sizeof(kRaise) - 1) == kRaise) {
                caller->write(kRaised);
                caller->flush();
                emit activationRequested();
            }
            caller->disconnectFromServer();
        });
    }
}

}  // namespace velmora
