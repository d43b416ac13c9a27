// A WIC client as Windows programs are, for the codec's tests under wine: it knows nothing of
// Interleaf images, only what WIC and the registry lead it to.
//   wic_client list                       the WIC decoders' names, a line each
//   wic_client decode FILE OUT.ppm        decoded through WIC and its format converter to
//                                         32bppBGRA, written as a PPM; prints the frame's
//                                         size, pixel format and container format
//   wic_client rectangles FILE            sub-rectangles against the whole image's rows
//   wic_client threads N FILE...          N threads decoding every FILE at once, each result
//                                         against a decode on one thread
//   wic_client thumbnail FILE SIZE OUT.ppm  the thumbnail handler registered for the file's
//                                         extension, as Explorer finds it
// A failure prints "error 0xHRESULT" (the HRESULT in hex) and ends with status 1.
#include <cstdio>
#include <cstring>
#include <shlwapi.h>
#include <string>
#include <thread>
#include <thumbcache.h>
#include <vector>
#include <wincodec.h>
#include <windows.h>

namespace {

// The length -1 makes both calls count the terminating zero, so "abc" gives size 4 and the last
// resize leaves 3 characters. The first call measures and the second fills.
std::wstring wide(const char* text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

// The reverse of wide(), with the same two calls and the same dropped terminator. One wide
// character can take several bytes in UTF-8, so the size has to be measured rather than taken from
// the text's length.
std::string narrow(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

// Carries an HRESULT up from the point of failure. main() turns it into the error line, and the
// workers in threads() count it as a wrong result.
struct failure {
    HRESULT result;
};

// Success codes other than S_OK, such as S_FALSE, pass without a throw. A caller that must tell
// them apart compares the result itself, as the loop in list() does.
void check(HRESULT result) {
    if (FAILED(result)) throw failure{result};
}

// Owns one reference and releases it at the end of the scope, also when check() throws. Copying is
// deleted because two holders of one reference would release it twice. put() hands out the address
// without releasing what is held, so it is meant for an empty holder.
template <class T> struct com {
    T* p = nullptr;
    com() = default;
    com(const com&) = delete;
    com& operator=(const com&) = delete;
    ~com() {
        if (p != nullptr) p->Release();
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
};

// The caller owns the returned reference; both callers store it directly in the p of a com holder.
// COM must already be initialized on the calling thread.
IWICImagingFactory* new_factory() {
    IWICImagingFactory* factory = nullptr;
    check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                           IID_IWICImagingFactory, reinterpret_cast<void**>(&factory)));
    return factory;
}

// The braced text of a GUID takes 39 characters with its terminator, so the buffer of 64 is large
// enough.
std::string guid_text(const GUID& guid) {
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return narrow(text);
}

// The first frame of a file. bgra holds 4 bytes a pixel, rows from the top with no padding, so its
// size is 4 * width * height. format describes the frame before the conversion.
struct decoded {
    UINT width = 0, height = 0;
    std::vector<unsigned char> bgra;
    std::string format, container;
};

// The decoder WIC chooses for a file, as any WIC program opens one.
void open_decoder(const char* file, com<IWICImagingFactory>& factory,
                  com<IWICBitmapDecoder>& decoder) {
    // The factory goes back to the caller along with the decoder, because decode() needs it again
    // to make the format converter.
    factory.p = new_factory();
    check(factory->CreateDecoderFromFilename(wide(file).c_str(), nullptr, GENERIC_READ,
                                             WICDecodeMetadataCacheOnDemand, decoder.put()));
}

decoded decode(const char* file) {
    com<IWICImagingFactory> factory;
    com<IWICBitmapDecoder> decoder;
    open_decoder(file, factory, decoder);
    decoded result;
    GUID container;
    check(decoder->GetContainerFormat(&container));
    result.container = guid_text(container);
    com<IWICBitmapFrameDecode> frame;
    check(decoder->GetFrame(0, frame.put()));
    check(frame->GetSize(&result.width, &result.height));
    WICPixelFormatGUID format;
    check(frame->GetPixelFormat(&format));
    // Names the formats expected from the tests' images; another format is printed as its GUID, so
    // the output still identifies it.
    result.format = format == GUID_WICPixelFormatBlackWhite    ? "BlackWhite"
                    : format == GUID_WICPixelFormat8bppGray    ? "8bppGray"
                    : format == GUID_WICPixelFormat8bppIndexed ? "8bppIndexed"
                    : format == GUID_WICPixelFormat24bppBGR    ? "24bppBGR"
                                                               : guid_text(format);
    com<IWICFormatConverter> converter;
    check(factory->CreateFormatConverter(converter.put()));
    // Converting to one format lets the rest of the program handle a single layout, whatever the
    // frame's own. The target has no palette, so none is passed.
    check(converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                nullptr, 0.0, WICBitmapPaletteTypeCustom));
    // The width is widened before the multiplication, so the product is computed in size_t rather
    // than in 32 bits.
    result.bgra.resize(4 * static_cast<size_t>(result.width) * result.height);
    check(converter->CopyPixels(nullptr, 4 * result.width, static_cast<UINT>(result.bgra.size()),
                                result.bgra.data()));
    return result;
}

// stride is the distance in bytes between row starts, so the source rows may be padded. The alpha
// byte is dropped without blending.
void write_ppm(const char* name, UINT width, UINT height, const unsigned char* bgra,
               size_t stride) {
    // Binary mode matters on Windows: text mode would write each sample of value 10 as two bytes.
    FILE* out = std::fopen(name, "wb");
    if (out == nullptr) throw failure{E_FAIL};
    std::fprintf(out, "P6\n%u %u\n255\n", width, height);
    for (UINT y = 0; y < height; ++y)
        for (UINT x = 0; x < width; ++x) {
            const unsigned char* p = bgra + y * stride + 4 * x;
            // PPM wants red first and the source has blue first: the bytes 10 20 30 255 are
            // written as 30 20 10.
            unsigned char rgb[3] = {p[2], p[1], p[0]};
            std::fwrite(rgb, 1, 3, out);
        }
    std::fclose(out);
}

int list() {
    com<IWICImagingFactory> factory;
    factory.p = new_factory();
    com<IEnumUnknown> components;
    check(factory->CreateComponentEnumerator(WICDecoder, WICComponentEnumerateDefault,
                                             components.put()));
    IUnknown* next = nullptr;
    ULONG got = 0;
    // Asks for one component at a time. At the end Next returns S_FALSE, which FAILED() would not
    // catch, hence the comparison with S_OK.
    while (components->Next(1, &next, &got) == S_OK && got == 1) {
        com<IWICBitmapDecoderInfo> info;
        HRESULT result =
            next->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(info.put()));
        // Released before the result is looked at, so the enumerator's reference is given back on
        // both paths; info holds a reference of its own.
        next->Release();
        if (FAILED(result)) continue;
        // Zeroed for each decoder, so a call that writes nothing leaves an empty text instead of
        // the previous decoder's.
        wchar_t name[256] = {}, extensions[256] = {};
        UINT length = 0;
        info->GetFriendlyName(256, name, &length);
        info->GetFileExtensions(256, extensions, &length);
        std::printf("%s (%s)\n", narrow(name).c_str(), narrow(extensions).c_str());
    }
    return 0;
}

// Rectangles of every kind: whole rows, a column, single pixels, odd bit offsets in 1-bit
// rows, the last row; each against the same part of the whole image's rows.
int rectangles(const char* file) {
    com<IWICImagingFactory> factory;
    com<IWICBitmapDecoder> decoder;
    open_decoder(file, factory, decoder);
    com<IWICBitmapFrameDecode> frame;
    check(decoder->GetFrame(0, frame.put()));
    UINT width, height;
    check(frame->GetSize(&width, &height));
    WICPixelFormatGUID format;
    check(frame->GetPixelFormat(&format));
    // Formats other than these two are taken as one byte a pixel, which fits 8bppGray and
    // 8bppIndexed. The sizes and offsets below rest on this value.
    UINT bits = format == GUID_WICPixelFormatBlackWhite ? 1
                : format == GUID_WICPixelFormat24bppBGR ? 24
                                                        : 8;
    // At 1 bit, a width of 10 needs (10 + 7) / 8 = 2 bytes, and the stride becomes 5.
    UINT stride = (width * bits + 7) / 8 + 3; // wider than needed, as callers' often are
    std::vector<unsigned char> whole(static_cast<size_t>(stride) * height);
    check(frame->CopyPixels(nullptr, stride, static_cast<UINT>(whole.size()), whole.data()));
    // The leftmost pixel is the highest bit: x = 0 reads bit 7 of byte 0, and x = 9 reads bit 6 of
    // byte 1.
    auto bit_at = [&](const unsigned char* row, UINT x) { return (row[x / 8] >> (7 - x % 8)) & 1; };
    int checked = 0, wrong = 0;
    // Up to 12 rectangles start at each pixel and each one is a separate CopyPixels call, so the
    // time grows quickly with the image's size. A width of 9 covers parts of at least two bytes in
    // 1-bit rows.
    for (UINT y = 0; y < height; ++y)
        for (UINT x = 0; x < width; ++x)
            for (UINT w : {1u, 3u, 9u, width})
                for (UINT h : {1u, 2u, height}) {
                    if (x + w > width || y + h > height) continue;
                    WICRect rect = {static_cast<INT>(x), static_cast<INT>(y), static_cast<INT>(w),
                                    static_cast<INT>(h)};
                    UINT part_stride = (w * bits + 7) / 8;
                    // Filled with a pattern rather than zeros, so that bytes the codec leaves
                    // unwritten are likely to show as a difference.
                    std::vector<unsigned char> part(static_cast<size_t>(part_stride) * h, 0xA5);
                    check(frame->CopyPixels(&rect, part_stride, static_cast<UINT>(part.size()),
                                            part.data()));
                    ++checked;
                    for (UINT j = 0; j < h; ++j) {
                        const unsigned char* full = whole.data() + (y + j) * stride;
                        const unsigned char* got = part.data() + j * part_stride;
                        bool same = true;
                        // A 1-bit rectangle may start inside a byte of the full row while its own
                        // copy starts at bit 7, so the pixels are compared singly. The unused bits
                        // at the end of the copy are not compared.
                        if (bits == 1) {
                            for (UINT i = 0; i < w; ++i)
                                same = same && bit_at(got, i) == bit_at(full, x + i);
                        } else {
                            // With 8 or 24 bits the divisions are exact: x = 2 at 24 bits is byte
                            // 6.
                            same = std::memcmp(got, full + x * bits / 8, w * bits / 8) == 0;
                        }
                        if (!same) {
                            // The first five failures are printed and the rest just counted. The
                            // break ends the row loop, so a rectangle counts once however many of
                            // its rows differ.
                            if (++wrong <= 5)
                                std::printf("FAIL rectangle %u,%u %ux%u row %u differs\n", x, y, w,
                                            h, j);
                            break;
                        }
                    }
                }
    // Starts in the last column and is two pixels wide, so it passes the edge by one. The stride
    // and buffer are ample for two pixels, which leaves the rectangle as the reason to refuse. The
    // result is kept out of check() because a failure is what is wanted here.
    WICRect outside = {static_cast<INT>(width) - 1, 0, 2, 1};
    unsigned char spare[64];
    HRESULT refused = frame->CopyPixels(&outside, 16, sizeof spare, spare);
    std::printf("%d rectangles of %ux%u, %d differ; one reaching past the edge: 0x%08lX\n", checked,
                width, height, wrong, static_cast<unsigned long>(refused));
    return wrong == 0 && refused == E_INVALIDARG ? 0 : 1;
}

int threads(int count, int files, char** names) {
    // The reference results are made before a thread starts, so a file that can't be decoded ends
    // the run through main() with no thread left unjoined.
    std::vector<decoded> alone;
    for (int i = 0; i < files; ++i) alone.push_back(decode(names[i]));
    // One counter a thread: each worker writes its own element and the sum is taken after the
    // joins, so no lock is needed.
    std::vector<int> wrong(static_cast<size_t>(count), 0);
    std::vector<std::thread> running;
    // t is captured by value because the loop changes it while threads run. The other variables
    // are captured by reference and outlive the threads, which are joined below.
    for (int t = 0; t < count; ++t)
        running.emplace_back([&, t] {
            // COM is initialized per thread, so main()'s call does not serve the workers. The
            // objects decode() makes are released before the matching CoUninitialize.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int round = 0; round < 4; ++round)
                for (int i = 0; i < files; ++i) {
                    // Shifts the starting file by the thread's number: with 3 files, thread 1
                    // takes 1, 2, 0. Different files are thus decoded side by side, and the same
                    // file too when there are more threads than files.
                    int k = (i + t) % files;
                    // An exception that left the thread's function would end the whole program, so
                    // a failed decode is counted here instead.
                    try {
                        decoded again = decode(names[k]);
                        if (again.bgra != alone[static_cast<size_t>(k)].bgra)
                            ++wrong[static_cast<size_t>(t)];
                    } catch (const failure&) {
                        ++wrong[static_cast<size_t>(t)];
                    }
                }
            CoUninitialize();
        });
    for (std::thread& t : running) t.join();
    int total = 0;
    for (int w : wrong) total += w;
    std::printf("%d threads decoded %d files 4 times each: %d differed from one thread's\n", count,
                files, total);
    return total == 0 ? 0 : 1;
}

// As Explorer does: the extension's ShellEx key names the handler, which is given the file as
// a stream.
int thumbnail(const char* file, UINT size, const char* out) {
    const char* dot = std::strrchr(file, '.');
    std::wstring key = L".img\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";
    if (dot != nullptr) key = wide(dot) + L"\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";
    wchar_t clsid_text[64] = {};
    // The size is given in bytes, not in characters.
    DWORD bytes = sizeof clsid_text;
    // The null value name reads the key's default value, and the flag accepts nothing but a
    // string.
    LSTATUS status = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                                  clsid_text, &bytes);
    // The registry returns a Win32 code, which is wrapped to fit the common error line: 2, file
    // not found, becomes 0x80070002.
    if (status != ERROR_SUCCESS) throw failure{HRESULT_FROM_WIN32(status)};
    CLSID clsid;
    check(CLSIDFromString(clsid_text, &clsid));
    com<IInitializeWithStream> init;
    check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInitializeWithStream,
                           reinterpret_cast<void**>(init.put())));
    com<IStream> stream;
    check(SHCreateStreamOnFileEx(wide(file).c_str(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                 FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, stream.put()));
    // The handler gets its stream before a thumbnail is asked of it; the provider below is another
    // interface of this same object.
    check(init->Initialize(stream.p, STGM_READ));
    com<IThumbnailProvider> provider;
    check(init->QueryInterface(__uuidof(IThumbnailProvider),
                               reinterpret_cast<void**>(provider.put())));
    // The bitmap belongs to the caller once GetThumbnail succeeds, hence the DeleteObject after
    // its pixels are copied.
    HBITMAP bitmap = nullptr;
    WTS_ALPHATYPE alpha;
    check(provider->GetThumbnail(size, &bitmap, &alpha));
    BITMAP shape;
    GetObjectW(bitmap, sizeof shape, &shape);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = shape.bmWidth;
    // The negative height asks for rows from the top down, the order write_ppm() expects; a
    // positive one would turn the picture upside down.
    info.bmiHeader.biHeight = -shape.bmHeight;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a row is exactly 4 * width bytes, with no padding, which is the stride passed to
    // write_ppm() below.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<unsigned char> bgra(4 * static_cast<size_t>(shape.bmWidth) * shape.bmHeight);
    HDC screen = GetDC(nullptr);
    GetDIBits(screen, bitmap, 0, static_cast<UINT>(shape.bmHeight), bgra.data(), &info,
              DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    DeleteObject(bitmap);
    write_ppm(out, static_cast<UINT>(shape.bmWidth), static_cast<UINT>(shape.bmHeight), bgra.data(),
              4 * static_cast<size_t>(shape.bmWidth));
    std::printf("%ldx%ld alpha %d\n", shape.bmWidth, shape.bmHeight, static_cast<int>(alpha));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Stays 2 when no verb matches or the number of arguments is wrong, which sets a usage error
    // apart from a failed check or call, 1.
    int status = 2;
    try {
        std::string verb = argc > 1 ? argv[1] : "";
        if (verb == "list") {
            status = list();
        } else if (verb == "decode" && argc == 4) {
            decoded image = decode(argv[2]);
            write_ppm(argv[3], image.width, image.height, image.bgra.data(), 4 * image.width);
            std::printf("%ux%u %s %s\n", image.width, image.height, image.format.c_str(),
                        image.container.c_str());
            status = 0;
        } else if (verb == "rectangles" && argc == 3) {
            status = rectangles(argv[2]);
        } else if (verb == "threads" && argc >= 4) {
            // At least four arguments means at least one file, which the remainder by the number
            // of files in threads() relies on.
            status = threads(std::atoi(argv[2]), argc - 3, argv + 3);
        } else if (verb == "thumbnail" && argc == 5) {
            status = thumbnail(argv[2], static_cast<UINT>(std::atoi(argv[3])), argv[4]);
        } else {
            std::fprintf(stderr, "usage: see the top of tests/wic_client.cpp\n");
        }
    } catch (const failure& stop) {
        std::printf("error 0x%08lX\n", static_cast<unsigned long>(stop.result));
        status = 1;
    }
    // The verbs' COM holders are locals of functions that have returned or been unwound by now, so
    // their releases come before COM is shut down.
    CoUninitialize();
    return status;
}
