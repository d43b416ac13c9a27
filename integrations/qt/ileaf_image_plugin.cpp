// A Qt image plugin for Interleaf images, so that every program that reads images through
// QImageReader (Dolphin's and Gwenview's thumbnails and views, Okular, Krita's import, any Qt
// program) reads them. One source for Qt 5 and Qt 6. It decodes through libileaf's public API,
// reading from the device as rows are decoded: the header alone for the size and format, and
// never more than the image. Each reader has its own decoder, so reading on many threads at
// once is safe.
//
// On a device of known size (a file) the header is checked against the size before anything
// is allocated. A sequential device (a pipe, a QProcess, a socket) has no size and its bytes
// may come late: they are appended to the decoder as they arrive, waiting up to 30 s for each
// block, and the image is allocated only once the decoder has rows to give (memory until then
// holds only bytes the file really has). The padding a truncated file would need is counted in
// the QImage's bytes. Qt 6's allocation limit (QImageReader::setAllocationLimit, 128 MiB by
// default in Qt 6.4) is honoured on top.
//
// A truncated image is shown padded (the missing bytes as 255), as ileaf2pnm, GNOME and the
// browser page show it: what is there of an image is what its reader came for. The library's
// message goes to the log as a warning, and into the image's text "Truncated", so that a
// program that asks can tell the padded image from a whole one.
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QVariant>
#include <QtCore/QtGlobal>
#include <QtGui/QImage>
#include <QtGui/QImageIOHandler>
#include <QtGui/QImageIOPlugin>

#include "ileaf.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 header_peek = 4;
// A sequential device that has no bytes yet is waited for this long before its end is assumed
// (QProcess and sockets say sooner when they end).
constexpr int sequential_wait_ms = 30000;

bool has_magic(const QByteArray& start) {
    return start.size() >= header_peek && (start.startsWith(QByteArray("\x89OPS", 4)) ||
                                           start.startsWith(QByteArray("SPO\x89", 4)));
}

ptrdiff_t read_device(void* user, void* buffer, size_t size) {
    auto* device = static_cast<QIODevice*>(user);
    return static_cast<ptrdiff_t>(device->read(
        static_cast<char*>(buffer), static_cast<qint64>(std::min<size_t>(size, 1 << 30))));
}

QString file_name(QIODevice* device) {
    if (auto* file = qobject_cast<QFile*>(device); file && !file->fileName().isEmpty()) {
        return file->fileName();
    }
    return QStringLiteral("image");
}

// What QImage holds for a row of the format (its bytesPerLine): the padding of a truncated
// file is counted in it.
quint64 held_row_bytes(QImage::Format format, int width) {
    int depth = format == QImage::Format_Mono ? 1 : format == QImage::Format_RGB888 ? 24 : 8;
    return (quint64(width) * quint64(depth) + 31) / 32 * 4;
}

class ileaf_handler : public QImageIOHandler {
  public:
    ileaf_handler() = default;
    ileaf_handler(const ileaf_handler&) = delete;
    ileaf_handler& operator=(const ileaf_handler&) = delete;
    ~ileaf_handler() override { ileaf_decoder_free(decoder_); }

    bool canRead() const override {
        // Once the header is read the magic number is no longer ahead of the device.
        if (started_) return status_ == ILEAF_OK && !done_;
        if (!can_read(device())) return false;
        setFormat("ileaf");
        return true;
    }

    // A running process or a socket may not have written its first bytes yet: they are
    // waited for as the rows are.
    static bool can_read(QIODevice* device) {
        if (!device) return false;
        while (device->isSequential() && device->bytesAvailable() < header_peek &&
               device->waitForReadyRead(sequential_wait_ms)) {
        }
        return has_magic(device->peek(header_peek));
    }

    bool read(QImage* image) override;

    bool supportsOption(ImageOption option) const override {
        return option == Size || option == ImageFormat || option == ScaledSize;
    }

    QVariant option(ImageOption option) const override {
        if (option == ScaledSize) return scaled_size_;
        if ((option != Size && option != ImageFormat) || !const_cast<ileaf_handler*>(this)->start())
            return {};
        if (option == Size) return QSize(int(info_.width), int(info_.height));
        return int(full_format());
    }

    void setOption(ImageOption option, const QVariant& value) override {
        if (option == ScaledSize) scaled_size_ = value.toSize();
    }

  private:
    bool start();
    bool fail(int status);
    int append_more();
    QImage::Format full_format() const {
        if (info_.depth == 1) return QImage::Format_Mono;
        if (info_.colormap_entries > 0 && info_.depth == 8) return QImage::Format_Indexed8;
        return info_.channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    }

    ileaf_decoder* decoder_ = nullptr;
    bool sequential_ = false, ended_ = false;
    QByteArray name_;
    ileaf_info info_ = {};
    int status_ = ILEAF_OK; // the header's, once read
    bool started_ = false, done_ = false;
    QSize scaled_size_;
};

bool ileaf_handler::fail(int status) {
    status_ = status;
    qWarning("%s", ileaf_message(decoder_));
    return false;
}

// A sequential device (a pipe, a QProcess, a socket) has no size and may not have its bytes
// yet: they are appended to the decoder as they come, waiting for more when there are none,
// until the device ends (a read error, or no bytes within the wait). A sequential device's
// atEnd() is true whenever its buffer is empty, so it can't tell.
int ileaf_handler::append_more() {
    char block[1 << 16];
    QIODevice* source = device();
    for (;;) {
        qint64 count = source->read(block, sizeof block);
        if (count > 0) return ileaf_append(decoder_, block, size_t(count));
        if (count < 0 ||
            (source->bytesAvailable() == 0 && !source->waitForReadyRead(sequential_wait_ms) &&
             source->bytesAvailable() == 0)) {
            ended_ = true;
            return ileaf_finish(decoder_);
        }
    }
}

// The header, read once: for the size and format options and for read().
bool ileaf_handler::start() {
    if (started_) return status_ == ILEAF_OK;
    started_ = true;
    decoder_ = ileaf_decoder_new();
    if (!decoder_ || !device()) {
        status_ = ILEAF_ERROR_NO_MEMORY;
        return false;
    }
    name_ = file_name(device()).toLocal8Bit();
    ileaf_set_name(decoder_, name_.constData());
    sequential_ = device()->isSequential();
    if (!sequential_) {
        ileaf_set_reader(decoder_, read_device, device());
        ileaf_set_source_size(decoder_, static_cast<quint64>(std::max<qint64>(
                                            0, device()->size() - device()->pos())));
    }
    int status = sequential_ ? append_more() : ILEAF_OK;
    if (status == ILEAF_OK) status = ileaf_read_info(decoder_, &info_);
    while (sequential_ && status == ILEAF_NEED_MORE) {
        status = append_more();
        if (status == ILEAF_OK) status = ileaf_read_info(decoder_, &info_);
    }
    if (status != ILEAF_OK) return fail(status);
    return true;
}

bool ileaf_handler::read(QImage* image) {
    if (done_ || !start()) return false;
    done_ = true;

    QSize size(int(info_.width), int(info_.height));
    QImage::Format format = full_format();
    bool scaled = scaled_size_.isValid() && !scaled_size_.isEmpty() && scaled_size_ != size;
    // Smaller: area-averaged rows from the decoder. Larger: Qt scales the whole image.
    bool decoder_scales =
        scaled && scaled_size_.width() <= size.width() && scaled_size_.height() <= size.height();
    int status = ILEAF_OK;
    if (decoder_scales) {
        size = scaled_size_;
        status = ileaf_set_output_size(decoder_, uint32_t(size.width()), uint32_t(size.height()));
        format = info_.channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    } else if (format == QImage::Format_Mono || format == QImage::Format_Indexed8) {
        status = ileaf_set_raw_rows(decoder_, 1);
    }
    if (status == ILEAF_OK)
        status = ileaf_set_held_row_bytes(decoder_, held_row_bytes(format, size.width()));
    // The image is allocated once the decoder has rows to give: only then is it sure not to
    // be refused for what the file holds.
    while (status == ILEAF_OK && ileaf_rows_available(decoder_) == 0 && !ended_)
        status = append_more();
    if (status != ILEAF_OK) return fail(status);

    QImage result;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (!QImageIOHandler::allocateImage(size, format, &result)) {
        qWarning("%s: %d x %d is over the allocation limit", name_.constData(), size.width(),
                 size.height());
        return false;
    }
#else
    result = QImage(size, format);
#endif
    if (result.isNull()) {
        qWarning("%s: no memory for %d x %d", name_.constData(), size.width(), size.height());
        return false;
    }
    if (format == QImage::Format_Mono) {
        result.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    } else if (format == QImage::Format_Indexed8) {
        uchar map[768];
        ileaf_get_colormap(decoder_, map);
        QVector<QRgb> colors(256);
        for (int i = 0; i < 256; ++i) colors[i] = qRgb(map[3 * i], map[3 * i + 1], map[3 * i + 2]);
        result.setColorTable(colors);
    }
    for (;;) {
        uint32_t done = ileaf_rows_done(decoder_);
        status = ileaf_decode_rows(decoder_, result.scanLine(int(done)),
                                   size_t(result.bytesPerLine()), uint32_t(size.height()) - done);
        if (status != ILEAF_NEED_MORE) break;
        if (int appended = append_more(); appended != ILEAF_OK) {
            status = appended;
            break;
        }
    }
    if (status == ILEAF_TRUNCATED) {
        qWarning("%s", ileaf_message(decoder_));
        result.setText(QStringLiteral("Truncated"), QString::fromUtf8(ileaf_message(decoder_)));
    } else if (status != ILEAF_OK) {
        return fail(status);
    }
    if (scaled && !decoder_scales) {
        result = result.scaled(scaled_size_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    *image = std::move(result);
    return true;
}

} // namespace

class ileaf_plugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "ileaf.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        if (format == "ileaf") return CanRead;
        if (!format.isEmpty() || !device || !device->isOpen() || !device->isReadable()) return {};
        return ileaf_handler::can_read(device) ? Capabilities(CanRead) : Capabilities();
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        auto* handler = new ileaf_handler;
        handler->setDevice(device);
        // Qt passes the file's suffix (img) when it found the plugin by content.
        Q_UNUSED(format);
        handler->setFormat("ileaf");
        return handler;
    }
};

#include "ileaf_image_plugin.moc"
