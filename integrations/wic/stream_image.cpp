/*
 * Reads Interleaf images out of a COM IStream through libileaf. Opening an image parses its
 * header, works out where the rows start and how long each is, and keeps the header bytes. Rows
 * can then be read in two ways: any range of them, by seeking to it and decoding it in blocks, or
 * the whole image scaled, decoded in order from the start. The image's mutex guards the stream's
 * position and is held for each seek and read together, not while rows are decoded or handed to
 * the callback.
 */
#include "stream_image.h"

#include <algorithm>
#include <memory>
#include <new>
#include <wincodec.h>

namespace {

// Rows are read in blocks of about this size.
constexpr size_t block_bytes = 256 * 1024;

// Reads up to count bytes at offset; *got tells how many there were (fewer at the end).
HRESULT read_at(IStream* stream, uint64_t offset, unsigned char* into, size_t count, size_t* got) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    HRESULT result = stream->Seek(to, STREAM_SEEK_SET, nullptr);
    if (FAILED(result)) return result;
    *got = 0;
    // A Read may return less than was asked without being at the end, so it is repeated. Asked for
    // 100 bytes where 60 are left, this ends with *got = 60 and S_OK; callers must compare the
    // counts themselves.
    while (*got < count) {
        // Read takes a 32-bit count, so larger requests are split.
        ULONG asked = static_cast<ULONG>(std::min<size_t>(count - *got, 1u << 30)), read = 0;
        result = stream->Read(into + *got, asked, &read);
        if (FAILED(result)) return result;
        *got += read;
        if (read == 0 || result == S_FALSE) break; // the end of the stream
    }
    return S_OK;
}

// The stream read from its start, in order, for a decoder: each read at the position the last
// one left, under the image's lock (another thread may have moved the stream meanwhile).
struct stream_reader {
    stream_image* image;
    uint64_t at = 0;
    // The library's callback can report only -1, so the stream's own error is kept here for
    // result_of to return.
    HRESULT failure = S_OK;
};

// The library's read callback. It takes the image's lock itself, so no caller may hold that lock
// while a decoder using it runs: std::mutex is not recursive.
ptrdiff_t read_stream(void* user, void* buffer, size_t size) {
    auto* reader = static_cast<stream_reader*>(user);
    size_t got = 0;
    std::lock_guard<std::mutex> hold(reader->image->lock);
    HRESULT result =
        read_at(reader->image->stream, reader->at, static_cast<unsigned char*>(buffer), size, &got);
    if (FAILED(result)) {
        reader->failure = result;
        return -1;
    }
    reader->at += got;
    return static_cast<ptrdiff_t>(got);
}

struct decoder_free {
    void operator()(ileaf_decoder* decoder) const { ileaf_decoder_free(decoder); }
};
using decoder_ptr = std::unique_ptr<ileaf_decoder, decoder_free>;

// Turns a library status into an HRESULT. A truncated image counts as success, and statuses
// without a case of their own are reported as a bad header.
HRESULT result_of(int status, const stream_reader* reader = nullptr) {
    switch (status) {
    case ILEAF_OK:
    case ILEAF_TRUNCATED:
        return S_OK;
    case ILEAF_ERROR_NOT_INTERLEAF:
        return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    case ILEAF_ERROR_NO_MEMORY:
        return E_OUTOFMEMORY;
    case ILEAF_ERROR_READ:
        return reader != nullptr && FAILED(reader->failure) ? reader->failure : E_FAIL;
    default:
        return WINCODEC_ERR_BADHEADER;
    }
}

} // namespace

stream_image::~stream_image() {
    if (stream != nullptr) stream->Release();
}

HRESULT open_stream_image(IStream* stream, stream_image& image) {
    if (stream == nullptr) return E_INVALIDARG;
    if (image.stream != nullptr) image.stream->Release();
    // The image owns this reference from here on, so the early returns below leave its release to
    // the destructor.
    stream->AddRef();
    image.stream = stream;
    decoder_ptr decoder(ileaf_decoder_new());
    if (decoder == nullptr) return E_OUTOFMEMORY;
    stream_reader reader{&image};
    ileaf_set_reader(decoder.get(), read_stream, &reader);
    STATSTG facts = {};
    // The size is optional: if Stat fails, the header is read without it. STATFLAG_NONAME spares a
    // name string that would have to be freed.
    if (SUCCEEDED(stream->Stat(&facts, STATFLAG_NONAME)))
        ileaf_set_source_size(decoder.get(), facts.cbSize.QuadPart);
    int status = ileaf_read_info(decoder.get(), &image.info);
    if (status != ILEAF_OK) return result_of(status, &reader);
    // The bytes needed for 0 rows are all that precedes the raster, and one row more gives the row
    // length: 1000 and 1100 would mean an offset of 1000 and rows of 100 bytes.
    image.raster_offset = ileaf_bytes_needed(decoder.get(), 0);
    image.row_bytes = ileaf_bytes_needed(decoder.get(), 1) - image.raster_offset;
    ileaf_get_colormap(decoder.get(), image.colormap);
    try {
        image.header.resize(static_cast<size_t>(image.raster_offset));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    size_t got = 0;
    // Taken only now because ileaf_read_info above locked the same mutex through read_stream.
    std::lock_guard<std::mutex> hold(image.lock);
    HRESULT result = read_at(stream, 0, image.header.data(), image.header.size(), &got);
    if (FAILED(result)) return result;
    // Missing rows can be padded later, but every block decoded needs the whole header, so a short
    // one is refused.
    return got == image.header.size() ? S_OK : WINCODEC_ERR_BADHEADER;
}

HRESULT read_stream_rows(stream_image& image, int first, int count, bool packed,
                         const std::function<void(int y, const unsigned char* row)>& each_row) {
    try {
        size_t row_bytes = static_cast<size_t>(image.row_bytes);
        // Rows of 1000 bytes go 262 to a block, and a row longer than a block goes alone. The
        // inner max avoids a division by zero.
        size_t per_block = std::max<size_t>(1, block_bytes / std::max<size_t>(row_bytes, 1));
        // The header, then a block of rows: a small image of the block's rows for the library,
        // padded as the program pads wherever the stream ends.
        std::vector<unsigned char> bytes(image.header);
        // Three bytes a pixel is the largest layout; packed rows fill less of it.
        std::vector<unsigned char> row(static_cast<size_t>(image.info.width) * 3);
        for (int y = first; y < first + count;) {
            size_t rows = std::min<size_t>(per_block, static_cast<size_t>(first + count - y));
            bytes.resize(image.header.size() + rows * row_bytes);
            size_t got = 0;
            {
                std::lock_guard<std::mutex> hold(image.lock);
                HRESULT result = read_at(
                    image.stream, image.raster_offset + static_cast<uint64_t>(y) * row_bytes,
                    bytes.data() + image.header.size(), rows * row_bytes, &got);
                if (FAILED(result)) return result;
            }
            decoder_ptr decoder(ileaf_decoder_new());
            if (decoder == nullptr) return E_OUTOFMEMORY;
            // The length counts only the bytes read, since the rest of the buffer may hold rows of
            // the block before. The library pads from there on.
            ileaf_set_buffer(decoder.get(), bytes.data(), image.header.size() + got);
            ileaf_set_pad_truncated(decoder.get(), 1);
            int status = ileaf_read_info(decoder.get(), nullptr);
            if (status == ILEAF_OK && packed) status = ileaf_set_raw_rows(decoder.get(), 1);
            // A status of 0 or more goes on, so truncation does not stop the rows; y moves on here
            // for the outer loop as well.
            for (size_t i = 0; i < rows && status >= 0; ++i, ++y) {
                status = ileaf_decode_rows(decoder.get(), row.data(), row.size(), 1);
                if (status >= 0) each_row(y, row.data());
            }
            if (status < 0) return WINCODEC_ERR_BADIMAGE;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Streams the image once from offset 0, with the library doing the scaling, so only one output row
// is held here. The lock is taken for each read, and the reader keeps its own offset, so range
// reads on other threads may come in between.
HRESULT read_stream_scaled(stream_image& image, uint32_t width, uint32_t height,
                           const std::function<void(int y, const unsigned char* row)>& each_row) {
    try {
        decoder_ptr decoder(ileaf_decoder_new());
        if (decoder == nullptr) return E_OUTOFMEMORY;
        stream_reader reader{&image};
        ileaf_set_reader(decoder.get(), read_stream, &reader);
        int status = ileaf_read_info(decoder.get(), nullptr);
        if (status == ILEAF_OK) status = ileaf_set_output_size(decoder.get(), width, height);
        std::vector<unsigned char> row(size_t{width} * 3);
        for (uint32_t y = 0; y < height && status >= 0; ++y) {
            status = ileaf_decode_rows(decoder.get(), row.data(), row.size(), 1);
            if (status >= 0) each_row(static_cast<int>(y), row.data());
        }
        return status < 0 ? result_of(status, &reader) : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
