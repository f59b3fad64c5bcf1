#include "vek/util/buf_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <exception>

#include "vek/error.hpp"

namespace vek {

void PoolBuf::give_back() noexcept {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->put_back(std::move(raw_));
}

BufferPool::~BufferPool() {
  const uint64_t loans = on_loan();
  if (loans != 0) [[unlikely]] {
    // Loaned buffers hold this pool's address; letting them outlive it would
    // be a use-after-free later, and a destructor cannot report a panic.
    std::fprintf(stderr, "vek: BufferPool destroyed while %llu buffer(s) are on loan\n",
                 static_cast<unsigned long long>(loans));
    std::terminate();
  }
}

std::pair<BufferPool::FreeList*, uint64_t> BufferPool::get_pool(uint64_t align) {
  if (align <= SMALL_ALIGN) return {&small_, SMALL_ALIGN};
  auto it = large_.begin();
  while (it != large_.end() && it->align < align) ++it;
  if (it == large_.end() || it->align != align) it = large_.insert(it, LargeEntry{align, {}});
  return {&it->list, align};
}

BufferPool::FreeList* BufferPool::find_list(uint64_t align) {
  return const_cast<FreeList*>(std::as_const(*this).find_list(align));
}

const BufferPool::FreeList* BufferPool::find_list(uint64_t align) const {
  if (align <= SMALL_ALIGN) return &small_;
  for (const LargeEntry& e : large_)
    if (e.align == align) return &e.list;
  return nullptr;
}

PoolBuf BufferPool::get(uint64_t len, uint64_t align) {
  if (!std::has_single_bit(align) || align > MAX_ALIGN) [[unlikely]]
    panicf("invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768", align);
  auto [list, served] = get_pool(align);
  if (!list->bufs.empty()) {
    RawAlignedBytes last = std::move(list->bufs.back());
    list->bufs.pop_back();
    if (last.capacity() >= len) {
      ++list->on_loan;
      return PoolBuf(std::move(last), this);
    }
    // Too small: replaced, and freed only after the new allocation (at
    // scope exit), as the one taken from the list left its slot free.
    RawAlignedBytes fresh = RawAlignedBytes::allocate(len, served);
    ++list->on_loan;
    return PoolBuf(std::move(fresh), this);
  }
  // The list is empty, so this loan needs a slot of its own.
  const size_t need = list->bufs.size() + list->on_loan + 1;
  if (list->bufs.capacity() < need) list->bufs.reserve(std::max(need, 2 * list->bufs.capacity()));
  RawAlignedBytes fresh = RawAlignedBytes::allocate(len, served);
  ++list->on_loan;
  return PoolBuf(std::move(fresh), this);
}

void BufferPool::put_back(RawAlignedBytes raw) noexcept {
  // The list exists (it served the loan) and has a slot reserved for it.
  FreeList* list = find_list(raw.align());
  --list->on_loan;
  list->bufs.push_back(std::move(raw));
}

std::span<const RawAlignedBytes> BufferPool::held(uint64_t align) const {
  const FreeList* list = find_list(align);
  if (list == nullptr) return {};
  return list->bufs;
}

std::vector<uint64_t> BufferPool::large_alignments() const {
  std::vector<uint64_t> out;
  for (const LargeEntry& e : large_) out.push_back(e.align);
  return out;
}

uint64_t BufferPool::on_loan() const {
  uint64_t n = small_.on_loan;
  for (const LargeEntry& e : large_) n += e.list.on_loan;
  return n;
}

}  // namespace vek
