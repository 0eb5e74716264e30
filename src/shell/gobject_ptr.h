// Owning holders for GObject and GLib handles in the shell, so every reference and
// allocation is given back by the holder's destructor instead of a paired manual free.
//
// - `GObjectPtr<T>`: one strong reference to a GObject (a widget, a web context, a JSC
//   value, a stream…). `adopt` takes over a reference the caller already owns (a `_new`
//   call or a transfer-full return); `ref` adds a reference of its own. Copies add a
//   reference, moves hand it over.
// - `GHandle<T, Free>`: sole owner of a value freed with one function (a boxed type such
//   as a script-message reply, a `GUri`, a `GError`…), for members and captures where
//   `g_autoptr` cannot go.
// - Scope-local temporaries use GLib's own `g_autoptr(Type)` and `g_autofree`.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace zv {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() noexcept = default;
    GObjectPtr(std::nullptr_t) noexcept {}

    // Takes over a reference the caller owns; null stays empty.
    [[nodiscard]] static GObjectPtr adopt(T* object) noexcept {
        GObjectPtr held;
        held.object_ = object;
        return held;
    }
    // Holds a reference of its own to an object owned elsewhere; null stays empty.
    [[nodiscard]] static GObjectPtr ref(T* object) noexcept {
        if (object) g_object_ref(object);
        return adopt(object);
    }

    GObjectPtr(const GObjectPtr& other) noexcept : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the reference to the caller, leaving this empty.
    [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }
    // Drops the reference held, if any.
    void reset() noexcept {
        if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }

private:
    T* object_ = nullptr;
};

// Frees a GLib value with `Free` (for instance `g_uri_unref`, `g_error_free`).
template <auto Free>
struct GFreeWith {
    template <class T>
    void operator()(T* value) const noexcept {
        if (value) Free(value);
    }
};

template <class T, auto Free>
using GHandle = std::unique_ptr<T, GFreeWith<Free>>;

}  // namespace zv
