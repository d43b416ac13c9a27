// libFuzzer target: the Qt image plugin, linked in as a static plugin, against the library it
// decodes through. Each input is read by QImageReader from a random-access device and from a
// sequential one (a pipe's way: no size, a few bytes a read), at full size and at a smaller
// size from the input's last byte; the library decodes the same bytes from a buffer. The
// reader must succeed exactly when the library gives every row (the whole image, or one that
// ended early, padded), and give the library's pixels. Any difference is a finding, as is a
// crash or a sanitizer report.
#include "ileaf.h"

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QtPlugin>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

Q_IMPORT_PLUGIN(ileaf_plugin)

namespace {

// As in the converter's target: larger images are slow to pad, not wrong.
constexpr uint64_t most_pixels = 1'000'000;

// Bytes as a pipe gives them: no size, no seeking, a few at a time.
class sequential_buffer : public QIODevice {
  public:
    explicit sequential_buffer(const QByteArray& bytes) : bytes_(bytes) {}
    bool isSequential() const override { return true; }

  protected:
    qint64 readData(char* data, qint64 size) override {
        qint64 count = std::min<qint64>({size, 7, qint64(bytes_.size()) - taken_});
        std::copy_n(bytes_.constData() + taken_, count, data);
        taken_ += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    const QByteArray& bytes_;
    qint64 taken_ = 0;
};

struct reference {
    bool shown = false; // every row given: every byte there, or the rest padded
    ileaf_info info = {};
    QSize size;
    std::vector<uint8_t> samples;
};

reference decode(const uint8_t* data, size_t size, QSize scaled) {
    reference result;
    ileaf_decoder* decoder = ileaf_decoder_new();
    ileaf_set_buffer(decoder, data, size);
    int status = ileaf_read_info(decoder, &result.info);
    if (status == ILEAF_OK && uint64_t{result.info.width} * result.info.height > most_pixels) {
        status = ILEAF_ERROR_TOO_LARGE;
    }
    if (status == ILEAF_OK && scaled.isValid()) {
        status =
            ileaf_set_output_size(decoder, uint32_t(scaled.width()), uint32_t(scaled.height()));
    }
    if (status == ILEAF_OK) {
        result.size =
            scaled.isValid() ? scaled : QSize(int(result.info.width), int(result.info.height));
        size_t stride = size_t(result.size.width()) * size_t(result.info.channels);
        result.samples.resize(stride * size_t(result.size.height()));
        status = ileaf_decode_rows(decoder, result.samples.data(), stride,
                                   uint32_t(result.size.height()));
        result.shown = status == ILEAF_OK || status == ILEAF_TRUNCATED;
    }
    ileaf_decoder_free(decoder);
    return result;
}

QImage read(QIODevice& device, QSize scaled) {
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "ileaf");
    if (scaled.isValid()) reader.setScaledSize(scaled);
    return reader.read();
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_qt_plugin: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    ileaf_info info = {};
    {
        ileaf_decoder* decoder = ileaf_decoder_new();
        ileaf_set_buffer(decoder, data, size);
        bool known = ileaf_read_info(decoder, &info) == ILEAF_OK;
        ileaf_decoder_free(decoder);
        if (known && uint64_t{info.width} * info.height > most_pixels) return 0;
    }
    // At full size, and where the image has more than a pixel a side at a smaller size: a
    // fraction of each side from the input's last byte.
    std::vector<QSize> sizes = {QSize()};
    if (size > 0 && info.width > 1 && info.height > 1) {
        int part = 1 + data[size - 1] % 8;
        sizes.push_back(QSize(std::max(1, int(info.width) * part / 9),
                              std::max(1, int(info.height) * part / 9)));
    }
    for (QSize scaled : sizes) {
        reference want = decode(data, size, scaled);
        for (bool sequential : {false, true}) {
            QBuffer random_access(&bytes);
            sequential_buffer pipe(bytes);
            QImage image = read(sequential ? static_cast<QIODevice&>(pipe) : random_access, scaled);
            check(image.isNull() != want.shown, "the reader and the library disagree on success");
            if (image.isNull()) continue;
            check(image.size() == want.size, "the reader's size is not the library's");
            QImage samples = image.convertToFormat(
                want.info.channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
            size_t row = size_t(want.size.width()) * size_t(want.info.channels);
            for (int y = 0; y < want.size.height(); ++y) {
                check(std::equal(samples.constScanLine(y), samples.constScanLine(y) + row,
                                 want.samples.data() + size_t(y) * row),
                      "the reader's pixels are not the library's");
            }
        }
    }
    return 0;
}
