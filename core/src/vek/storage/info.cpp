/*
 * Builds a node description from any number of children, keeping two or fewer inline so children()
 * never reads the emptied vector.
 */
#include "vek/storage/info.hpp"

#include <algorithm>
#include <utility>

namespace vek {

ArrayStorageInfo::ArrayStorageInfo(std::string_view name, std::vector<const ArrayStorage*> children) : name_(name) {
  if (children.size() <= inline_.size()) {
    std::copy(children.begin(), children.end(), inline_.begin());
    inline_len_ = static_cast<uint8_t>(children.size());
    return;  // the vector is freed here
  }
  heap_ = std::move(children);
}

}  // namespace vek
