// Renders the program's bitmap assets from their SVG sources:
//   render_assets <source folder> <asset folder>
// writes quenmoral-ai.ico (several sizes) and brand-mark.png from quenmoral-ai.svg.
// The outputs are committed, so building the program never needs this tool.

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

// Returns a size × size ARGB image with the whole SVG drawn into it. The transparent fill comes
// first because a new QImage's pixels are uninitialised, and end() finishes painting before the
// image is copied out.
QImage render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    svg.render(&painter);
    painter.end();
    return image;
}

// Appends the value as two little-endian bytes, the byte order that icon and bitmap headers use,
// whatever the host's order is.
void put16(QByteArray& out, quint16 value) {
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&value), 2);
}

// Four-byte counterpart of put16, used for header sizes, lengths and offsets.
void put32(QByteArray& out, quint32 value) {
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&value), 4);
}

// Small sizes as 32-bit DIBs, which every reader understands; large ones as PNG, which
// Windows reads since Vista and which keeps the file small.
QByteArray icon_entry(const QImage& image) {
    const int size = image.width();
    QByteArray data;
    if (size > 64) {
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return data;
    }
    // Mask rows hold one bit per pixel, padded to a multiple of four bytes: 16 pixels give ((16 +
    // 31) / 32) * 4 = 4 bytes, and 48 give 8.
    const int mask_stride = ((size + 31) / 32) * 4;
    // A 40-byte BITMAPINFOHEADER: header size, width, height, one plane, 32 bits per pixel, no
    // compression, image bytes, then four zero fields for resolution and palette counts.
    put32(data, 40);
    put32(data, size);
    put32(data, size * 2);  // colour rows plus mask rows
    put16(data, 1);
    put16(data, 32);
    put32(data, 0);
    // Colour bytes plus mask bytes; for 16 pixels that is 16 * 16 * 4 + 4 * 16 = 1088.
    put32(data, size * size * 4 + mask_stride * size);
    put32(data, 0);
    put32(data, 0);
    put32(data, 0);
    put32(data, 0);
    // Bitmap rows run bottom to top, so the last scan line is written first, with each pixel
    // stored as blue, green, red, alpha.
    for (int y = size - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x) {
            const QRgb pixel = line[x];
            data.append(char(qBlue(pixel)));
            data.append(char(qGreen(pixel)));
            data.append(char(qRed(pixel)));
            data.append(char(qAlpha(pixel)));
        }
    }
    // The mask follows the colour rows, also bottom up; a set bit marks a fully transparent pixel.
    for (int y = size - 1; y >= 0; --y) {
        QByteArray row(mask_stride, '\0');
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < size; ++x) {
            if (qAlpha(line[x]) == 0) {
                // Pixel x lands in byte x / 8, most significant bit first: x = 10 sets 0x20 in
                // byte 1.
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
        data.append(row);
    }
    return data;
}

// Renders every size before writing the directory, because each directory entry needs its image's
// byte length and the offset where it starts.
QByteArray icon_file(QSvgRenderer& svg, const std::vector<int>& sizes) {
    std::vector<QByteArray> entries;
    for (int size : sizes) {
        entries.push_back(icon_entry(render(svg, size)));
    }
    QByteArray out;
    // Icon directory header: a reserved zero, type 1 for an icon, and the entry count.
    put16(out, 0);
    put16(out, 1);
    put16(out, quint16(sizes.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per size: 6 + 16 * 8 = 134
    // for the eight sizes main asks for.
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const int size = sizes[i];
        // Width and height get one byte each, and 0 stands for 256.
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(size >= 256 ? 0 : size));
        // No palette colours, then a reserved zero.
        out.append('\0');
        out.append('\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, quint32(entries[i].size()));
        put32(out, offset);
        // Each offset is the previous one plus that entry's length, which matches the order the
        // entries are appended below.
        offset += quint32(entries[i].size());
    }
    for (const QByteArray& entry : entries) {
        out.append(entry);
    }
    return out;
}

// Prints an error and returns false when the file cannot be opened or accepts fewer bytes than
// given; on success it prints the size.
bool write(const QString& path, const QByteArray& data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s (%lld bytes)\n", qPrintable(path), static_cast<long long>(data.size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Constructed before the argument check so the painter and SVG renderer below run with a Qt
    // GUI application in place.
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_assets <source folder> <asset folder>\n");
        // Exit status is 2 for wrong usage, and 1 for an unreadable SVG or a failed write.
        return 2;
    }
    const QString sources = QString::fromLocal8Bit(argv[1]);
    const QString assets = QString::fromLocal8Bit(argv[2]);

    QSvgRenderer mark(sources + "/quenmoral-ai.svg");
    if (!mark.isValid()) {
        std::fprintf(stderr, "cannot read %s/quenmoral-ai.svg\n", qPrintable(sources));
        return 1;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Drawn at 30 x 30; 128 pixels stay sharp on high-density screens.
    render(mark, 128).save(&buffer, "PNG");

    // && stops at the first failed write, so brand-mark.png is not written when the icon fails.
    // Size 256 takes the PNG branch of icon_entry, and the other sizes are stored as bitmaps.
    const bool ok =
        write(assets + "/quenmoral-ai.ico", icon_file(mark, {16, 20, 24, 32, 40, 48, 64, 256})) &&
        write(assets + "/brand-mark.png", png);
    return ok ? 0 : 1;
}
