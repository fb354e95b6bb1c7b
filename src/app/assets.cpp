#include "app/assets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QStringList>
#include <QSvgRenderer>

#include "app/style.h"

namespace qm::app {

QString asset_path(const QString& name) {
    const QDir program(QCoreApplication::applicationDirPath());
    const QStringList folders{
        program.filePath(QStringLiteral("assets")),
        QDir::cleanPath(program.filePath(QStringLiteral(QM_INSTALLED_ASSETS))),
    };
    for (const QString& folder : folders) {
        const QString candidate = QDir(folder).filePath(name);
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return QDir(folders.front()).filePath(name);
}

namespace {

// Qt's reader otherwise first loads every image plugin to ask whether it knows the file.
void read_as_named(QImageReader& reader, const QString& path) {
    reader.setFileName(path);
    reader.setFormat(QFileInfo(path).suffix().toLatin1().toLower());
    reader.setAutoDetectImageFormat(false);
}

// A QIcon made from a file decodes every image in it at once; this one reads the file when
// the icon is first drawn or asked for its sizes, then answers as that icon would.
class FileIconEngine final : public QIconEngine {
  public:
    explicit FileIconEngine(QString path) : path_(std::move(path)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, 1.0, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    // Asked before any drawing (a tray refuses to show an empty icon): an icon file that is
    // there counts until it has been read.
    bool isNull() override { return loaded_ ? icon_.isNull() : !QFileInfo(path_).isFile(); }
    QString key() const override { return QStringLiteral("QuenmoralFileIconEngine"); }
    QIconEngine* clone() const override { return new FileIconEngine(*this); }

  private:
    // Every image of the file, as QIcon(path) takes them, but read as the format the name
    // says.
    const QIcon& icon() {
        if (!loaded_) {
            loaded_ = true;
            QImageReader reader;
            read_as_named(reader, path_);
            // read() does not move on by itself; jumpToNextImage() says when the file ends.
            for (bool more = true; more;) {
                const QImage image = reader.read();
                if (image.isNull()) {
                    break;
                }
                icon_.addPixmap(QPixmap::fromImage(image));
                more = reader.jumpToNextImage();
            }
        }
        return icon_;
    }

    QString path_;
    QIcon icon_;
    bool loaded_ = false;
};

}  // namespace

QImage read_image(const QString& path) {
    QImageReader reader;
    read_as_named(reader, path);
    return reader.read();
}

QIcon file_icon(const QString& path) {
    return QIcon(new FileIconEngine(path));
}

QIcon app_icon() {
    const QIcon set = QGuiApplication::windowIcon();
    return set.isNull() ? file_icon(asset_path(QStringLiteral("quenmoral-ai.ico"))) : set;
}

void set_line_icon(QAbstractButton& button, const QString& name, bool light) {
    QFile file(QStringLiteral(":/qm/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly)) {
        button.setIcon(QIcon());
        return;
    }
    const std::string_view colour = (light ? LIGHT_PALETTE : DARK_PALETTE).text;
    QByteArray svg = file.readAll();
    svg.replace("currentColor", QByteArray(colour.data(), static_cast<qsizetype>(colour.size())));
    QSvgRenderer renderer(svg);
    const qreal pixel_ratio = button.devicePixelRatioF();
    QPixmap pixmap(button.iconSize() * pixel_ratio);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(pixel_ratio);
    button.setIcon(QIcon(pixmap));
}

}  // namespace qm::app
