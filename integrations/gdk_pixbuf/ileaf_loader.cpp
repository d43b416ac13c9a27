// A gdk-pixbuf loader for Interleaf images, so that every program that opens images through
// gdk-pixbuf (Eye of GNOME, pcmanfm, tumbler's own thumbnailer, any GTK program) reads them.
// It decodes through libileaf's public API, the bytes appended as they arrive: the header as
// soon as it is there (so gdk_pixbuf_get_file_info reads no further), then each row once its
// bytes are there, at the size the host asks for (a thumbnail decodes at thumbnail size). Memory
// holds the pixbuf and a block of the file, never the file. Each load has its own decoder, so the
// loader is marked thread-safe. A truncated image is given as far as it goes, the rest white,
// with an error, as gdk-pixbuf's own loaders give a partial image.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include "ileaf.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct load_context {
    GdkPixbufModuleSizeFunc size_func = nullptr;
    GdkPixbufModulePreparedFunc prepared_func = nullptr;
    GdkPixbufModuleUpdatedFunc updated_func = nullptr;
    gpointer user_data = nullptr;
    ileaf_decoder* decoder = nullptr;
    bool header_read = false;
    bool size_only = false; // the host wanted the size alone
    GdkPixbuf* pixbuf = nullptr;
    ileaf_info info = {};
    uint32_t width = 0, height = 0;
    std::vector<unsigned char> row;
};

void set_error(GError** error, int code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

int error_code(int status) {
    switch (status) {
    case ILEAF_ERROR_NOT_INTERLEAF:
        return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case ILEAF_ERROR_UNSUPPORTED:
        return GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION;
    case ILEAF_ERROR_NO_MEMORY:
    case ILEAF_ERROR_TOO_LARGE:
        return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    default:
        return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    }
}

gboolean fail(load_context* context, int status, GError** error) {
    set_error(error, error_code(status), ileaf_message(context->decoder));
    return FALSE;
}

// Where a pixbuf's rows start: 3 bytes a pixel, each row at a multiple of 4.
uint64_t pixbuf_row_bytes(uint32_t width) {
    return (uint64_t{width} * 3 + 3) / 4 * 4;
}

// Once the header is there the host is told the size, and asks for the size it wants; the
// padding a truncated file could need is counted in the pixbuf's bytes.
gboolean read_header(load_context* context, GError** error) {
    int status = ileaf_read_info(context->decoder, &context->info);
    if (status == ILEAF_NEED_MORE) return TRUE;
    if (status != ILEAF_OK) return fail(context, status, error);
    context->header_read = true;
    int width = static_cast<int>(context->info.width),
        height = static_cast<int>(context->info.height);
    if (context->size_func != nullptr) {
        context->size_func(&width, &height, context->user_data);
        if (width <= 0 || height <= 0) {
            context->size_only = true;
            return TRUE;
        }
    }
    // Never larger than the image: the host scales up itself if it wants to.
    auto fit = [](int asked, uint32_t own) {
        return static_cast<uint32_t>(std::clamp<int64_t>(asked, 1, own));
    };
    context->width = fit(width, context->info.width);
    context->height = fit(height, context->info.height);
    status = ileaf_set_output_size(context->decoder, context->width, context->height);
    if (status == ILEAF_OK)
        status = ileaf_set_held_row_bytes(context->decoder, pixbuf_row_bytes(context->width));
    if (status != ILEAF_OK) return fail(context, status, error);
    return TRUE;
}

// The pixbuf, once the decoder has rows to give: only then is the image sure not to be
// refused as too short, so a header claiming gigabytes of pixels over a few bytes costs no
// allocation.
gboolean make_pixbuf(load_context* context, GError** error) {
    if (ileaf_rows_available(context->decoder) == 0) return TRUE;
    context->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(context->width),
                                     static_cast<int>(context->height));
    if (context->pixbuf == nullptr) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                  "not enough memory for an image of " + std::to_string(context->width) + " x " +
                      std::to_string(context->height));
        return FALSE;
    }
    // White until decoded, as a truncated image's missing part is.
    gdk_pixbuf_fill(context->pixbuf, 0xFFFFFFFFu);
    context->row.resize(size_t{context->width} * static_cast<size_t>(context->info.channels));
    if (context->prepared_func != nullptr)
        context->prepared_func(context->pixbuf, nullptr, context->user_data);
    return TRUE;
}

// Decodes the rows whose bytes are there.
gboolean decode_rows(load_context* context, GError** error) {
    guchar* pixels = gdk_pixbuf_get_pixels(context->pixbuf);
    auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(context->pixbuf));
    uint32_t first = ileaf_rows_done(context->decoder);
    int status = ILEAF_OK;
    for (uint32_t ready = ileaf_rows_available(context->decoder); ready > 0; --ready) {
        uint32_t y = ileaf_rows_done(context->decoder);
        status = ileaf_decode_rows(context->decoder, context->row.data(), context->row.size(), 1);
        if (status < 0) return fail(context, status, error);
        guchar* out = pixels + y * stride;
        if (context->info.channels == 3)
            std::memcpy(out, context->row.data(), context->row.size());
        else
            for (size_t x = 0; x < context->width; ++x)
                out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = context->row[x];
    }
    uint32_t done = ileaf_rows_done(context->decoder);
    if (done > first && context->updated_func != nullptr)
        context->updated_func(context->pixbuf, 0, static_cast<int>(first),
                              static_cast<int>(context->width), static_cast<int>(done - first),
                              context->user_data);
    if (status == ILEAF_TRUNCATED) {
        set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, ileaf_message(context->decoder));
        return FALSE;
    }
    return TRUE;
}

gboolean advance(load_context* context, GError** error) {
    if (context->size_only) return TRUE;
    if (!context->header_read) {
        if (!read_header(context, error)) return FALSE;
        if (!context->header_read || context->size_only) return TRUE;
    }
    if (context->pixbuf == nullptr) {
        if (!make_pixbuf(context, error)) return FALSE;
        if (context->pixbuf == nullptr) return TRUE;
    }
    return decode_rows(context, error);
}

// The end of the bytes: whatever is still missing never comes.
gboolean end(load_context* context, GError** error) {
    if (context->size_only) return TRUE;
    int status = ileaf_finish(context->decoder);
    if (status < 0) return fail(context, status, error);
    if (!advance(context, error)) return FALSE;
    if (!context->header_read || context->pixbuf == nullptr) {
        // Nothing more will come: a decoder that still has no rows to give says why.
        set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                  *ileaf_message(context->decoder) != '\0' ? ileaf_message(context->decoder)
                                                           : "no image");
        return FALSE;
    }
    return TRUE;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    auto* context = new (std::nothrow) load_context;
    if (context != nullptr) {
        context->size_func = size_func;
        context->prepared_func = prepared_func;
        context->updated_func = updated_func;
        context->user_data = user_data;
        context->decoder = ileaf_decoder_new();
    }
    if (context == nullptr || context->decoder == nullptr) {
        delete context;
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
        return nullptr;
    }
    return context;
}

gboolean load_increment(gpointer data, const guchar* buffer, guint size, GError** error) {
    auto* context = static_cast<load_context*>(data);
    // The rest of the file is not wanted: the size alone was, or every row is decoded.
    if (context->size_only ||
        (context->pixbuf != nullptr && ileaf_rows_done(context->decoder) == context->height))
        return TRUE;
    int status = ileaf_append(context->decoder, buffer, size);
    if (status != ILEAF_OK) return fail(context, status, error);
    return advance(context, error);
}

gboolean stop_load(gpointer data, GError** error) {
    auto* context = static_cast<load_context*>(data);
    gboolean done = end(context, error);
    if (context->pixbuf != nullptr) g_object_unref(context->pixbuf); // the host has its own
    ileaf_decoder_free(context->decoder);
    delete context;
    return done;
}

ptrdiff_t read_file(void* user, void* buffer, size_t size) {
    auto* file = static_cast<FILE*>(user);
    size_t got = fread(buffer, 1, size, file);
    return got == 0 && ferror(file) ? -1 : static_cast<ptrdiff_t>(got);
}

// A whole file: the header and the raster read from it, nothing more (a file holding a tiny
// image before gigabytes of anything costs the tiny image); the header is checked against the
// file's size first. A pipe or a FIFO has no size: its bytes are appended as they are read,
// and the image allocated once they are sure to make one. A truncated image is an error here:
// this call gives an image or an error.
GdkPixbuf* load(FILE* file, GError** error) {
    load_context context;
    context.decoder = ileaf_decoder_new();
    if (context.decoder == nullptr) {
        set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
        return nullptr;
    }
    struct stat status;
    off_t at = ftello(file);
    gboolean done = FALSE;
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && at >= 0 &&
        status.st_size >= at) {
        ileaf_set_reader(context.decoder, read_file, file);
        ileaf_set_source_size(context.decoder, static_cast<uint64_t>(status.st_size - at));
        done = advance(&context, error);
    } else {
        std::vector<unsigned char> block(64 * 1024);
        done = TRUE;
        while (done &&
               (context.pixbuf == nullptr || ileaf_rows_done(context.decoder) < context.height)) {
            size_t got = fread(block.data(), 1, block.size(), file);
            if (got == 0) break;
            done = load_increment(&context, block.data(), static_cast<guint>(got), error);
        }
        if (done && ferror(file)) {
            set_error(error, GDK_PIXBUF_ERROR_FAILED, "error reading the image");
            done = FALSE;
        }
        if (done) done = end(&context, error);
        // gdk_pixbuf_new_from_file reads a file's start to learn its type, then seeks back,
        // which a pipe or a FIFO can't do: what reaches the loader is the rest.
        if (!done && at < 0 && !context.header_read && error != nullptr && *error != nullptr &&
            (*error)->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE) {
            g_clear_error(error);
            set_error(error, GDK_PIXBUF_ERROR_FAILED,
                      "a pipe or FIFO whose start was read before the loader got it: open the "
                      "file itself, or hand its bytes to a GdkPixbufLoader");
        }
    }
    GdkPixbuf* pixbuf = nullptr;
    if (done && context.pixbuf != nullptr) {
        pixbuf = context.pixbuf;
        context.pixbuf = nullptr;
    } else if (done) {
        set_error(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "no image");
    }
    if (context.pixbuf != nullptr) g_object_unref(context.pixbuf);
    ileaf_decoder_free(context.decoder);
    return pixbuf;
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
