// One counted reference to the object that keeps a leaf's memory alive (for
// plain storage, the NumPy array whose buffer it views). The core never
// touches that object's count itself: the binding that made the reference
// supplies the function that drops it, and may defer the drop when the
// destroying thread is not allowed to touch the object.
#pragma once

#include <utility>

namespace vek {

class OwnerRef {
 public:
  using ReleaseFn = void (*)(void* obj) noexcept;

  // Owns nothing.
  OwnerRef() = default;
  // Takes over one reference to `obj`; `release(obj)` drops it when this
  // OwnerRef is destroyed, on whatever thread that happens.
  OwnerRef(void* obj, ReleaseFn release) noexcept : obj_(obj), release_(release) {}
  OwnerRef(OwnerRef&& other) noexcept
      : obj_(std::exchange(other.obj_, nullptr)), release_(std::exchange(other.release_, nullptr)) {}
  OwnerRef& operator=(OwnerRef&& other) noexcept {
    OwnerRef(std::move(other)).swap(*this);
    return *this;
  }
  OwnerRef(const OwnerRef&) = delete;
  OwnerRef& operator=(const OwnerRef&) = delete;
  ~OwnerRef() {
    if (obj_ && release_) release_(obj_);
  }

  void* get() const { return obj_; }
  void swap(OwnerRef& other) noexcept {
    std::swap(obj_, other.obj_);
    std::swap(release_, other.release_);
  }

 private:
  void* obj_ = nullptr;
  ReleaseFn release_ = nullptr;
};

}  // namespace vek
