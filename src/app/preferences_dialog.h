#pragma once

#include <QDialog>

#include <cstdint>

class QCheckBox;
class QSpinBox;

namespace velmora {

// The window's preferences: a limit on the download speed, on or off, in
// KB/s (KiB, as the figures line counts them), at least 64.
class PreferencesDialog final : public QDialog {
    Q_OBJECT

public:
    explicit PreferencesDialog(QWidget* parent = nullptr);

    // Bytes a second; 0: no limit.
    void setLimit(std::uint64_t bytesPerSecond);
    std::uint64_t limit() const;

private:
    QCheckBox* limitCheck_;
    QSpinBox* limitSpin_;
};

}  // namespace velmora
