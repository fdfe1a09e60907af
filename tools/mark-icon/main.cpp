// mark-icon: the application's mark (MenuBarMark without the badge) as a square PNG of a given
// size and colour, for the icon theme. The packaged icons are drawn by the tray's own code, so
// they are the picture the tray shows.
//
// usage: mark-icon SIZE COLOR OUT.png    (SIZE 16 to 1024 pixels, COLOR as #rrggbb)
#include <cstdio>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <QStringList>

#include "KelmVododIdizor/MenuBarMark.h"

namespace {

int usage() {
  std::fputs("usage: mark-icon SIZE COLOR OUT.png    (SIZE 16 to 1024, COLOR as #rrggbb)\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Drawing needs no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 4) return usage();

  bool isNumber = false;
  const int size = arguments[1].toInt(&isNumber);
  const QColor color = QColor::fromString(arguments[2]);
  if (!isNumber || size < 16 || size > 1024 || !arguments[2].startsWith(QLatin1Char('#')) ||
      !color.isValid()) {
    return usage();
  }

  const QImage mark = KelmVododIdizor::MenuBarMark::image(
      false, color, size / qreal(KelmVododIdizor::MenuBarMark::size));
  if (mark.width() != size || mark.height() != size) {
    std::fprintf(stderr, "mark-icon: the mark came out %d x %d pixels, not %d x %d\n", mark.width(),
                 mark.height(), size, size);
    return 1;
  }
  QImage out = mark.convertToFormat(QImage::Format_ARGB32);
  out.setDevicePixelRatio(1);
  if (!out.save(arguments[3], "PNG")) {
    std::fprintf(stderr, "mark-icon: could not write %s\n", qPrintable(arguments[3]));
    return 1;
  }
  return 0;
}
