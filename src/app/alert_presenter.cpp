/*
 * Shows an Alert as a modal QMessageBox and answers with the index of the button pressed;
 * makeMessageBoxAlertPresenter hands the implementation out as a shared AlertPresenter. The title
 * is the application's display name. Critical alerts get the critical icon, other alerts the
 * window icon at the message box's icon size. Buttons are added in list order, so a box index is a
 * list index.
 */
#include "app/alert_presenter.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

class MessageBoxAlertPresenterImpl final : public AlertPresenter {
public:
    int runModal(QWidget* parent, const Alert& alert) override {
        QMessageBox box(parent);
        box.setWindowTitle(QApplication::applicationDisplayName());
        box.setText(alert.message);
        if (alert.informativeText) {
            box.setInformativeText(*alert.informativeText);
        }
        if (alert.style == AlertStyle::Critical) {
            box.setIcon(QMessageBox::Critical);
        } else if (const QIcon icon = QApplication::windowIcon(); !icon.isNull()) {
            const int size = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
            box.setIconPixmap(icon.pixmap(size));
        }

        // Every button gets the same role: QMessageBox orders buttons of
        // different roles by the desktop's conventions, which would reorder
        // "Cancel" and "Uninstall" on some desktops.
        std::vector<QPushButton*> buttons;
        for (const QString& title : alert.buttons) {
            buttons.push_back(box.addButton(title, QMessageBox::ActionRole));
        }
        // With an empty button list no default or escape button is set.
        if (!buttons.empty()) {
            box.setDefaultButton(buttons.front());
            // Escape therefore answers 0, the first button, rather than -1.
            box.setEscapeButton(buttons.front());
        }

        box.exec();

        // A box closed without one of these buttons gives -1; with buttons {OK, Show Logs},
        // pressing Show Logs gives 1.
        const auto chosen = std::find(buttons.begin(), buttons.end(), box.clickedButton());
        return chosen == buttons.end() ? -1 : static_cast<int>(chosen - buttons.begin());
    }
};

}  // namespace

std::shared_ptr<AlertPresenter> makeMessageBoxAlertPresenter() {
    return std::make_shared<MessageBoxAlertPresenterImpl>();
}

}  // namespace velmora
