// Explorer's thumbnails: the image averaged down by area (the scaler of `ileaf2pnm -s`) into a
// 32-bit bitmap within the size Explorer asks for. A file that is no Interleaf image (a disk
// image named .img) gets an error, and Explorer shows its icon instead, without a dialog.
#include "com_object.h"
#include "stream_image.h"

#include <new>
#include <propsys.h>
#include <thumbcache.h>

namespace {

// Turns one stream into one bitmap. Initialize must come first and keeps a counted reference to
// the stream, the only state held between calls. GetThumbnail then checks its arguments and passes
// on to make_thumbnail, which reads the header, sizes a bitmap to the requested box and has
// read_stream_scaled hand averaged rows to a lambda that writes them into the bitmap's memory. On
// success the caller owns the bitmap.
class thumbnail_provider : public com_object<IThumbnailProvider, IInitializeWithStream> {
  public:
    ~thumbnail_provider() override {
        if (stream_ != nullptr) stream_->Release();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        // Both base interfaces bring their own IUnknown, and COM compares that pointer to tell
        // objects apart, so it is answered through one fixed cast.
        void* provider = static_cast<IThumbnailProvider*>(this);
        return answer(riid, object,
                      {{&IID_IUnknown, provider},
                       {&__uuidof(IThumbnailProvider), provider},
                       {&IID_IInitializeWithStream, static_cast<IInitializeWithStream*>(this)}});
    }

    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD) override {
        if (stream == nullptr) return E_INVALIDARG;
        // A second stream would overwrite the first pointer and leave its reference unreleased.
        if (stream_ != nullptr) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
        stream->AddRef();
        stream_ = stream;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetThumbnail(UINT size, HBITMAP* bitmap,
                                           WTS_ALPHATYPE* alpha) override {
        if (bitmap == nullptr || alpha == nullptr || size == 0) return E_INVALIDARG;
        *bitmap = nullptr;
        if (stream_ == nullptr) return E_UNEXPECTED;
        try {
            // Capped while still unsigned, so the cast to int can't go negative: 4000000000
            // becomes 2560.
            return make_thumbnail(static_cast<int>(std::min<UINT>(size, largest_thumbnail_side)),
                                  bitmap, alpha);
        } catch (const std::bad_alloc&) {
            if (*bitmap != nullptr) DeleteObject(*bitmap);
            *bitmap = nullptr;
            return E_OUTOFMEMORY;
        }
    }

  private:
    static constexpr UINT largest_thumbnail_side = 2560; // Explorer asks up to 2560

    HRESULT make_thumbnail(int size, HBITMAP* bitmap, WTS_ALPHATYPE* alpha) {
        stream_image image;
        HRESULT result = open_stream_image(stream_, image);
        if (FAILED(result)) return result;
        const ileaf_info& header = image.info;
        uint32_t fit_width = 0, fit_height = 0;
        ileaf_fit_size(header.width, header.height, static_cast<uint32_t>(size), &fit_width,
                       &fit_height);
        auto width = static_cast<int>(fit_width), height = static_cast<int>(fit_height);
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        // The pixel memory belongs to the bitmap: bits is valid until DeleteObject and is not
        // freed separately.
        HBITMAP made = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (made == nullptr) return E_OUTOFMEMORY;
        auto* pixels = static_cast<unsigned char*>(bits);
        int channels = header.channels;
        result = read_stream_scaled(
            image, fit_width, fit_height, [&](int y, const unsigned char* samples) {
                // At 4 bytes a pixel, rows need no alignment padding: with a width of 100, row 2
                // starts at byte 800.
                unsigned char* out =
                    pixels + 4 * static_cast<size_t>(width) * static_cast<size_t>(y);
                for (int x = 0; x < width; ++x, out += 4) {
                    const unsigned char* p = samples + x * channels;
                    // The bitmap stores blue, green, red, the samples red, green, blue, so the
                    // ends swap. A gray image has one sample a pixel, used three times: 80 becomes
                    // 80, 80, 80, 255.
                    out[0] = p[channels == 3 ? 2 : 0];
                    out[1] = p[channels == 3 ? 1 : 0];
                    out[2] = p[0];
                    out[3] = 255;
                }
            });
        // The caller hasn't been given the bitmap yet, so it is deleted here.
        if (FAILED(result)) {
            DeleteObject(made);
            return result;
        }
        *bitmap = made;
        *alpha = WTSAT_RGB;
        return S_OK;
    }

    IStream* stream_ = nullptr;
};

} // namespace

HRESULT create_thumbnail_provider(REFIID riid, void** object) {
    return create_com_object<thumbnail_provider>(riid, object);
}
