// The library's C face over the converter's reader: the header, the raster limits, and the
// rows as samples, scaled when the host asks for a smaller image. A fatal report of the
// converter (a pm_exit) ends here as a status and this decoder's message; no exception leaves
// a C function (guarded() catches them all).
#include "ileaf.h"

#include "../converter/area_scaler.h"
#include "../converter/raster_limits.h"
#include "../converter/sample_rows.h"
#include "../portable_map/input.h"
#include "../portable_map/report.h"
#include "input_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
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

struct ileaf_decoder {
    stage at = stage::no_source;
    int error = 0; // once failed
    const void* data = nullptr;
    size_t size = 0;
    ptrdiff_t (*read)(void*, void*, size_t) = nullptr;
    void* user = nullptr;
    bool size_known = false;
    uint64_t source_size = 0;
    uint64_t max_pixels = 0;
    bool pad_all = false;
    bool named = false; // a host gave the name
    std::string name = "image";
    std::string message;

    // Appended bytes: those not yet taken by the input, from taken on.
    bool push = false, finished = false;
    bool probing = false; // a probe: the header as soon as it is whole
    std::vector<unsigned char> pending;
    size_t taken = 0;
    uint64_t appended = 0;

    // Within a call that may run the host's reader: a call back into the decoder is refused,
    // and a free from there waits for the call to return.
    bool busy = false, free_asked = false;

    pm_input_ptr in;
    sample_image image;
    ileaf_info info = {};
    uint32_t out_width = 0, out_height = 0;
    uint32_t rows_done = 0; // output rows handed out
    bool raw = false;
    uint64_t held_row_bytes = 0; // 0: the output row's own bytes
    uint64_t raster_least = 0;   // least bytes for the padding counted in raster bytes
    area_scaler scaler;
    pm_row elements;
    std::vector<unsigned char> source_row; // scaled decoding: one row of the image
};

namespace {

// A message names the source when the host gave it a name and the words don't already.
void say(ileaf_decoder* decoder, std::string_view text, std::string_view more = {}) noexcept {
    try {
        std::string message(text);
        message += more;
        if (decoder->named && message.find("'" + decoder->name + "'") == std::string::npos)
            message = decoder->name + ": " + message;
        decoder->message = std::move(message);
    } catch (...) {
        // Short enough to need no allocation.
        decoder->message.clear();
        decoder->message.append("out of memory");
    }
}

int fail(ileaf_decoder* decoder, int error, std::string_view message) noexcept {
    decoder->at = stage::failed;
    decoder->error = error;
    say(decoder, message);
    return error;
}

// A call refused for its arguments or its order: said, and the decoder left as it was.
int refuse(ileaf_decoder* decoder, const char* text, const char* more = "") noexcept {
    say(decoder, text, more);
    return ILEAF_ERROR_ARGUMENT;
}

// The converter's messages, sorted into statuses.
int error_of(const std::string& message) {
    if (message == "Can't do compressed images." || message.rfind("Can't convert depth", 0) == 0)
        return ILEAF_ERROR_UNSUPPORTED;
    if (message.rfind("error reading", 0) == 0) return ILEAF_ERROR_READ;
    if (message.rfind("out of memory", 0) == 0) return ILEAF_ERROR_NO_MEMORY;
    return ILEAF_ERROR_CORRUPT;
}

// Runs a call's body; whatever it throws becomes a status that sticks.
template <typename body_t> int guarded(ileaf_decoder* decoder, body_t body) noexcept {
    try {
        return body();
    } catch (const pm_exit& stop) {
        return fail(decoder, stop.padding_refused ? ILEAF_ERROR_TOO_SHORT : error_of(stop.message),
                    stop.message);
    } catch (const std::bad_alloc&) {
        return fail(decoder, ILEAF_ERROR_NO_MEMORY, "out of memory");
    } catch (...) {
        return fail(decoder, ILEAF_ERROR_NO_MEMORY, "out of memory");
    }
}

// The checks every call on a decoder starts with.
int usable(ileaf_decoder* decoder) noexcept {
    if (decoder == nullptr) return ILEAF_ERROR_ARGUMENT;
    if (decoder->busy) return refuse(decoder, "called from its own reader");
    if (decoder->at == stage::failed) return decoder->error;
    return ILEAF_OK;
}

// A call that may run the host's reader: marked busy throughout; a free asked for from the
// reader happens once it returns.
template <typename body_t> int reading(ileaf_decoder*& decoder, body_t body) noexcept {
    decoder->busy = true;
    int status = guarded(decoder, body);
    decoder->busy = false;
    if (decoder->free_asked) {
        delete decoder;
        decoder = nullptr;
    }
    return status;
}

// The input takes no more than it asked for, whatever a host's reader answers.
long read_through(void* user, void* buffer, size_t size) {
    // The input hands back the decoder; the host's own user pointer is taken from it for the
    // host's function.
    auto* decoder = static_cast<ileaf_decoder*>(user);
    return static_cast<long>(decoder->read(decoder->user, buffer, size));
}

// Appended bytes, as far as they go; the input is only asked for bytes that are there.
long read_pending(void* user, void* buffer, size_t size) {
    auto* decoder = static_cast<ileaf_decoder*>(user);
    size_t count = std::min(size, decoder->pending.size() - decoder->taken);
    if (count > 0) std::memcpy(buffer, decoder->pending.data() + decoder->taken, count);
    decoder->taken += count;
    if (decoder->taken == decoder->pending.size()) {
        decoder->pending.clear();
        decoder->taken = 0;
    }
    return static_cast<long>(count);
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
int before_info(ileaf_decoder* decoder, const char* call) noexcept {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (decoder->at == stage::has_info) return refuse(decoder, call, " after the header was read");
    return ILEAF_OK;
}

// Settings that shape the rows: after the header, before the first row.
int before_rows(ileaf_decoder* decoder, const char* call) noexcept {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (decoder->at != stage::has_info) return refuse(decoder, call, " before the header was read");
    if (decoder->elements != nullptr) return refuse(decoder, call, " after decoding began");
    return ILEAF_OK;
}

// Bytes of one row as ileaf_decode_rows gives it.
uint64_t output_row_bytes(const ileaf_decoder* decoder) {
    auto width = uint64_t{decoder->out_width};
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
    return width * static_cast<uint64_t>(decoder->info.channels);
}

// The padding bound counted in what the host holds: missing rows' held bytes at most the
// present rows' plus 16 MiB. Held bytes grow with raster bytes by one factor, so the bound is
// the raster's with the free bytes scaled by raster / held.
uint64_t held_least_bytes(const ileaf_decoder* decoder) {
    const sample_image& image = decoder->image;
    uint64_t raster = raster_bytes(image.kind, image.width, image.height);
    uint64_t row = std::max(decoder->held_row_bytes, output_row_bytes(decoder));
    // Rows times bytes a row, saturating: a product past 2^64 is past any budget.
    uint64_t rows = decoder->out_height;
    uint64_t held = row != 0 && rows > UINT64_MAX / row ? UINT64_MAX : rows * row;
    if (held <= free_padding_bytes || raster == 0) return 0;
    auto free =
        static_cast<uint64_t>(static_cast<long double>(free_padding_bytes) *
                              static_cast<long double>(raster) / static_cast<long double>(held));
    if (raster <= free) return 0;
    return image.raster_offset + (raster - free + 1) / 2;
}

// The least bytes under both bounds, at the output size and held row bytes set so far.
uint64_t least_bytes(const ileaf_decoder* decoder) {
    if (decoder->pad_all) return 0;
    return std::max(decoder->raster_least, held_least_bytes(decoder));
}

// The least bytes set on the input, and checked against the source's size when that is
// known: before a host allocates, it learns whether the image will be refused.
int settle_least_bytes(ileaf_decoder* decoder) {
    if (decoder->pad_all) return ILEAF_OK;
    pm_input& in = *decoder->in;
    in.least_bytes = least_bytes(decoder);
    if (decoder->size_known && decoder->source_size < in.least_bytes)
        pm_refuse_padding(in, decoder->source_size);
    return ILEAF_OK;
}

// Appended bytes: whether the header can be read. Not before the longest header's bytes are
// there (or all there will be), so that a file shorter than that is judged whole: a header
// claiming gigabytes over nothing isn't even told. A probe reads it once it is whole.
bool header_there(ileaf_decoder* decoder) {
    if (!decoder->push || decoder->finished) return true;
    size_t have = decoder->pending.size() - decoder->taken;
    if (have >= ileaf_longest_header) return true;
    pm_input_ptr ahead =
        pm_open_memory(decoder->pending.data() + decoder->taken, have, decoder->name.c_str());
    ileaf_header_facts facts = peek_ileaf_header(*ahead);
    return (decoder->probing && facts.whole) || (have >= 4 && !facts.magic);
}

int read_header(ileaf_decoder* decoder) {
    if (decoder->data != nullptr)
        decoder->in = pm_open_memory(decoder->data, decoder->size, decoder->name.c_str());
    else if (decoder->push)
        decoder->in = pm_open_reader(read_pending, decoder, decoder->name.c_str());
    else
        decoder->in = pm_open_reader(read_through, decoder, decoder->name.c_str());
    pm_input& in = *decoder->in;
    // The program warns of another magic number and reads on; a host probing files can't.
    // The shortest header is peeked, not the magic number alone: the fixed fields in one read.
    const unsigned char* magic = nullptr;
    bool big_endian = false;
    if (pm_peek(in, ileaf_shortest_header, &magic) < 4 || !is_ileaf_magic(magic, &big_endian))
        return fail(decoder, ILEAF_ERROR_NOT_INTERLEAF, "not an Interleaf raster image");
    sample_image& image = decoder->image;
    read_sample_header(in, image);
    if (image.width <= 0 || image.height <= 0)
        return fail(decoder, ILEAF_ERROR_CORRUPT, size_text(image) + " has no pixels");
    uint64_t pixels = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    if (decoder->max_pixels != 0 && pixels > decoder->max_pixels)
        return fail(decoder, ILEAF_ERROR_TOO_LARGE,
                    size_text(image) + " has more pixels than the " +
                        std::to_string(decoder->max_pixels) + " allowed");
    limit_input_to_image(in, raster_bytes(image.kind, image.width, image.height), decoder->pad_all);
    decoder->raster_least = in.least_bytes;
    decoder->info.width = static_cast<uint32_t>(image.width);
    decoder->info.height = static_cast<uint32_t>(image.height);
    decoder->info.depth = image.depth;
    decoder->info.channels = image.channels;
    decoder->info.big_endian = big_endian ? 1 : 0;
    decoder->info.colormap_entries = image.color_count;
    decoder->out_width = decoder->info.width;
    decoder->out_height = decoder->info.height;
    // The held bytes are counted once the host has said its output size and row bytes (or
    // at the first row): a thumbnail holds less than the image.
    if (decoder->size_known && decoder->source_size < in.least_bytes)
        pm_refuse_padding(in, decoder->source_size);
    decoder->at = stage::has_info;
    return ILEAF_OK;
}

// One row at the output size into out.
void decode_row(ileaf_decoder* decoder, unsigned char* out) {
    pm_input& in = *decoder->in;
    const sample_image& image = decoder->image;
    if (decoder->raw && image.kind != output_kind::ppm_rgb) {
        // The file's own bytes, without the row's alignment byte.
        std::memcpy(out, pm_take(in, file_row_bytes(image.kind, image.width)),
                    static_cast<size_t>(output_row_bytes(decoder)));
        return;
    }
    if (!scaled(decoder)) {
        read_sample_row(in, image, decoder->elements.get(), out);
        return;
    }
    do read_sample_row(in, image, decoder->elements.get(), decoder->source_row.data());
    while (!scale_row(decoder->scaler, decoder->source_row.data()));
    std::memcpy(out, decoder->scaler.finished.data(), decoder->scaler.finished.size());
}

int truncation_status(ileaf_decoder* decoder) {
    pm_input& in = *decoder->in;
    if (in.missing == 0) return ILEAF_OK;
    try {
        // A host may show the padded rows or refuse the image: the message says what the
        // rows hold, not what the host made of them.
        report_ended_early(in, padding_in_rows);
    } catch (const pm_exit& stop) {
        say(decoder, stop.message);
    }
    return ILEAF_TRUNCATED;
}

uint64_t bytes_needed(const ileaf_decoder* decoder, uint32_t rows) {
    uint64_t output_rows =
        std::min<uint64_t>(uint64_t{decoder->rows_done} + rows, decoder->out_height);
    uint64_t source_rows = output_rows;
    if (scaled(decoder))
        source_rows = source_rows_for(static_cast<uint64_t>(decoder->image.height),
                                      decoder->out_height, output_rows);
    return decoder->image.raster_offset +
           source_rows * file_row_bytes(decoder->image.kind, decoder->image.width);
}

// Rows that can be decoded now: every one left but with appended bytes, where those whose
// bytes are there, once the image is sure to be given rather than refused.
uint32_t rows_available(const ileaf_decoder* decoder) {
    if (decoder->at != stage::has_info) return 0;
    uint32_t left = decoder->out_height - decoder->rows_done;
    if (!decoder->push || decoder->finished) return left;
    if (decoder->appended < least_bytes(decoder)) return 0;
    uint32_t low = 0, high = left; // the most rows whose bytes are there
    while (low < high) {
        uint32_t middle = low + (high - low + 1) / 2;
        if (bytes_needed(decoder, middle) <= decoder->appended)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

int decode(ileaf_decoder* decoder, unsigned char* out, size_t stride, uint32_t rows) {
    if (decoder->elements == nullptr) {
        // The first row: the held bytes are counted now if the host said nothing more.
        if (int status = settle_least_bytes(decoder); status != ILEAF_OK) return status;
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
    uint32_t now = std::min(rows, rows_available(decoder));
    for (uint32_t i = 0; i < now; ++i, ++decoder->rows_done) decode_row(decoder, out + i * stride);
    int status = truncation_status(decoder);
    return now < rows && status == ILEAF_OK ? ILEAF_NEED_MORE : status;
}

// The header, read if it hasn't been; the decoder is null after it if its reader freed it.
int ensure_header(ileaf_decoder*& decoder) noexcept {
    if (decoder->at == stage::has_info) return ILEAF_OK;
    if (decoder->at == stage::no_source) return refuse(decoder, "the header read without a source");
    return reading(decoder, [&]() -> int {
        if (!header_there(decoder)) return ILEAF_NEED_MORE;
        return read_header(decoder);
    });
}

void fill_image_info(const ileaf_decoder* decoder, ileaf_image_info* info) {
    ileaf_image_info all = {};
    all.size = info->size;
    all.width = decoder->info.width;
    all.height = decoder->info.height;
    all.depth = decoder->info.depth;
    all.channels = decoder->info.channels;
    all.big_endian = decoder->info.big_endian;
    all.colormap_entries = decoder->info.colormap_entries;
    all.header_bytes = decoder->image.raster_offset;
    all.image_bytes = decoder->in->whole_bytes;
    std::memcpy(info, &all, std::min(info->size, sizeof all));
}

// The header through a decoder that is not the host's: the probe.
int probe(ileaf_decoder* decoder, const void* data, size_t size, ileaf_image_info* info) {
    decoder->probing = true;
    int status = ileaf_append(decoder, data, size);
    if (status == ILEAF_OK) status = ileaf_read_info(decoder, nullptr);
    if (status == ILEAF_OK) fill_image_info(decoder, info);
    return status;
}

} // namespace

extern "C" {

ileaf_decoder* ileaf_decoder_new(void) {
    // A failed allocation gives null instead of an exception, which must not reach a C caller.
    return new (std::nothrow) ileaf_decoder;
}

void ileaf_decoder_free(ileaf_decoder* decoder) {
    if (decoder != nullptr && decoder->busy)
        decoder->free_asked = true;
    else
        delete decoder;
}

int ileaf_set_buffer(ileaf_decoder* decoder, const void* data, size_t size) {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (data == nullptr && size != 0) return refuse(decoder, "a null buffer of some bytes");
    if (decoder->at != stage::no_source) return refuse(decoder, "a second source");
    static const unsigned char nothing = 0;
    decoder->data = data != nullptr ? data : &nothing;
    decoder->size = size;
    decoder->at = stage::has_source;
    return ILEAF_OK;
}

int ileaf_set_reader(ileaf_decoder* decoder, ptrdiff_t (*read)(void*, void*, size_t), void* user) {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (read == nullptr) return refuse(decoder, "a null reader");
    if (decoder->at != stage::no_source) return refuse(decoder, "a second source");
    decoder->read = read;
    decoder->user = user;
    decoder->at = stage::has_source;
    return ILEAF_OK;
}

int ileaf_append(ileaf_decoder* decoder, const void* data, size_t size) {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (data == nullptr && size != 0) return refuse(decoder, "a null buffer of some bytes");
    if (decoder->at != stage::no_source && !decoder->push)
        return refuse(decoder, "bytes appended to a decoder with another source");
    if (decoder->finished) return refuse(decoder, "bytes appended after the end");
    return guarded(decoder, [&]() -> int {
        decoder->push = true;
        if (decoder->at == stage::no_source) decoder->at = stage::has_source;
        // Nothing past the image is kept: the header says where it ends.
        uint64_t keep = size;
        if (decoder->in != nullptr && decoder->in->whole_bytes != 0)
            keep =
                std::min<uint64_t>(size, decoder->in->whole_bytes -
                                             std::min(decoder->in->whole_bytes, decoder->appended));
        if (keep > 0) {
            // Decoded bytes give their room back before more are kept.
            if (decoder->taken > 0 && decoder->taken >= decoder->pending.size() / 2) {
                decoder->pending.erase(decoder->pending.begin(),
                                       decoder->pending.begin() +
                                           static_cast<ptrdiff_t>(decoder->taken));
                decoder->taken = 0;
            }
            const auto* bytes = static_cast<const unsigned char*>(data);
            decoder->pending.insert(decoder->pending.end(), bytes, bytes + keep);
        }
        decoder->appended += size;
        return ILEAF_OK;
    });
}

int ileaf_finish(ileaf_decoder* decoder) {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (!decoder->push && decoder->at != stage::no_source)
        return refuse(decoder, "an end to a decoder whose bytes are not appended");
    if (decoder->finished) return ILEAF_OK;
    return guarded(decoder, [&]() -> int {
        decoder->push = true;
        decoder->finished = true;
        if (decoder->at == stage::no_source) decoder->at = stage::has_source;
        decoder->size_known = true;
        decoder->source_size = decoder->appended;
        if (decoder->at == stage::has_info && decoder->rows_done == 0)
            return settle_least_bytes(decoder);
        return ILEAF_OK;
    });
}

int ileaf_set_source_size(ileaf_decoder* decoder, uint64_t size) {
    bool header_read = decoder != nullptr && decoder->at == stage::has_info;
    int status =
        header_read ? before_rows(decoder, "a source size") : before_info(decoder, "a source size");
    if (status != ILEAF_OK) return status;
    if (decoder->push) return refuse(decoder, "a source size for appended bytes");
    decoder->size_known = true;
    decoder->source_size = size;
    return header_read ? guarded(decoder, [&]() -> int { return settle_least_bytes(decoder); })
                       : ILEAF_OK;
}

int ileaf_set_max_pixels(ileaf_decoder* decoder, uint64_t max_pixels) {
    if (int status = before_info(decoder, "a pixel limit"); status != ILEAF_OK) return status;
    decoder->max_pixels = max_pixels;
    return ILEAF_OK;
}

int ileaf_set_pad_truncated(ileaf_decoder* decoder, int pad_all) {
    if (int status = before_info(decoder, "padding asked for"); status != ILEAF_OK) return status;
    decoder->pad_all = pad_all != 0;
    return ILEAF_OK;
}

int ileaf_set_name(ileaf_decoder* decoder, const char* name) {
    if (int status = before_info(decoder, "a name"); status != ILEAF_OK) return status;
    if (name == nullptr) return refuse(decoder, "a null name");
    return guarded(decoder, [&]() -> int {
        decoder->name = pm_printable(name);
        decoder->named = true;
        return ILEAF_OK;
    });
}

int ileaf_read_info(ileaf_decoder* decoder, ileaf_info* info) {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    int status = ensure_header(decoder);
    if (decoder == nullptr || status != ILEAF_OK) return status;
    if (info != nullptr) *info = decoder->info;
    return ILEAF_OK;
}

int ileaf_get_image_info(const ileaf_decoder* decoder, ileaf_image_info* info) {
    auto* self = const_cast<ileaf_decoder*>(decoder);
    if (int status = usable(self); status != ILEAF_OK) return status;
    if (info == nullptr || info->size < sizeof(size_t))
        return refuse(self, "an info without its size");
    if (decoder->at != stage::has_info) return refuse(self, "info before the header was read");
    fill_image_info(decoder, info);
    return ILEAF_OK;
}

int ileaf_probe(const void* data, size_t size, ileaf_image_info* info) {
    if ((data == nullptr && size != 0) || info == nullptr || info->size < sizeof(size_t))
        return ILEAF_ERROR_ARGUMENT;
    ileaf_decoder* decoder = ileaf_decoder_new();
    if (decoder == nullptr) return ILEAF_ERROR_NO_MEMORY;
    int status = probe(decoder, data, size, info);
    ileaf_decoder_free(decoder);
    return status;
}

int ileaf_set_output_size(ileaf_decoder* decoder, uint32_t width, uint32_t height) {
    if (int status = before_rows(decoder, "an output size"); status != ILEAF_OK) return status;
    if (width == 0 || height == 0 || width > decoder->info.width || height > decoder->info.height)
        return refuse(decoder, "an output size of no pixels or larger than the image");
    if (decoder->raw && (width != decoder->info.width || height != decoder->info.height))
        return refuse(decoder, "an output size for raw rows");
    return guarded(decoder, [&]() -> int {
        decoder->out_width = width;
        decoder->out_height = height;
        return settle_least_bytes(decoder);
    });
}

int ileaf_set_raw_rows(ileaf_decoder* decoder, int raw) {
    if (int status = before_rows(decoder, "raw rows"); status != ILEAF_OK) return status;
    if (scaled(decoder)) return refuse(decoder, "raw rows at an output size");
    return guarded(decoder, [&]() -> int {
        decoder->raw = raw != 0;
        return settle_least_bytes(decoder);
    });
}

int ileaf_set_held_row_bytes(ileaf_decoder* decoder, uint64_t bytes) {
    if (int status = before_rows(decoder, "held row bytes"); status != ILEAF_OK) return status;
    return guarded(decoder, [&]() -> int {
        decoder->held_row_bytes = bytes;
        return settle_least_bytes(decoder);
    });
}

int ileaf_get_colormap(const ileaf_decoder* decoder, uint8_t colormap[768]) {
    auto* self = const_cast<ileaf_decoder*>(decoder);
    if (int status = usable(self); status != ILEAF_OK) return status;
    if (colormap == nullptr) return refuse(self, "a null colormap");
    if (decoder->at != stage::has_info) return refuse(self, "a colormap before the header");
    for (int i = 0; i < ileaf_colormap_entries; ++i) {
        const pixel& p = decoder->image.colormap[i];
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

uint64_t ileaf_decoded_size(const ileaf_decoder* decoder) {
    if (decoder == nullptr || decoder->at != stage::has_info) return 0;
    return output_row_bytes(decoder) * decoder->out_height;
}

int ileaf_decode_rows(ileaf_decoder* decoder, void* samples, size_t stride, uint32_t rows) {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (int status = ensure_header(decoder); decoder == nullptr || status != ILEAF_OK)
        return status;
    uint64_t row_bytes = output_row_bytes(decoder);
    if (samples == nullptr && rows != 0) return refuse(decoder, "null samples");
    if (rows > 1 && stride < row_bytes) return refuse(decoder, "a stride shorter than a row");
    if (rows > decoder->out_height - decoder->rows_done)
        return refuse(decoder, "rows past the end");
    return reading(decoder, [&]() -> int {
        return decode(decoder, static_cast<unsigned char*>(samples), stride, rows);
    });
}

int ileaf_decode_image(ileaf_decoder* decoder, void* buffer, size_t length, size_t stride) {
    if (int status = usable(decoder); status != ILEAF_OK) return status;
    if (int status = ensure_header(decoder); decoder == nullptr || status != ILEAF_OK)
        return status;
    uint64_t row_bytes = output_row_bytes(decoder);
    uint64_t step = stride == 0 ? row_bytes : stride;
    uint32_t rows = decoder->out_height - decoder->rows_done;
    if (buffer == nullptr && rows != 0) return refuse(decoder, "a null buffer");
    if (step < row_bytes) return refuse(decoder, "a stride shorter than a row");
    if (rows > 0 &&
        (rows - 1 > (UINT64_MAX - row_bytes) / step || (rows - 1) * step + row_bytes > length))
        return refuse(decoder, "a buffer too small for the rows");
    return reading(decoder, [&]() -> int {
        return decode(decoder, static_cast<unsigned char*>(buffer), static_cast<size_t>(step),
                      rows);
    });
}

uint32_t ileaf_rows_done(const ileaf_decoder* decoder) {
    return decoder == nullptr ? 0 : decoder->rows_done;
}

uint32_t ileaf_rows_available(const ileaf_decoder* decoder) {
    return decoder == nullptr ? 0 : rows_available(decoder);
}

uint64_t ileaf_bytes_needed(const ileaf_decoder* decoder, uint32_t rows) {
    if (decoder == nullptr || decoder->at != stage::has_info) return ileaf_longest_header;
    return bytes_needed(decoder, rows);
}

uint64_t ileaf_least_bytes(const ileaf_decoder* decoder) {
    if (decoder == nullptr || decoder->at != stage::has_info) return 0;
    return least_bytes(decoder);
}

const char* ileaf_message(const ileaf_decoder* decoder) {
    // The text belongs to the decoder: the pointer holds until the message changes or the decoder
    // is freed, so a host that needs it longer copies it.
    return decoder == nullptr ? "" : decoder->message.c_str();
}

const char* ileaf_strerror(int status) {
    switch (status) {
    case ILEAF_OK:
        return "the image is whole";
    case ILEAF_TRUNCATED:
        return "the image ended early; its missing bytes are padded";
    case ILEAF_NEED_MORE:
        return "more bytes of the image are needed";
    case ILEAF_ERROR_ARGUMENT:
        return "a call with wrong arguments or out of order";
    case ILEAF_ERROR_NOT_INTERLEAF:
        return "not an Interleaf raster image";
    case ILEAF_ERROR_UNSUPPORTED:
        return "an Interleaf image of a kind that can't be decoded";
    case ILEAF_ERROR_CORRUPT:
        return "a damaged Interleaf header";
    case ILEAF_ERROR_TOO_LARGE:
        return "more pixels than allowed";
    case ILEAF_ERROR_TOO_SHORT:
        return "too little of the image there to pad the rest";
    case ILEAF_ERROR_READ:
        return "the image could not be read";
    case ILEAF_ERROR_NO_MEMORY:
        return "out of memory";
    default:
        return "an unknown status";
    }
}

const char* ileaf_version(void) {
    return ILEAF_VERSION;
}

} // extern "C"

int set_name_in_quotes_only(ileaf_decoder* decoder, const char* name) {
    int status = ileaf_set_name(decoder, name);
    if (status == ILEAF_OK) decoder->named = false;
    return status;
}
