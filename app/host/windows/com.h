#pragma once

#include "app/host/windows/win32.h"

#include <objbase.h>

#include <atomic>
#include <functional>
#include <utility>

#include "app/host/windows/webview2.h"

// Owners and makers for the web view's COM objects.
namespace brindlex::host::webview2 {

// Holds one reference to a COM object.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference that the caller already holds.
  static ComPtr Adopt(T* object) {
    ComPtr owned;
    owned.object_ = object;
    return owned;
  }
  // Adds a reference of its own.
  static ComPtr Share(T* object) {
    if (object) object->AddRef();
    return Adopt(object);
  }
  ComPtr(const ComPtr& other) : object_(other.object_) {
    if (object_) object_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComPtr() {
    if (object_) object_->Release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For a call that hands back a new reference.
  T** Out() {
    *this = ComPtr();
    return &object_;
  }

  // The same object under another of its interfaces, if it has it.
  template <typename Other>
  ComPtr<Other> As() const {
    ComPtr<Other> other;
    if (object_) {
      object_->QueryInterface(InterfaceId<Other>::kIid, reinterpret_cast<void**>(other.Out()));
    }
    return other;
  }

 private:
  T* object_ = nullptr;
};

template <typename Interface, typename Method>
class Handler;

// A completion or event handler whose Invoke calls a function. Counted as COM objects are: it lives
// as long as someone holds a reference, on any thread.
template <typename Interface, typename... Arguments>
class Handler<Interface, HRESULT (Interface::*)(Arguments...)> final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Arguments...)> function)
      : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, InterfaceId<Interface>::kIid)) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
    return function_ ? function_(arguments...) : S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  const std::function<HRESULT(Arguments...)> function_;
};

// A handler of `Interface` that calls `function`, with the one reference the caller holds.
template <typename Interface, typename Function>
ComPtr<Interface> MakeHandler(Function function) {
  using Made = Handler<Interface, decltype(&Interface::Invoke)>;
  // A COM object releases itself when its last reference goes.
  return ComPtr<Interface>::Adopt(new Made(std::move(function)));
}

// A string that the web view allocated for the caller.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(text_); }
  LPWSTR* Out() { return &text_; }
  std::wstring_view view() const { return text_ ? std::wstring_view(text_) : std::wstring_view(); }

 private:
  LPWSTR text_ = nullptr;
};

}  // namespace brindlex::host::webview2
