// One RAII handle for every GStreamer object. Making one says whether it adopts the caller's
// reference or adds one; adopting a floating reference sinks it.
#pragma once

#include <gst/gst.h>

#include <utility>

namespace capture {

// Declared only, so a handle of a type with no specialization below does not compile.
template <class T>
struct GstTraits;

// For GObjects, Sink takes over a floating reference and leaves an owned one as it is. RefSink
// sinks a floating reference or otherwise adds one, so it always leaves the handle with a
// reference of its own.
#define VISTREL_GST_OBJECT_TRAITS(Type)                        \
    template <>                                                \
    struct GstTraits<Type> {                                   \
        static void Ref(Type* p) { g_object_ref(p); }          \
        static void Unref(Type* p) { g_object_unref(p); }      \
        static void Sink(Type* p) {                            \
            if (g_object_is_floating(p)) g_object_ref_sink(p); \
        }                                                      \
        static void RefSink(Type* p) { g_object_ref_sink(p); } \
    }
// Mini objects have no floating state: Sink does nothing and RefSink is a plain ref.
#define VISTREL_GST_MINI_TRAITS(Type, ref, unref) \
    template <>                                   \
    struct GstTraits<Type> {                      \
        static void Ref(Type* p) { ref(p); }      \
        static void Unref(Type* p) { unref(p); }  \
        static void Sink(Type*) {}                \
        static void RefSink(Type* p) { ref(p); }  \
    }

VISTREL_GST_OBJECT_TRAITS(GstElement);
VISTREL_GST_OBJECT_TRAITS(GstBus);
VISTREL_GST_OBJECT_TRAITS(GstPad);
VISTREL_GST_OBJECT_TRAITS(GstDevice);
VISTREL_GST_OBJECT_TRAITS(GstDeviceMonitor);
VISTREL_GST_OBJECT_TRAITS(GstDeviceProvider);
VISTREL_GST_OBJECT_TRAITS(GstElementFactory);
VISTREL_GST_OBJECT_TRAITS(GstPadTemplate);
VISTREL_GST_OBJECT_TRAITS(GstObject);
VISTREL_GST_OBJECT_TRAITS(GstClock);
VISTREL_GST_MINI_TRAITS(GstCaps, gst_caps_ref, gst_caps_unref);
VISTREL_GST_MINI_TRAITS(GstMessage, gst_message_ref, gst_message_unref);
VISTREL_GST_MINI_TRAITS(GstEvent, gst_event_ref, gst_event_unref);

#undef VISTREL_GST_OBJECT_TRAITS
#undef VISTREL_GST_MINI_TRAITS

template <class T>
class GstHandle {
  public:
    GstHandle() = default;
    // Each copy holds its own reference, released by its own destructor.
    GstHandle(const GstHandle& other) : ptr_(other.ptr_) {
        if (ptr_) GstTraits<T>::Ref(ptr_);
    }
    GstHandle(GstHandle&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ~GstHandle() { Reset(); }
    // Taken by value, so this serves both copy and move: the old pointer ends up in `other` and is
    // released when `other` goes out of scope.
    GstHandle& operator=(GstHandle other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    // For pointers the caller already owns, such as the result of gst_element_factory_make. A
    // floating one is sunk so that this handle becomes its owner, and no reference is added.
    static GstHandle Adopt(T* p) {
        GstHandle h;
        if (p) GstTraits<T>::Sink(p);
        h.ptr_ = p;
        return h;
    }
    // A floating object has no owner yet: its floating reference becomes ours, and nothing
    // is added on top of it.
    static GstHandle Share(T* p) {
        GstHandle h;
        if (p) GstTraits<T>::RefSink(p);
        h.ptr_ = p;
        return h;
    }

    void Reset() {
        // ptr_ is cleared before the unref, so the handle is already empty by the time its object
        // may be gone.
        if (T* p = std::exchange(ptr_, nullptr)) GstTraits<T>::Unref(p);
    }
    // Hands the reference to the caller.
    T* Release() { return std::exchange(ptr_, nullptr); }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

  private:
    T* ptr_ = nullptr;
};

using ElementHandle = GstHandle<GstElement>;
using BusHandle = GstHandle<GstBus>;
using PadHandle = GstHandle<GstPad>;
using DeviceHandle = GstHandle<GstDevice>;
using CapsHandle = GstHandle<GstCaps>;
using MessageHandle = GstHandle<GstMessage>;

// g_free'd strings and GstStructures are plain owned pointers.
struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
struct StructureDeleter {
    void operator()(GstStructure* p) const { gst_structure_free(p); }
};

}  // namespace capture
