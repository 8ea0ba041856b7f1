// The small part of COM the window code relies on: results, counted references and a typed
// interface query. Nothing here comes from the real platform; it is written from what the
// callers expect.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// The graph did not stop within its bound and was left to stop on its own; its devices may stay
// busy until it does.
constexpr HRESULT VFW_E_TIMEOUT = static_cast<HRESULT>(0x8004022Eu);
// The stop of a file-writing graph: the file was completed, but what its branches still held
// did not get into it in time.
constexpr HRESULT VFW_E_FILE_CUT = static_cast<HRESULT>(0x80040260u);
// The stop of a file-writing graph: the writer did not complete the file (it had failed or
// stalled); the file holds what was written.
constexpr HRESULT VFW_E_FILE_UNFINISHED = static_cast<HRESULT>(0x80040261u);
// Nothing is connected where it would come from (a graph without its preview video).
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
// The stop of a file-writing graph: writing (or syncing) the file failed while it was completed;
// the graph's stop event says how.
constexpr HRESULT VFW_E_FILE_WRITE_FAILED = static_cast<HRESULT>(0x80040262u);
// The stop of a file-writing graph: the file was completed, but the disk did not confirm in
// time that it holds it (a power cut now may still cost its end).
constexpr HRESULT VFW_E_FILE_NOT_SYNCED = static_cast<HRESULT>(0x80040263u);
// A device that cannot be opened or made.
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);

constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// Interfaces name themselves for CanQuery.
#define VISTREL_INTERFACE(name) static constexpr const char* kInterfaceName = #name

// Base of every interface. Interfaces derive from it virtually, so an object that implements
// several of them has one count.
class IUnknown {
  public:
    VISTREL_INTERFACE(IUnknown);
    IUnknown() = default;
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Lets an object refuse an interface it implements (a fake scripted to fail, a filter
    // without pages). The default answers every interface the object has.
    virtual HRESULT CanQuery(const char* interface_name) {
        (void)interface_name;
        return S_OK;
    }

  protected:
    virtual ~IUnknown() = default;

  private:
    std::atomic<long> refs_{1};
};

// A counted reference. Assigning releases what it held.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
        if (ptr_) ptr_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <class U>
    ComPtr(const ComPtr<U>& other) : ptr_(other.Get()) {
        if (ptr_) ptr_->AddRef();
    }
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& other) {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Takes over a reference the caller owns.
    static ComPtr Adopt(T* p) {
        ComPtr r;
        r.ptr_ = p;
        return r;
    }
    // Adds a reference of its own.
    static ComPtr Share(T* p) {
        if (p) p->AddRef();
        return Adopt(p);
    }

    void Reset() {
        if (T* p = std::exchange(ptr_, nullptr)) p->Release();
    }
    T* Get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void Swap(ComPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

  private:
    T* ptr_ = nullptr;
};

template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
    return ComPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}

// QueryInterface as a typed helper: E_POINTER for no object, E_NOINTERFACE when the object
// lacks the interface or refuses it.
template <class I, class From>
HRESULT QueryInterface(From* object, ComPtr<I>& out) {
    out = nullptr;
    if (!object) return E_POINTER;
    I* found = dynamic_cast<I*>(static_cast<IUnknown*>(object));
    if (!found) return E_NOINTERFACE;
    HRESULT hr = static_cast<IUnknown*>(object)->CanQuery(I::kInterfaceName);
    if (FAILED(hr)) return hr;
    out = ComPtr<I>::Share(found);
    return S_OK;
}
template <class I, class From>
HRESULT QueryInterface(const ComPtr<From>& object, ComPtr<I>& out) {
    return QueryInterface(object.Get(), out);
}
