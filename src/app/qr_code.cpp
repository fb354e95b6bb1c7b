/*
 * Encodes a text with libqrencode into a square QrMatrix of dark and light modules, which
 * QrCodeView paints. set_text re-encodes only when the text changes, then schedules a repaint.
 * paintEvent fits whole-pixel modules, plus the quiet zone, into the smaller side of the widget
 * and centres the result.
 */
#include "app/qr_code.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <QPainter>

#include <qrencode.h>

namespace qm::app {

QrMatrix encode_qr(const std::string& text) {
    // Level M: a phone screen photographed at an angle still reads.
    const std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    // The library returns null when it cannot encode, for example when the text is too long for
    // any version.
    if (!code) {
        throw std::runtime_error("无法生成二维码");
    }
    QrMatrix matrix;
    matrix.size = code->width;
    // The library's data holds width × width bytes, one per module, row by row.
    matrix.dark.resize(static_cast<std::size_t>(code->width) * code->width);
    for (std::size_t i = 0; i < matrix.dark.size(); ++i) {
        matrix.dark[i] = (code->data[i] & 1) != 0;  // the low bit is the module's colour
    }
    return matrix;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qrCode"));
}

void QrCodeView::set_text(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    // An empty text gives an empty matrix, so paintEvent draws nothing.
    matrix_ = text.isEmpty() ? QrMatrix{} : encode_qr(text.toStdString());
    update();
}

void QrCodeView::paintEvent(QPaintEvent*) {
    if (matrix_.size == 0) {
        return;
    }
    // Whole pixels per module keep the edges sharp for the camera.
    const int span = matrix_.size + 2 * QUIET_ZONE;
    // For example, with 25 modules the span is 33. In a 200×150 widget each module is then 150/33
    // = 4 px, the side is 132 and the origin is (34, 9).
    const int module = std::max(1, std::min(width(), height()) / span);
    const int side = module * span;
    const QPoint origin((width() - side) / 2, (height() - side) / 2);

    QPainter painter(this);
    // The white square also covers the quiet zone, whatever the widget's background.
    painter.fillRect(QRect(origin, QSize(side, side)), Qt::white);
    for (int y = 0; y < matrix_.size; ++y) {
        for (int x = 0; x < matrix_.size; ++x) {
            if (matrix_.at(x, y)) {
                painter.fillRect(origin.x() + (x + QUIET_ZONE) * module,
                                 origin.y() + (y + QUIET_ZONE) * module, module, module, Qt::black);
            }
        }
    }
}

}  // namespace qm::app
