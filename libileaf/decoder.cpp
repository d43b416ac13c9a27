// The library's C face over the converter's reader: the header, the raster limits, and the
// rows as samples, scaled when the host asks for a smaller image. A fatal report of the
// converter (a pm_exit) ends here as a status and this decoder's message.
#include "ileaf.h"

#include "../converter/area_scaler.h"
#include "../converter/raster_limits.h"
#include "../converter/sample_rows.h"
#include "../portable_map/input.h"
#include "../portable_map/report.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Drives one decoder through a fixed order of stages: a source is set, the header is read, then
// rows are handed out. The extern "C" functions check the stage, and read_header and decode_row do
// the work on the shared ileaf_decoder. Converter errors arrive as pm_exit exceptions and are
// turned into a status and a message by fail, which moves the decoder to failed for good. Settings
// are accepted only while they can still take effect, which before_info and before_rows decide. A
// truncated image is no failure: its rows are delivered and decoding can go on.
enum class stage { no_source, has_source, has_info, failed };

} // namespace

// Holds everything one decode needs, so decoders share no state. Either data or read is set,
// according to the source; in and image are filled by read_header and used by the row functions
// after it.
struct ileaf_decoder {
    stage at = stage::no_source;
    int error = 0; // once failed
    const void* data = nullptr;
    size_t size = 0;
    ptrdiff_t (*read)(void*, void*, size_t) = nullptr;
    void* user = nullptr;
    // A flag of its own, since 0 is a valid size for a source.
    bool size_known = false;
    uint64_t source_size = 0;
    uint64_t max_pixels = 0;
    bool pad_all = false;
    std::string name = "image";
    std::string message;

    pm_input_ptr in;
    sample_image image;
    ileaf_info info = {};
    uint32_t out_width = 0, out_height = 0;
    uint32_t rows_done = 0; // output rows handed out
    bool raw = false;
    area_scaler scaler;
    pm_row elements;
    std::vector<unsigned char> source_row; // scaled decoding: one row of the image
};

namespace {

// Returns the error it stores, so a caller can record the failure and return in one statement.
int fail(ileaf_decoder* decoder, int error, std::string message) {
    decoder->at = stage::failed;
    decoder->error = error;
    decoder->message = std::move(message);
    return error;
}

// The input takes no more than it asked for, whatever a host's reader answers.
long read_through(void* user, void* buffer, size_t size) {
    // The input hands back the decoder; the host's own user pointer is taken from it for the
    // host's function.
    auto* decoder = static_cast<ileaf_decoder*>(user);
    return static_cast<long>(decoder->read(decoder->user, buffer, size));
}

// Whether rows come at a smaller size than the image's.
bool scaled(const ileaf_decoder* decoder) {
    // False until ileaf_set_output_size changes something, because read_header starts the output
    // size at the image's own.
    return decoder->out_width != decoder->info.width || decoder->out_height != decoder->info.height;
}

std::string size_text(const sample_image& image) {
    return "an image of " + std::to_string(image.width) + " x " + std::to_string(image.height);
}

// Settings that shape the header's reading: only before it.
int before_info(const ileaf_decoder* decoder) {
    if (decoder == nullptr) return ILEAF_ERROR_ARGUMENT;
    // Tested before the stage, so a failed decoder repeats its first error instead of reporting a
    // call out of order.
    if (decoder->at == stage::failed) return decoder->error;
    if (decoder->at == stage::has_info) return ILEAF_ERROR_ARGUMENT;
    return ILEAF_OK;
}

// Settings that shape the rows: after the header, before the first row.
int before_rows(const ileaf_decoder* decoder) {
    if (decoder == nullptr) return ILEAF_ERROR_ARGUMENT;
    if (decoder->at == stage::failed) return decoder->error;
    if (decoder->at != stage::has_info || decoder->rows_done != 0) return ILEAF_ERROR_ARGUMENT;
    return ILEAF_OK;
}

// The source's size, when the host has told it, against what the header needs to be padded.
int check_source_size(ileaf_decoder* decoder) {
    if (!decoder->size_known || decoder->source_size >= decoder->in->least_bytes) return ILEAF_OK;
    try {
        // Expected to leave by pm_exit: nothing is returned after the try block.
        pm_refuse_padding(*decoder->in, decoder->source_size);
    } catch (const pm_exit& stop) {
        return fail(decoder, ILEAF_ERROR_TOO_SHORT, stop.message);
    }
}

// The converter's header messages, sorted into statuses.
int header_error(const std::string& message) {
    // rfind with position 0 tests for a prefix. The statuses hang on the converter's exact
    // wording: a message reworded there falls through to ILEAF_ERROR_CORRUPT.
    if (message == "Can't do compressed images." || message.rfind("Can't convert depth", 0) == 0)
        return ILEAF_ERROR_UNSUPPORTED;
    if (message.rfind("error reading", 0) == 0) return ILEAF_ERROR_READ;
    if (message.rfind("out of memory", 0) == 0) return ILEAF_ERROR_NO_MEMORY;
    return ILEAF_ERROR_CORRUPT;
}

// Opens the source, checks the magic number, reads the header and applies the limits, in that
// order. The info fields and the stage are set last, so a refused image never counts as has_info.
int read_header(ileaf_decoder* decoder) {
    if (decoder->data != nullptr)
        decoder->in = pm_open_memory(decoder->data, decoder->size, decoder->name.c_str());
    else
        decoder->in = pm_open_reader(read_through, decoder, decoder->name.c_str());
    pm_input& in = *decoder->in;
    // The program warns of another magic number and reads on; a host probing files can't.
    // The shortest header is peeked, not the magic number alone: the fixed fields in one read.
    const unsigned char* magic = nullptr;
    bool big_endian = false;
    // Fewer than 4 bytes can't hold the magic number, so an empty or tiny source is reported as
    // not Interleaf rather than as corrupt.
    if (pm_peek(in, ileaf_shortest_header, &magic) < 4 || !is_ileaf_magic(magic, &big_endian))
        return fail(decoder, ILEAF_ERROR_NOT_INTERLEAF, "not an Interleaf raster image");
    sample_image& image = decoder->image;
    try {
        read_sample_header(in, image);
    } catch (const pm_exit& stop) {
        return fail(decoder, header_error(stop.message), stop.message);
    }
    // The sizes are signed here. A negative one has to be stopped before the casts below, which
    // would make it a huge unsigned number.
    if (image.width <= 0 || image.height <= 0)
        return fail(decoder, ILEAF_ERROR_CORRUPT, size_text(image) + " has no pixels");
    // Multiplied in 64 bits: 70000 x 70000 is 4900000000, which would wrap in 32 bits and could
    // slip under max_pixels.
    uint64_t pixels = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    if (decoder->max_pixels != 0 && pixels > decoder->max_pixels)
        return fail(decoder, ILEAF_ERROR_TOO_LARGE,
                    size_text(image) + " has more pixels than the " +
                        std::to_string(decoder->max_pixels) + " allowed");
    try {
        limit_input_to_image(in, raster_bytes(image.kind, image.width, image.height),
                             decoder->pad_all);
    } catch (const pm_exit& stop) {
        return fail(decoder, ILEAF_ERROR_TOO_SHORT, stop.message);
    }
    // Compares with the input's least_bytes, so it comes after limit_input_to_image has been given
    // the raster's size and pad_all.
    if (check_source_size(decoder) != ILEAF_OK) return decoder->error;
    decoder->info.width = static_cast<uint32_t>(image.width);
    decoder->info.height = static_cast<uint32_t>(image.height);
    decoder->info.depth = image.depth;
    decoder->info.channels = image.channels;
    decoder->info.big_endian = big_endian ? 1 : 0;
    decoder->info.colormap_entries = image.color_count;
    decoder->out_width = decoder->info.width;
    decoder->out_height = decoder->info.height;
    // Set only once everything above has passed, as the functions that need in, image or info go
    // by this stage.
    decoder->at = stage::has_info;
    return ILEAF_OK;
}

// Bytes of one row as ileaf_decode_rows gives it.
size_t output_row_bytes(const ileaf_decoder* decoder) {
    // For a width of 9, a raw 1-bit row takes (9 + 7) / 8 = 2 bytes, a raw 8-bit row 9, and an RGB
    // row 27, raw or not.
    auto width = static_cast<size_t>(decoder->out_width);
    if (decoder->raw) {
        switch (decoder->image.kind) {
        case output_kind::pbm_bit:
            return (width + 7) / 8;
        case output_kind::pgm_gray:
        case output_kind::ppm_mapped: // colormap indices
            return width;
        default:
            break;
        }
    }
    return width * static_cast<size_t>(decoder->info.channels);
}

// One row at the output size into out.
void decode_row(ileaf_decoder* decoder, unsigned char* out) {
    pm_input& in = *decoder->in;
    const sample_image& image = decoder->image;
    // 24-bit rows go through read_sample_row even when raw is set; output_row_bytes gives them the
    // same width x channels either way.
    if (decoder->raw && image.kind != output_kind::ppm_rgb) {
        // The file's own bytes, without the row's alignment byte.
        std::memcpy(out, pm_take(in, file_row_bytes(image.kind, image.width)),
                    output_row_bytes(decoder));
        return;
    }
    // At full size the samples go straight into the caller's row, without a copy in between.
    if (!scaled(decoder)) {
        read_sample_row(in, image, decoder->elements.get(), out);
        return;
    }
    // Feeds source rows to the scaler until scale_row says an output row is complete, so one
    // output row may take several source rows. The finished row is then copied out.
    do read_sample_row(in, image, decoder->elements.get(), decoder->source_row.data());
    while (!scale_row(decoder->scaler, decoder->source_row.data()));
    std::memcpy(out, decoder->scaler.finished.data(), decoder->scaler.finished.size());
}

// Gives the status of a call whose rows were all delivered. The exception only carries the message
// text: the stage stays has_info, so the host can ask for further rows.
int truncation_status(ileaf_decoder* decoder) {
    pm_input& in = *decoder->in;
    if (in.missing == 0) return ILEAF_OK;
    try {
        // A host may show the padded rows or refuse the image: the message says what the
        // rows hold, not what the host made of them.
        report_ended_early(in, padding_in_rows);
    } catch (const pm_exit& stop) {
        decoder->message = stop.message;
    }
    return ILEAF_TRUNCATED;
}

} // namespace

extern "C" {

ileaf_decoder* ileaf_decoder_new(void) {
    // A failed allocation gives null instead of an exception, which must not reach a C caller.
    return new (std::nothrow) ileaf_decoder;
}

void ileaf_decoder_free(ileaf_decoder* decoder) {
    // Deleting null does nothing. A buffer set by the host is left alone, as the decoder holds
    // only a pointer to it.
    delete decoder;
}

int ileaf_set_buffer(ileaf_decoder* decoder, const void* data, size_t size) {
    if (decoder == nullptr || (data == nullptr && size != 0)) return ILEAF_ERROR_ARGUMENT;
    if (decoder->at == stage::failed) return decoder->error;
    if (decoder->at != stage::no_source) return ILEAF_ERROR_ARGUMENT;
    static const unsigned char nothing = 0;
    // read_header takes a non-null data as the sign of a memory source, so an empty buffer passed
    // as null needs some address to point at.
    decoder->data = data != nullptr ? data : &nothing;
    decoder->size = size;
    decoder->at = stage::has_source;
    return ILEAF_OK;
}

int ileaf_set_reader(ileaf_decoder* decoder, ptrdiff_t (*read)(void*, void*, size_t), void* user) {
    if (decoder == nullptr || read == nullptr) return ILEAF_ERROR_ARGUMENT;
    if (decoder->at == stage::failed) return decoder->error;
    if (decoder->at != stage::no_source) return ILEAF_ERROR_ARGUMENT;
    // data stays null, which makes read_header open the reader instead of a buffer.
    decoder->read = read;
    decoder->user = user;
    decoder->at = stage::has_source;
    return ILEAF_OK;
}

int ileaf_set_source_size(ileaf_decoder* decoder, uint64_t size) {
    // Allowed on both sides of the header, so the matching check is chosen by stage; before_info
    // alone would refuse a decoder that has its header.
    bool header_read = decoder != nullptr && decoder->at == stage::has_info;
    int status = header_read ? before_rows(decoder) : before_info(decoder);
    if (status != ILEAF_OK) return status;
    decoder->size_known = true;
    decoder->source_size = size;
    // read_header has already run and couldn't use this size, so the check is made now. Before the
    // header, storing the size is enough.
    return header_read ? check_source_size(decoder) : ILEAF_OK;
}

int ileaf_set_max_pixels(ileaf_decoder* decoder, uint64_t max_pixels) {
    // before_info also covers a null decoder, so nothing is dereferenced before it has returned
    // ILEAF_OK.
    if (int status = before_info(decoder); status != ILEAF_OK) return status;
    decoder->max_pixels = max_pixels;
    return ILEAF_OK;
}

int ileaf_set_pad_truncated(ileaf_decoder* decoder, int pad_all) {
    if (int status = before_info(decoder); status != ILEAF_OK) return status;
    decoder->pad_all = pad_all != 0;
    return ILEAF_OK;
}

int ileaf_set_name(ileaf_decoder* decoder, const char* name) {
    if (name == nullptr) return ILEAF_ERROR_ARGUMENT;
    if (int status = before_info(decoder); status != ILEAF_OK) return status;
    try {
        // The name is handed to the input when read_header opens it, which is why it can't be set
        // later.
        decoder->name = pm_printable(name);
    } catch (const std::bad_alloc&) {
        return fail(decoder, ILEAF_ERROR_NO_MEMORY, "out of memory");
    }
    return ILEAF_OK;
}

int ileaf_read_info(ileaf_decoder* decoder, ileaf_info* info) {
    if (decoder == nullptr) return ILEAF_ERROR_ARGUMENT;
    if (decoder->at == stage::failed) return decoder->error;
    if (decoder->at == stage::no_source) return ILEAF_ERROR_ARGUMENT;
    // The header is read once; later calls only copy the stored info. A null info is accepted,
    // which ileaf_decode_rows uses to read the header for its own needs.
    if (decoder->at == stage::has_source) {
        try {
            int status = read_header(decoder);
            if (status != ILEAF_OK) return status;
        } catch (const pm_exit& stop) { // a read error
            return fail(decoder, header_error(stop.message), stop.message);
        } catch (const std::bad_alloc&) {
            return fail(decoder, ILEAF_ERROR_NO_MEMORY, "out of memory");
        }
    }
    if (info != nullptr) *info = decoder->info;
    return ILEAF_OK;
}

int ileaf_set_output_size(ileaf_decoder* decoder, uint32_t width, uint32_t height) {
    if (int status = before_rows(decoder); status != ILEAF_OK) return status;
    // Sizes only go down, and the two sides needn't keep the image's proportions. With raw rows
    // just the image's own size passes, so raw and scaled are never both in force.
    if (width == 0 || height == 0 || width > decoder->info.width || height > decoder->info.height ||
        (decoder->raw && (width != decoder->info.width || height != decoder->info.height)))
        return ILEAF_ERROR_ARGUMENT;
    decoder->out_width = width;
    decoder->out_height = height;
    return ILEAF_OK;
}

// Hands out the next rows, going on from where the last call stopped. A bad argument leaves the
// decoder as it was, and the call can be repeated; an exception while decoding ends it through
// fail.
int ileaf_decode_rows(ileaf_decoder* decoder, void* samples, size_t stride, uint32_t rows) {
    if (decoder == nullptr) return ILEAF_ERROR_ARGUMENT;
    if (decoder->at != stage::has_info) {
        int status = ileaf_read_info(decoder, nullptr);
        if (status != ILEAF_OK) return status;
    }
    size_t row_bytes = output_row_bytes(decoder);
    // The stride matters only from the second row on. Comparing with the rows left avoids a sum
    // that could wrap: with 90 of 100 rows done, 10 pass and 11 are refused.
    if ((samples == nullptr && rows != 0) || (rows > 1 && stride < row_bytes) ||
        rows > decoder->out_height - decoder->rows_done)
        return ILEAF_ERROR_ARGUMENT;
    pm_input& in = *decoder->in;
    try {
        if (decoder->elements == nullptr) {
            decoder->elements = allocate_sample_row(decoder->image);
            if (scaled(decoder)) {
                const sample_image& image = decoder->image;
                start_area_scaler(decoder->scaler, image.width, image.height,
                                  static_cast<int>(decoder->out_width),
                                  static_cast<int>(decoder->out_height), image.channels);
                decoder->source_row.resize(static_cast<size_t>(image.width) *
                                           static_cast<size_t>(image.channels));
            }
        }
        auto* out = static_cast<unsigned char*>(samples);
        // Rows are placed from this call's samples pointer, while rows_done counts over all calls.
        for (uint32_t i = 0; i < rows; ++i, ++decoder->rows_done)
            decode_row(decoder, out + i * stride);
    } catch (const pm_exit& stop) {
        // A pm_exit here can be a refusal to pad or a read error. Bytes missing with fewer than
        // least_bytes delivered mean the source was too short; otherwise the message decides.
        bool refused = in.missing > 0 && in.delivered < in.least_bytes;
        return fail(decoder, refused ? ILEAF_ERROR_TOO_SHORT : header_error(stop.message),
                    stop.message);
    } catch (const std::bad_alloc&) {
        return fail(decoder, ILEAF_ERROR_NO_MEMORY, "out of memory");
    }
    return truncation_status(decoder);
}

int ileaf_set_raw_rows(ileaf_decoder* decoder, int raw) {
    if (int status = before_rows(decoder); status != ILEAF_OK) return status;
    // The other half of the rule in ileaf_set_output_size: whichever of the two is set first
    // excludes the other.
    if (scaled(decoder)) return ILEAF_ERROR_ARGUMENT;
    decoder->raw = raw != 0;
    return ILEAF_OK;
}

int ileaf_get_colormap(const ileaf_decoder* decoder, uint8_t colormap[768]) {
    if (decoder == nullptr || colormap == nullptr) return ILEAF_ERROR_ARGUMENT;
    if (decoder->at == stage::failed) return decoder->error;
    if (decoder->at != stage::has_info) return ILEAF_ERROR_ARGUMENT;
    for (int i = 0; i < ileaf_colormap_entries; ++i) {
        const pixel& p = decoder->image.colormap[i];
        // Three bytes an entry: entry 2 goes to bytes 6, 7 and 8.
        colormap[3 * i] = static_cast<uint8_t>(p.r);
        colormap[3 * i + 1] = static_cast<uint8_t>(p.g);
        colormap[3 * i + 2] = static_cast<uint8_t>(p.b);
    }
    return ILEAF_OK;
}

void ileaf_fit_size(uint32_t width, uint32_t height, uint32_t box, uint32_t* fit_width,
                    uint32_t* fit_height) {
    // Results go through locals, so either output pointer may be null.
    uint32_t w = width, h = height;
    fit_within(width, height, box, &w, &h);
    if (fit_width != nullptr) *fit_width = w;
    if (fit_height != nullptr) *fit_height = h;
}

uint64_t ileaf_bytes_needed(const ileaf_decoder* decoder, uint32_t rows) {
    // Also the answer for a failed decoder, not only for one still waiting for its header.
    if (decoder == nullptr || decoder->at != stage::has_info) return ileaf_longest_header;
    // Added in 64 bits and capped at the output height, so asking for too many rows gives the need
    // of the whole image.
    uint64_t output_rows =
        std::min<uint64_t>(uint64_t{decoder->rows_done} + rows, decoder->out_height);
    // Output rows have to be turned into source rows when scaling, since the file's bytes are
    // counted in rows of the image's own size.
    uint64_t source_rows = output_rows;
    if (scaled(decoder))
        source_rows = source_rows_for(static_cast<uint64_t>(decoder->image.height),
                                      decoder->out_height, output_rows);
    return decoder->image.raster_offset +
           source_rows * file_row_bytes(decoder->image.kind, decoder->image.width);
}

uint64_t ileaf_least_bytes(const ileaf_decoder* decoder) {
    if (decoder == nullptr || decoder->at != stage::has_info) return 0;
    // The same bound that check_source_size applies and that marks a refusal in ileaf_decode_rows.
    return decoder->in->least_bytes;
}

const char* ileaf_message(const ileaf_decoder* decoder) {
    // The text belongs to the decoder: the pointer holds until the message changes or the decoder
    // is freed, so a host that needs it longer copies it.
    return decoder == nullptr ? "" : decoder->message.c_str();
}

const char* ileaf_version(void) {
    return ILEAF_VERSION;
}

} // extern "C"
