// The Qt image plugin on several threads at once, as a Qt program that reads images in a
// thread pool runs it: each thread reads every file given through its own QImageReader, from a
// file and from a sequential device, many times; the pixels (or the failure) must be those of
// a read on one thread. Built under ThreadSanitizer with the plugin, which then watches the
// plugin and the library for races. The plugin is found on QT_PLUGIN_PATH and first loaded on
// the main thread: Qt's own plugin loader is not instrumented, and its locks would be unseen.
//   qt_threads FILE...
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include "sequential_file.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string outcome(const QString& path, bool sequential) {
    QFile file(path);
    sequential_file pipe(path, 509);
    QIODevice& device = sequential ? static_cast<QIODevice&>(pipe) : file;
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    QImage image = reader.read();
    if (image.isNull()) return "(none)";
    QImage pixels = image.convertToFormat(QImage::Format_RGB888);
    std::string bytes;
    for (int y = 0; y < pixels.height(); ++y) {
        bytes.append(reinterpret_cast<const char*>(pixels.constScanLine(y)),
                     size_t(pixels.width()) * 3);
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::vector<QString> paths;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        paths.push_back(QString::fromLocal8Bit(argv[i]));
        wanted.push_back(outcome(paths.back(), false));
    }
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield(); // all start together
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < paths.size(); ++i) {
                    if (outcome(paths[i], (round + t) % 2 == 1) != wanted[i]) {
                        std::printf("FAIL thread %d: %s differs from a read on one thread\n", t,
                                    qPrintable(paths[i]));
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf("%s 8 threads x 20 rounds x %zu files, from files and sequential devices\n",
                failures ? "FAIL" : "ok  ", paths.size());
    return failures ? 1 : 0;
}
