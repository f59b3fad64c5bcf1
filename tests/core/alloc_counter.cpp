/*
 * Replaces every global operator new and delete for the test binary. Memory comes from malloc or
 * posix_memalign and is released with free. Each thread keeps its own counter, an on flag and a
 * one-shot failure flag. CountAllocations turns counting on for its lifetime and restores the
 * previous flag on destruction, so nested scopes work and each one reports the total since its own
 * start.
 */
#include "alloc_counter.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local uint64_t t_count = 0;
thread_local bool t_active = false;
thread_local bool t_fail_next = false;

void* allocate(std::size_t size, std::size_t align) noexcept {
  // A forced failure still counts as an attempt.
  if (t_active) ++t_count;
  if (t_fail_next) {
    t_fail_next = false;
    return nullptr;
  }
  // A zero-byte request becomes one byte, so malloc still returns a distinct pointer.
  if (size == 0) size = 1;
  // Alignments up to max_align_t are already met by malloc; larger ones go to posix_memalign, and
  // any failure there yields null.
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  void* p = allocate(size, align);
  // The throwing forms turn null into std::bad_alloc; the nothrow forms below return the null.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

}  // namespace

namespace vek::test {

CountAllocations::CountAllocations() : start_(t_count), was_active_(t_active) { t_active = true; }
CountAllocations::~CountAllocations() { t_active = was_active_; }
// The result is the difference from the start value: starting at 10 and now at 13 gives 3, and a
// nested scope's allocations are included in the outer count.
uint64_t CountAllocations::count() const { return t_count - start_; }
void fail_next_allocation() { t_fail_next = true; }

}  // namespace vek::test

void* operator new(std::size_t n) { return allocate_or_throw(n, kDefault); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, kDefault); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kDefault); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kDefault); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, std::size_t(a));
}

// Memory from both malloc and posix_memalign is released with free, so every delete form, sized or
// aligned, goes to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
