// The DLL's COM entry points: a class factory for each of the two classes. The DLL registers
// nothing itself; the installer writes its registry keys (integrations/msi), so that an
// uninstall removes them.
#include "com_object.h"

#include <new>

// Counted up and down by com_object's constructor and destructor and by LockServer. Class
// factories are com_objects too, so holding one is enough to keep the DLL loaded.
std::atomic<long> live_objects{0};

namespace {

using create_function = HRESULT (*)(REFIID, void**);

// One class serves both CLSIDs: what it makes depends on the function it is constructed with.
class class_factory : public com_object<IClassFactory> {
  public:
    explicit class_factory(create_function create) : create_(create) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        void* self = static_cast<IClassFactory*>(this);
        return answer(riid, object, {{&IID_IUnknown, self}, {&IID_IClassFactory, self}});
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Aggregation is refused, as these objects have no way to delegate their IUnknown to an
        // outer one.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return create_(riid, object);
    }
    // A lock counts like a live object, so each lock needs its matching unlock before the DLL may
    // go.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            ++live_objects;
        else
            --live_objects;
        return S_OK;
    }

  private:
    create_function create_;
};

} // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    create_function create = clsid == clsid_ileaf_decoder              ? create_decoder
                             : clsid == clsid_ileaf_thumbnail_provider ? create_thumbnail_provider
                                                                       : nullptr;
    if (create == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) class_factory(create);
    if (factory == nullptr) return E_OUTOFMEMORY;
    HRESULT result = factory->QueryInterface(riid, object);
    // Drops the creating reference. If QueryInterface failed, it was the last one and the factory
    // deletes itself here.
    factory->Release();
    return result;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return live_objects == 0 ? S_OK : S_FALSE;
}

} // extern "C"
