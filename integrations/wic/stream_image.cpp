#include "stream_image.h"

#include "../../portable_map/input.h"
#include "../../portable_map/report.h"

#include <new>
#include <vector>
#include <wincodec.h>

namespace {

// The largest header: the long tail with a colormap ends at byte 799.
constexpr ULONG header_bytes = 1024;
// Rows are read in blocks of about this size.
constexpr size_t block_bytes = 256 * 1024;

// Reads up to count bytes at offset; *got tells how many there were (fewer at the end).
HRESULT read_at(IStream* stream, uint64_t offset, unsigned char* into, size_t count, size_t* got) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    HRESULT result = stream->Seek(to, STREAM_SEEK_SET, nullptr);
    if (FAILED(result)) return result;
    *got = 0;
    while (*got < count) {
        ULONG asked = static_cast<ULONG>(std::min<size_t>(count - *got, 1u << 30)), read = 0;
        result = stream->Read(into + *got, asked, &read);
        if (FAILED(result)) return result;
        *got += read;
        if (read == 0 || result == S_FALSE) break; // the end of the stream
    }
    return S_OK;
}

} // namespace

stream_image::~stream_image() {
    if (stream != nullptr) stream->Release();
}

HRESULT open_stream_image(IStream* stream, stream_image& image) {
    if (stream == nullptr) return E_INVALIDARG;
    unsigned char header[header_bytes];
    size_t got = 0;
    HRESULT result = read_at(stream, 0, header, sizeof header, &got);
    if (FAILED(result)) return result;
    bool big_endian;
    // The converter warns of another magic number and reads on; a codec that WIC asks about
    // any .img file must say no.
    if (got < 4 || !is_ileaf_magic(header, &big_endian)) return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    try {
        pm_input_ptr in = pm_open_memory(header, got, "image");
        read_sample_header(*in, image.image);
        if (image.image.width <= 0 || image.image.height <= 0) return WINCODEC_ERR_BADHEADER;
    } catch (const pm_exit&) {
        return WINCODEC_ERR_BADHEADER;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    stream->AddRef();
    if (image.stream != nullptr) image.stream->Release();
    image.stream = stream;
    return S_OK;
}

HRESULT read_stream_rows(stream_image& image, int first, int count, bool packed,
                         const std::function<void(int y, const unsigned char* row)>& each_row) {
    try {
        const sample_image& header = image.image;
        size_t row_bytes = sample_row_bytes(header);
        size_t per_block = std::max<size_t>(1, block_bytes / std::max<size_t>(row_bytes, 1));
        std::vector<unsigned char> block;
        for (int y = first; y < first + count;) {
            size_t rows = std::min<size_t>(per_block, static_cast<size_t>(first + count - y));
            block.resize(rows * row_bytes);
            size_t got = 0;
            {
                std::lock_guard<std::mutex> hold(image.lock);
                HRESULT result = read_at(
                    image.stream, header.raster_offset + static_cast<uint64_t>(y) * row_bytes,
                    block.data(), block.size(), &got);
                if (FAILED(result)) return result;
            }
            pm_input_ptr in = pm_open_memory(block.data(), got, "image");
            sample_image block_rows = header;
            block_rows.height = static_cast<int>(rows);
            auto next_row = [&](const unsigned char* row) { each_row(y++, row); };
            if (packed)
                read_packed_rows(*in, block_rows, next_row);
            else
                read_sample_rows(*in, block_rows, next_row);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const pm_exit&) {
        return WINCODEC_ERR_BADIMAGE;
    }
}
