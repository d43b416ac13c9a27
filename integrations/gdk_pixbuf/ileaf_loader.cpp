// A gdk-pixbuf loader for Interleaf images, so that every program that opens images through
// gdk-pixbuf (Eye of GNOME, pcmanfm, tumbler's own thumbnailer, any GTK program) reads them.
// It decodes in the host's process with the converter's own code (converter/sample_rows):
// each image has its own state, so the loader is marked thread-safe and two images may load
// at once on two threads. A truncated image loads as far as it goes, the rest white, as the
// program's .truncated outputs are; a refused one gives the program's message as the error.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include "../../converter/sample_rows.h"
#include "../../portable_map/input.h"
#include "../../portable_map/report.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// What an incremental load has been given so far: the image is decoded at the end.
struct load_context {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    std::string bytes;
};

void set_error(GError** error, int code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// The converter warns of a bad magic number on standard error, which is not the host's, and
// goes on: here such a file is refused before it is decoded.
bool refuse_without_magic(const unsigned char* magic, size_t have, GError** error) {
    bool big_endian;
    if (have >= 4 && is_ileaf_magic(magic, &big_endian)) return false;
    set_error(error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "not an Interleaf raster image");
    return true;
}

// The whole image into a new pixbuf, or nullptr with the error set.
GdkPixbuf* decode(pm_input& in, load_context* context, GError** error) {
    GdkPixbuf* pixbuf = nullptr;
    try {
        sample_image image;
        read_sample_header(in, image);
        if (image.width <= 0 || image.height <= 0) {
            set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                      "an image of " + std::to_string(image.width) + " x " +
                          std::to_string(image.height) + " has no pixels");
            return nullptr;
        }
        if (context != nullptr && context->size_func != nullptr) {
            int width = image.width, height = image.height;
            context->size_func(&width, &height, context->user_data);
            if (width == 0 || height == 0) return nullptr; // the host wanted only the size
        }
        pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height);
        if (pixbuf == nullptr) {
            set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                      "not enough memory for an image of " + std::to_string(image.width) + " x " +
                          std::to_string(image.height));
            return nullptr;
        }
        if (context != nullptr && context->prepared_func != nullptr)
            context->prepared_func(pixbuf, nullptr, context->user_data);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
        auto width = static_cast<size_t>(image.width);
        size_t y = 0;
        read_sample_rows(in, image, [&](const unsigned char* samples) {
            guchar* row = pixels + y++ * stride;
            if (image.channels == 3) {
                std::memcpy(row, samples, 3 * width);
                return;
            }
            for (size_t x = 0; x < width; ++x)
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = samples[x];
        });
        if (context != nullptr && context->updated_func != nullptr)
            context->updated_func(pixbuf, 0, 0, image.width, image.height, context->user_data);
        return pixbuf;
    } catch (const pm_exit& stop) {
        if (pixbuf != nullptr) g_object_unref(pixbuf);
        set_error(error,
                  stop.message == "Can't do compressed images."
                      ? GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION
                      : GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                  stop.message);
    } catch (const std::bad_alloc&) {
        if (pixbuf != nullptr) g_object_unref(pixbuf);
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
    }
    return nullptr;
}

GdkPixbuf* load(FILE* file, GError** error) {
    // A descriptor of its own, at the FILE's position: the input reads it in blocks.
    int fd = dup(fileno(file));
    if (fd < 0 || lseek(fd, ftello(file), SEEK_SET) < 0) {
        if (fd >= 0) close(fd);
        set_error(error, GDK_PIXBUF_ERROR_FAILED, "can't read the file");
        return nullptr;
    }
    unsigned char magic[4];
    ssize_t have = pread(fd, magic, sizeof magic, ftello(file));
    if (refuse_without_magic(magic, have > 0 ? static_cast<size_t>(have) : 0, error)) {
        close(fd);
        return nullptr;
    }
    try {
        pm_input_ptr in = pm_open_descriptor(fd, "image");
        return decode(*in, nullptr, error);
    } catch (const pm_exit& stop) { // a read error
        set_error(error, GDK_PIXBUF_ERROR_FAILED, stop.message);
    } catch (const std::bad_alloc&) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
    }
    return nullptr;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError**) {
    return new (std::nothrow) load_context{size_func, prepared_func, updated_func, user_data, {}};
}

gboolean load_increment(gpointer data, const guchar* buffer, guint size, GError** error) {
    try {
        static_cast<load_context*>(data)->bytes.append(reinterpret_cast<const char*>(buffer), size);
        return TRUE;
    } catch (const std::bad_alloc&) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
        return FALSE;
    }
}

gboolean stop_load(gpointer data, GError** error) {
    auto* context = static_cast<load_context*>(data);
    GdkPixbuf* pixbuf = nullptr;
    const std::string& bytes = context->bytes;
    try {
        if (!refuse_without_magic(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), error)) {
            pm_input_ptr in = pm_open_memory(bytes.data(), bytes.size(), "image");
            pixbuf = decode(*in, context, error);
        }
    } catch (const std::bad_alloc&) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
    }
    bool loaded = pixbuf != nullptr;
    if (pixbuf != nullptr) g_object_unref(pixbuf); // the host took its own reference
    delete context;
    return loaded || (error == nullptr || *error == nullptr) ? TRUE : FALSE;
}

} // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->load = load;
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    // Either byte order's magic number at the start; the extension alone proves nothing (.img
    // is also a disk image).
    static GdkPixbufModulePattern signature[] = {
        {const_cast<gchar*>("\x89OPS"), nullptr, 100},
        {const_cast<gchar*>("SPO\x89"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mime_types[] = {"image/x-interleaf", nullptr};
    static const gchar* extensions[] = {"img", nullptr};
    info->name = const_cast<gchar*>("ileaf");
    info->signature = signature;
    info->description = const_cast<gchar*>("Interleaf raster image");
    info->mime_types = const_cast<gchar**>(mime_types);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}

} // extern "C"
