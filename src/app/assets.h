#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QImage>
#include <QString>

namespace qm::app {

// Full path of the asset file `name`: the `assets` folder beside the executable (build tree,
// Windows installation), else the one of an installed Linux tree (share/quenmoral-ai/assets).
// When neither holds the file, the first of those paths; a missing file leaves its icon empty.
QString asset_path(const QString& name);

// The picture of the image file at `path`, read as the format its suffix names (a null image
// when it is not one). QPixmap(path) and QImageReader(path) first load every image plugin to
// ask whether it knows the file, even for a format Qt reads itself.
QImage read_image(const QString& path);

// The icon of the image file at `path`, read when it is first drawn or asked for its sizes
// (QIcon's own constructor decodes every image of the file at once).
QIcon file_icon(const QString& path);

// The program's icon (quenmoral-ai.ico) for the application, the window and the tray. The
// file holds every size from 16 to 256 pixels and is decoded whole, so it is read once: the
// application's window icon is that copy once set; before that, a copy that reads the file
// when first used (a tray that no system shows never reads it).
QIcon app_icon();

// Gives `button` a line icon of the window's own resources (":/qm/<name>.svg") in the text
// colour of the light or dark theme, at the button's icon size and screen. Symbols as drawings,
// not as text: the window's faces have no gear or circular arrow, and a fallback face just for
// them costs a font file's pages.
void set_line_icon(QAbstractButton& button, const QString& name, bool light);

}  // namespace qm::app
