#pragma once

// A QR code of a short text (the phone address), encoded by libqrencode and drawn as dark
// modules on white whatever the theme, since phone cameras read dark on light.

#include <string>
#include <vector>

#include <QString>
#include <QWidget>

namespace qm::app {

struct QrMatrix {
    int size = 0;            // modules per side
    std::vector<bool> dark;  // row by row

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// Throws std::runtime_error when the text does not fit a QR code.
QrMatrix encode_qr(const std::string& text);

class QrCodeView : public QWidget {
    Q_OBJECT

  public:
    // Light modules kept around the code, as readers expect.
    static constexpr int QUIET_ZONE = 4;

    explicit QrCodeView(QWidget* parent = nullptr);

    // The text the code carries; empty draws nothing.
    const QString& text() const { return text_; }
    void set_text(const QString& text);
    const QrMatrix& matrix() const { return matrix_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    QrMatrix matrix_;
};

}  // namespace qm::app
