// The gdk-pixbuf loader on several threads at once, as a host that marks it thread-safe runs
// it: the module loaded as gdk-pixbuf loads it, each thread decoding every file given, from a
// FILE and fed in pieces, many times; the pixels must be those of a load on one thread. Built
// under ThreadSanitizer, which then watches the loader and the library for races.
//   pixbuf_threads LOADER FILE...
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

namespace {

GdkPixbufModule module_functions;

std::string pixels_of(GdkPixbuf* pixbuf) {
    if (pixbuf == nullptr) return "(none)";
    std::string bytes;
    int stride = gdk_pixbuf_get_rowstride(pixbuf), width = gdk_pixbuf_get_width(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
        bytes.append(reinterpret_cast<const char*>(pixels + y * stride), size_t(width) * 3);
    return bytes;
}

// The pixels and the error message of a load; both are released.
std::string outcome(GdkPixbuf* pixbuf, GError* error) {
    std::string pixels = pixels_of(pixbuf);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    if (error != nullptr) {
        pixels += error->message;
        g_error_free(error);
    }
    return pixels;
}

std::string from_file(const char* path) {
    FILE* file = std::fopen(path, "rb");
    GError* error = nullptr;
    GdkPixbuf* pixbuf = module_functions.load(file, &error);
    std::fclose(file);
    return outcome(pixbuf, error);
}

void prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer user) {
    *static_cast<GdkPixbuf**>(user) = GDK_PIXBUF(g_object_ref(pixbuf));
}

std::string fed(const std::string& bytes) {
    GdkPixbuf* pixbuf = nullptr;
    GError* error = nullptr;
    gpointer context = module_functions.begin_load(nullptr, prepared, nullptr, &pixbuf, &error);
    for (size_t at = 0; at < bytes.size() && error == nullptr; at += 5)
        module_functions.load_increment(context, reinterpret_cast<const guchar*>(bytes.data()) + at,
                                        static_cast<guint>(std::min<size_t>(5, bytes.size() - at)),
                                        &error);
    module_functions.stop_load(context, error == nullptr ? &error : nullptr);
    return outcome(pixbuf, error);
}

std::string read_all(const char* path) {
    std::string bytes;
    FILE* file = std::fopen(path, "rb");
    char block[4096];
    for (size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        bytes.append(block, got);
    std::fclose(file);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    void* loader = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto fill_vtable = reinterpret_cast<void (*)(GdkPixbufModule*)>(dlsym(loader, "fill_vtable"));
    fill_vtable(&module_functions);
    std::vector<std::string> files, bytes, want_from_file, want_fed;
    for (int i = 2; i < argc; ++i) {
        files.push_back(argv[i]);
        bytes.push_back(read_all(argv[i]));
        want_from_file.push_back(from_file(argv[i]));
        want_fed.push_back(fed(bytes.back()));
    }
    std::atomic<int> differed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round)
                for (size_t k = 0; k < files.size(); ++k) {
                    size_t i = (k + size_t(t)) % files.size();
                    bool whole_file = (round + t) % 2 != 0;
                    std::string got = whole_file ? from_file(files[i].c_str()) : fed(bytes[i]);
                    if (got != (whole_file ? want_from_file[i] : want_fed[i])) ++differed;
                }
        });
    for (std::thread& thread : threads) thread.join();
    std::printf("8 threads x 10 rounds x %zu files through the gdk-pixbuf loader: %d differed\n",
                files.size(), differed.load());
    return differed == 0 ? 0 : 1;
}
