// The WIC decoder: one frame, in the pixel format closest to the file's layout, decoded row by
// row as CopyPixels asks for rectangles.
//   1-bit                     BlackWhite (1 is white, as in the file)
//   8-bit gray                8bppGray
//   8-bit with a colormap     8bppIndexed, the 256-entry colormap as the palette
//   24-bit                    24bppBGR
// A truncated image decodes as the converter converts it, its missing bytes as 255 (white,
// but for a colormap image, colormap entry 255), so that it shows what it has, as the
// program's .truncated outputs do.
#include "com_object.h"
#include "stream_image.h"

#include <cstring>
#include <memory>
#include <new>
#include <wincodec.h>

namespace {

bool is_bitmap(const ileaf_info& info) {
    return info.depth == 1;
}
bool is_mapped(const ileaf_info& info) {
    return info.depth == 8 && info.colormap_entries > 0;
}
bool is_rgb(const ileaf_info& info) {
    return info.depth == 24;
}

// The tests run in order and gray is what is left: a depth of 8 with 0 colormap entries fails all
// three. CopyPixels lays out its rows by is_bitmap and is_rgb too, so a change here must be
// matched there.
WICPixelFormatGUID pixel_format(const ileaf_info& info) {
    if (is_bitmap(info)) return GUID_WICPixelFormatBlackWhite;
    if (is_mapped(info)) return GUID_WICPixelFormat8bppIndexed;
    if (is_rgb(info)) return GUID_WICPixelFormat24bppBGR;
    return GUID_WICPixelFormat8bppGray;
}

// Shared by the decoder and the frame. An image that is not colormapped, 1-bit included, gets
// WINCODEC_ERR_PALETTEUNAVAILABLE, and the palette is left untouched.
HRESULT copy_palette(const stream_image& image, IWICPalette* palette) {
    if (palette == nullptr) return E_INVALIDARG;
    if (!is_mapped(image.info)) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    constexpr int entries = 256;
    WICColor colors[entries];
    for (int i = 0; i < entries; ++i) {
        const uint8_t* p = image.colormap + 3 * i;
        // A WICColor is 0xAARRGGBB, and each entry is made opaque: the map bytes 255, 128, 0
        // become 0xFFFF8000.
        colors[i] = 0xFF000000u | static_cast<WICColor>(p[0]) << 16 |
                    static_cast<WICColor>(p[1]) << 8 | static_cast<WICColor>(p[2]);
    }
    return palette->InitializeCustom(colors, entries);
}

// The file has no metadata, no color profile and no thumbnail of its own; the decoder and the
// frame both say so.
HRESULT no_metadata(IWICMetadataQueryReader** reader) {
    if (reader != nullptr) *reader = nullptr;
    return WINCODEC_ERR_UNSUPPORTEDOPERATION;
}

// Having no color profile counts as success with a count of 0, unlike metadata and thumbnails,
// whose absence is an error code.
HRESULT no_color_contexts(UINT* count) {
    if (count == nullptr) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

HRESULT no_thumbnail(IWICBitmapSource** thumbnail) {
    if (thumbnail != nullptr) *thumbnail = nullptr;
    return WINCODEC_ERR_CODECNOTHUMBNAIL;
}

// Bits from..from + count - 1 of a packed row (most significant first) to the start of out.
void copy_bits(const unsigned char* row, size_t from, size_t count, unsigned char* out) {
    // With from = 3 and count = 10, bytes is 2 and shift is 3.
    size_t bytes = (count + 7) / 8, shift = from % 8;
    const unsigned char* in = row + from / 8;
    // The number of row bytes the range touches, which can be one more than the bytes written:
    // from = 7 and count = 2 write 1 byte but touch 2.
    size_t available = (from + count + 7) / 8 - from / 8;
    for (size_t i = 0; i < bytes; ++i) {
        // Two neighboring bytes form a 16-bit window, and the shift picks the 8 bits that start at
        // shift. With shift 3 the window moves right by 5, so the first output byte holds row bits
        // 3 to 10.
        unsigned value = static_cast<unsigned>(in[i]) << 8;
        // The last byte touched has no neighbor to read, so zeros are shifted in instead of a byte
        // past the range.
        if (i + 1 < available) value |= in[i + 1];
        // Bits of the last output byte beyond count are not masked; they hold whatever followed in
        // the window.
        out[i] = static_cast<unsigned char>(value >> (8 - shift));
    }
}

// The image's single frame. It holds no pixels: each CopyPixels call reads and decodes the rows it
// needs from the shared stream_image, so repeated calls for the same rows decode them again.
class frame : public com_object<IWICBitmapFrameDecode> {
  public:
    explicit frame(std::shared_ptr<stream_image> image) : image_(std::move(image)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        // The three interfaces form one inheritance chain, so the same pointer serves for each of
        // them.
        void* self = static_cast<IWICBitmapFrameDecode*>(this);
        return answer(riid, object,
                      {{&IID_IUnknown, self},
                       {&IID_IWICBitmapSource, self},
                       {&IID_IWICBitmapFrameDecode, self}});
    }

    HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override {
        if (width == nullptr || height == nullptr) return E_INVALIDARG;
        *width = static_cast<UINT>(image_->info.width);
        *height = static_cast<UINT>(image_->info.height);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override {
        if (format == nullptr) return E_INVALIDARG;
        *format = pixel_format(image_->info);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override {
        if (x == nullptr || y == nullptr) return E_INVALIDARG;
        *x = *y = 96.0; // the file says nothing
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) override {
        return copy_palette(*image_, palette);
    }
    // Copies a rectangle by having read_stream_rows decode full-width rows from rect.Y on, then
    // cutting the columns out of each one. The checks come first, so a refused call writes nothing
    // to the buffer.
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* asked, UINT stride, UINT buffer_size,
                                         BYTE* buffer) override {
        const ileaf_info& info = image_->info;
        auto image_width = static_cast<INT>(info.width),
             image_height = static_cast<INT>(info.height);
        // A null rectangle means the whole image.
        WICRect rect = asked != nullptr ? *asked : WICRect{0, 0, image_width, image_height};
        // Compared by subtraction, because X + Width could overflow an INT for large arguments. In
        // an image 100 wide, X = 90 with Width = 20 fails, as 90 > 80.
        if (rect.X < 0 || rect.Y < 0 || rect.Width < 0 || rect.Height < 0 ||
            rect.X > image_width - rect.Width || rect.Y > image_height - rect.Height)
            return E_INVALIDARG;
        // An empty rectangle succeeds before the buffer is looked at, so a null buffer is accepted
        // with it.
        if (rect.Width == 0 || rect.Height == 0) return S_OK;
        if (buffer == nullptr) return E_INVALIDARG;
        size_t width = static_cast<size_t>(rect.Width);
        bool bits = is_bitmap(info), rgb = is_rgb(info);
        // The bytes a row of the rectangle fills: 10 pixels take 2 bytes as bits, 30 as BGR and 10
        // as gray or colormap indices.
        size_t row_out = bits ? (width + 7) / 8 : rgb ? 3 * width : width;
        if (stride < row_out) return E_INVALIDARG;
        // The last row needs no stride padding: 4 rows of 30 bytes at stride 32 need 3 * 32 + 30 =
        // 126 bytes, not 128. The product is taken in 64 bits so that a large stride and height
        // cannot wrap.
        if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(rect.Height - 1) + row_out >
            buffer_size)
            return WINCODEC_ERR_INSUFFICIENTBUFFER;
        auto x0 = static_cast<size_t>(rect.X);
        // Rows are asked for packed, so 1-bit rows arrive as bits and colormap rows as indices,
        // which is what the pixel formats promise. The y passed back is the image's row, hence the
        // subtraction of rect.Y.
        return read_stream_rows(*image_, rect.Y, rect.Height, true,
                                [&](int y, const unsigned char* row) {
                                    BYTE* out = buffer + static_cast<size_t>(y - rect.Y) * stride;
                                    if (bits) {
                                        // x0 need not be a multiple of 8, so the bits may have to
                                        // be shifted into place.
                                        copy_bits(row, x0, width, out);
                                    } else if (rgb) {
                                        for (size_t x = 0; x < width; ++x) {
                                            const unsigned char* p = row + 3 * (x0 + x);
                                            // The library's rows are R, G, B, and the format
                                            // promised is B, G, R.
                                            out[3 * x] = p[2];
                                            out[3 * x + 1] = p[1];
                                            out[3 * x + 2] = p[0];
                                        }
                                    } else {
                                        std::memcpy(out, row + x0, width);
                                    }
                                });
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
        return no_metadata(reader);
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* count) override {
        return no_color_contexts(count);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override {
        return no_thumbnail(thumbnail);
    }

  private:
    // Shared with the decoder, so a frame stays usable after the decoder that made it is released.
    std::shared_ptr<stream_image> image_;
};

// Initialize opens the stream once and keeps the result in image_; GetFrame then hands out frames
// that share it. The methods that need the image answer WINCODEC_ERR_NOTINITIALIZED until
// Initialize has succeeded.
class decoder : public com_object<IWICBitmapDecoder> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        void* self = static_cast<IWICBitmapDecoder*>(this);
        return answer(riid, object, {{&IID_IUnknown, self}, {&IID_IWICBitmapDecoder, self}});
    }

    HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) override {
        if (stream == nullptr || capability == nullptr) return E_INVALIDARG;
        *capability = 0;
        // A temporary image, independent of image_, so this can be called before Initialize. Its
        // destructor gives back the stream reference that opening took.
        stream_image probe;
        HRESULT result = open_stream_image(stream, probe);
        if (result == S_OK)
            *capability = WICBitmapDecoderCapabilityCanDecodeAllImages |
                          WICBitmapDecoderCapabilityCanDecodeSomeImages;
        // A stream that is not an Interleaf image, or has a bad header, is an answer and not a
        // failure: S_OK with a capability of 0. Other errors, such as a failed read, are passed
        // on.
        return result == S_OK || result == WINCODEC_ERR_UNKNOWNIMAGEFORMAT ||
                       result == WINCODEC_ERR_BADHEADER
                   ? S_OK
                   : result;
    }
    // WIC may hand over the stream just past the magic number it matched: the header is read
    // from the stream's start, whatever its position.
    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions) override {
        // Held through the whole call, so that of two simultaneous calls the second sees the first
        // one's image and gets WINCODEC_ERR_WRONGSTATE.
        std::lock_guard<std::mutex> hold(initialize_lock_);
        if (image_ != nullptr) return WINCODEC_ERR_WRONGSTATE;
        try {
            auto image = std::make_shared<stream_image>();
            HRESULT result = open_stream_image(stream, *image);
            // Kept only on success: after a failure image_ is still null and Initialize can be
            // called again.
            if (result == S_OK) image_ = std::move(image);
            return result;
        } catch (const std::bad_alloc&) {
            // No C++ exception may cross a COM interface, so a failed make_shared becomes an
            // HRESULT.
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) override {
        if (format == nullptr) return E_INVALIDARG;
        *format = guid_container_ileaf;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo** info) override {
        if (info == nullptr) return E_INVALIDARG;
        *info = nullptr;
        IWICImagingFactory* factory = nullptr;
        HRESULT result =
            CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWICImagingFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(result)) return result;
        IWICComponentInfo* component = nullptr;
        // WIC looks the class up among its registered components, so this depends on the registry
        // keys the installer writes.
        result = factory->CreateComponentInfo(clsid_ileaf_decoder, &component);
        // Released before the result is tested, so that the failure path does not leak the
        // factory.
        factory->Release();
        if (FAILED(result)) return result;
        result =
            component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(info));
        component->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette* palette) override {
        if (image_ == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
        return copy_palette(*image_, palette);
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
        return no_metadata(reader);
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) override {
        if (preview != nullptr) *preview = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* count) override {
        return no_color_contexts(count);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override {
        return no_thumbnail(thumbnail);
    }
    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override {
        if (count == nullptr) return E_INVALIDARG;
        if (image_ == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
        *count = 1;
        return S_OK;
    }
    // Each call makes a new frame object, though all of them share one image.
    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** result) override {
        if (result == nullptr) return E_INVALIDARG;
        *result = nullptr;
        if (image_ == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
        if (index != 0) return WINCODEC_ERR_FRAMEMISSING;
        *result = new (std::nothrow) frame(image_);
        // A com_object starts with one reference, and that one is the caller's; no AddRef is
        // needed.
        return *result != nullptr ? S_OK : E_OUTOFMEMORY;
    }

  private:
    std::mutex initialize_lock_;
    std::shared_ptr<stream_image> image_;
};

} // namespace

HRESULT create_decoder(REFIID riid, void** object) {
    return create_com_object<decoder>(riid, object);
}
