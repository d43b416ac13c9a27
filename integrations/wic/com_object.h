// What every COM class of the codec does alike: reference counting (an object deletes itself
// at its last Release), the count of live objects the DLL may not be unloaded under, and
// QueryInterface over the interfaces a class offers.
#pragma once

#include "ileafwic.h"

#include <initializer_list>
#include <new>
#include <utility>

template <class... Interfaces> class com_object : public Interfaces... {
  public:
    com_object() { ++live_objects; }
    virtual ~com_object() { --live_objects; }
    com_object(const com_object&) = delete;
    com_object& operator=(const com_object&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    // QueryInterface's answer: the pointer offered for the interface asked for, with a
    // reference, or E_NOINTERFACE.
    HRESULT answer(REFIID riid, void** object,
                   std::initializer_list<std::pair<const IID*, void*>> offered) {
        if (object == nullptr) return E_POINTER;
        for (const auto& [iid, pointer] : offered)
            if (riid == *iid) {
                *object = pointer;
                AddRef();
                return S_OK;
            }
        *object = nullptr;
        return E_NOINTERFACE;
    }

  private:
    std::atomic<ULONG> references_{1};
};

// A new object of class T, handed out as the interface riid (the caller's reference only).
template <class T> HRESULT create_com_object(REFIID riid, void** object) {
    auto* made = new (std::nothrow) T();
    if (made == nullptr) return E_OUTOFMEMORY;
    HRESULT result = made->QueryInterface(riid, object);
    made->Release();
    return result;
}
