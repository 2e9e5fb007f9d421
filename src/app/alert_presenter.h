#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QWidget;

namespace velmora {

enum class AlertStyle {
    // Questions and notices: shown with the application's icon.
    Plain,
    // Failures: shown with the critical icon.
    Critical,
};

// What a modal alert shows. The window never builds message boxes itself, so
// that tests can answer its questions without a person in front of a screen.
struct Alert {
    AlertStyle style = AlertStyle::Plain;
    QString message = {};
    // Shown under the message only when present; an empty text still counts
    // as present.
    std::optional<QString> informativeText = std::nullopt;
    // Button titles in the order they are shown. The first one is the default
    // button and also answers Escape, so a destructive choice never belongs
    // first.
    QStringList buttons = {};

    bool operator==(const Alert&) const = default;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;

    // Shows `alert` modally over `parent` (may be null) on the main thread and
    // returns the index of the chosen button in `alert.buttons`, or -1 when
    // the alert went away without one.
    virtual int runModal(QWidget* parent, const Alert& alert) = 0;
};

// The presenter for players: a QMessageBox per alert.
std::shared_ptr<AlertPresenter> makeMessageBoxAlertPresenter();

}  // namespace velmora
