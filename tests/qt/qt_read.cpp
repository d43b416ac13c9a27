// Reads Interleaf images through QImageReader, as a Qt program does, with the image plugin
// found on QT_PLUGIN_PATH. Built for Qt 5 and Qt 6 from this one source.
//
//   qt_read FILE|- OUT.pnm [--scaled WxH] [--limit MiB] [--format]
//       FILE, or standard input (a pipe: a sequential device), to a PPM, or a PGM when the
//       image is gray; says the format and size the reader gave before reading. --format
//       gives the reader the format name instead of letting it find the plugin by content.
//   qt_read --process OUT.pnm PROGRAM ARGUMENT...
//       The image a running QProcess writes (cat FILE, or a writer that pauses), read from the
//       process as a Qt program reads a child's output.
//   qt_read --templates IMAGES TEMPLATES
//       Every IMAGES/NAME.img against TEMPLATES/NAME.png, read from a file and from a
//       sequential device: the template's pixels.
#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include "sequential_file.h"

#include <cstdio>
#include <cstring>

namespace {

bool write_pnm(const QImage& image, const QString& name) {
    bool gray = image.allGray();
    QImage pixels = image.convertToFormat(gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    QFile out(name);
    if (!out.open(QIODevice::WriteOnly)) return false;
    QByteArray head = QByteArray(gray ? "P5\n" : "P6\n") + QByteArray::number(pixels.width()) +
                      " " + QByteArray::number(pixels.height()) + "\n255\n";
    out.write(head);
    qsizetype row = pixels.width() * (gray ? 1 : 3);
    for (int y = 0; y < pixels.height(); ++y) {
        out.write(reinterpret_cast<const char*>(pixels.constScanLine(y)), row);
    }
    return out.flush();
}

int read_from(QIODevice* device, const QString& output, const QStringList& args);

int read_one(const QStringList& args) {
    QString input = args.at(0), output = args.at(1);
    QFile file;
    bool opened = input == QStringLiteral("-")
                      ? file.open(stdin, QIODevice::ReadOnly)
                      : (file.setFileName(input), file.open(QIODevice::ReadOnly));
    if (!opened) {
        std::fprintf(stderr, "qt_read: can't open %s\n", qPrintable(input));
        return 2;
    }
    return read_from(&file, output, args);
}

int read_process(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(args.at(2), args.mid(3), QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        std::fprintf(stderr, "qt_read: can't start %s\n", qPrintable(args.at(2)));
        return 2;
    }
    int status = read_from(&process, args.at(1), {});
    process.waitForFinished();
    return status;
}

int read_from(QIODevice* device, const QString& output, const QStringList& args) {
    QImageReader reader(device, args.contains(QStringLiteral("--format")) ? "ileaf" : "");
    for (int i = 2; i + 1 < args.size(); ++i) {
        if (args.at(i) == QStringLiteral("--scaled")) {
            QStringList sides = args.at(i + 1).split(QLatin1Char('x'));
            reader.setScaledSize(QSize(sides.at(0).toInt(), sides.at(1).toInt()));
        }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        if (args.at(i) == QStringLiteral("--limit"))
            reader.setAllocationLimit(args.at(i + 1).toInt());
#endif
    }
    std::printf("format %s size %dx%d\n", reader.format().constData(), reader.size().width(),
                reader.size().height());
    QImage image;
    if (!reader.read(&image)) {
        std::printf("error %s\n", qPrintable(reader.errorString()));
        return 1;
    }
    std::printf("read %dx%d qformat %d\n", image.width(), image.height(), int(image.format()));
    if (!image.text(QStringLiteral("Truncated")).isEmpty())
        std::printf("truncated %s\n", qPrintable(image.text(QStringLiteral("Truncated"))));
    // What the plugin cost, without a copy of the image for the output.
    if (output == QStringLiteral("/dev/null")) return 0;
    return write_pnm(image, output) ? 0 : 2;
}

int read_templates(const QString& folder, const QString& templates) {
    int passed = 0, failed = 0;
    QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("*.img")}, QDir::Files, QDir::Name)) {
        QString path = dir.filePath(name);
        QString template_path =
            QDir(templates).filePath(name.left(name.size() - 4) + QStringLiteral(".png"));
        QImage expected(template_path, "png");
        for (bool sequential : {false, true}) {
            QFile file(path);
            sequential_file pipe(path, 4093);
            QIODevice* device = sequential ? static_cast<QIODevice*>(&pipe) : &file;
            device->open(QIODevice::ReadOnly);
            QImageReader reader(device);
            QByteArray format = reader.format();
            QImage image = reader.read();
            bool same = !image.isNull() && !expected.isNull() &&
                        image.convertToFormat(QImage::Format_RGB888) ==
                            expected.convertToFormat(QImage::Format_RGB888) &&
                        format == "ileaf";
            std::printf("%s %s%s: %s %dx%d\n", same ? "ok  " : "FAIL", qPrintable(name),
                        sequential ? " (sequential)" : "",
                        image.isNull() ? qPrintable(reader.errorString()) : "template's pixels",
                        image.width(), image.height());
            (same ? passed : failed)++;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed || !passed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() == 3 && args.at(0) == QStringLiteral("--templates")) {
        return read_templates(args.at(1), args.at(2));
    }
    if (args.size() >= 3 && args.at(0) == QStringLiteral("--process")) {
        return read_process(args);
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: qt_read FILE|- OUT [--scaled WxH] [--limit MiB] [--format]\n"
                             "       qt_read --templates IMAGES TEMPLATES\n");
        return 2;
    }
    return read_one(args);
}
