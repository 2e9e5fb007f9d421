/*
 * Builds a dialog with one check box and a spin box for the download speed limit in KiB/s. The
 * check box enables the spin box. setLimit and limit convert between that state and bytes per
 * second, where 0 means no limit.
 */
#include "app/preferences_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "net/transfer_control.h"

namespace velmora {
namespace {

constexpr int kSmallestKiB = static_cast<int>(net::TransferControl::kSmallestLimit / 1024);
constexpr int kLargestKiB = 1024 * 1024;  // 1 GiB/s
constexpr int kDefaultKiB = 4 * 1024;

}  // namespace

PreferencesDialog::PreferencesDialog(QWidget* parent)
    : QDialog(parent), limitCheck_(new QCheckBox(this)), limitSpin_(new QSpinBox(this)) {
    setWindowTitle(tr("Preferences"));
    limitCheck_->setObjectName(QStringLiteral("limitCheck"));
    limitCheck_->setText(tr("&Limit the download speed to"));
    limitSpin_->setObjectName(QStringLiteral("limitSpin"));
    limitSpin_->setRange(kSmallestKiB, kLargestKiB);
    limitSpin_->setSingleStep(kSmallestKiB);
    limitSpin_->setSuffix(tr(" KB/s"));
    limitSpin_->setAccessibleName(tr("Download speed limit in KB/s"));
    limitSpin_->setValue(kDefaultKiB);
    limitSpin_->setEnabled(false);
    // The spin box starts disabled at the default so that it follows the unchecked box.
    connect(limitCheck_, &QCheckBox::toggled, limitSpin_, &QSpinBox::setEnabled);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* row = new QHBoxLayout;
    row->addWidget(limitCheck_);
    row->addWidget(limitSpin_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
}

void PreferencesDialog::setLimit(std::uint64_t bytesPerSecond) {
    limitCheck_->setChecked(bytesPerSecond != 0);
    if (bytesPerSecond != 0) {
        // Dividing by 1024 truncates, and values out of range are pulled to the bounds. For
        // example, 5,000,000 B/s shows as 4882, and a nonzero value under the smallest limit shows
        // as the smallest. A zero only unchecks the box and leaves the shown value alone.
        const auto kib = std::clamp<std::uint64_t>(bytesPerSecond / 1024, kSmallestKiB, kLargestKiB);
        limitSpin_->setValue(static_cast<int>(kib));
    }
}

std::uint64_t PreferencesDialog::limit() const {
    if (!limitCheck_->isChecked()) return 0;
    // Round trips lose the remainder: 4882 gives 4,999,168 bytes a second.
    return static_cast<std::uint64_t>(limitSpin_->value()) * 1024;
}

}  // namespace velmora
