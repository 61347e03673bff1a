// Named file mappings and their views.
#include "platform/kernel_objects_internal.h"

#include <utility>

namespace platform {

namespace kernel_detail {

namespace {

bool AnyObject(ObjectFile&) { return true; }

}  // namespace

}  // namespace kernel_detail

bool KernelFileMapping::Create(std::wstring_view name, uint64_t size) {
  if (!kernel_detail::OpenInto(file_, error_, {KernelObjectType::kFileMapping, name, true, size, 0, nullptr, nullptr},
                               &kernel_detail::AnyObject)) {
    return false;
  }
  if (error_ == kErrorSuccess && size == 0) {
    // A new mapping over the paging file needs a size; an existing one keeps its own.
    Close();
    error_ = kErrorInvalidParameter;
    return false;
  }
  return true;
}

bool KernelFileMapping::Open(std::wstring_view name) {
  return kernel_detail::OpenInto(file_, error_, {KernelObjectType::kFileMapping, name, false, 0, 0, nullptr, nullptr},
                                 &kernel_detail::AnyObject);
}

MappedView KernelFileMapping::Map() {
  MappedView view;
  if (!file_) {
    view.error_ = error_ = kErrorInvalidHandle;
    return view;
  }
  // Every view shares the handle's own mapping; the view holds the object open by itself.
  view.file_ = file_;
  view.data_ = file_->map;
  view.size_ = file_->map_size;
  return view;
}

MappedView::~MappedView() = default;
MappedView::MappedView(MappedView&& other) noexcept { *this = std::move(other); }
MappedView& MappedView::operator=(MappedView&& other) noexcept {
  file_ = std::move(other.file_);
  data_ = other.data_;
  size_ = other.size_;
  error_ = other.error_;
  other.data_ = nullptr;
  other.size_ = 0;
  return *this;
}

void MappedView::Unmap() {
  file_.reset();
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
